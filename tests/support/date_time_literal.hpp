#pragma once

#include <gtest/gtest.h>

#include <string_view>

#include "internal/platform/time/rfc3339.hpp"

namespace talvora::test {

// A date-time written in a test as RFC 3339 text; a typo fails the test rather than the code.
inline datetime::DateTime At(std::string_view text) {
    auto parsed = datetime::ParseRFC3339(text);
    if (!parsed) {
        ADD_FAILURE() << "bad date-time in the test: " << text;
        return {};
    }
    return *parsed;
}

}  // namespace talvora::test
