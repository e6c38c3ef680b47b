#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "internal/platform/time/date_time.hpp"

namespace talvora::pg {

// Statement parameters, each sent in text form with no declared type, so the server infers
// every parameter's type from the statement. Texts are kept whole, NUL bytes included: libpq
// sends a text-form parameter only up to its first NUL, so the sender must refuse such a text
// (FirstWithNul) rather than let it be cut short.
class Params {
  public:
    Params() = default;

    template <typename... T>
    explicit Params(const T&... values) {
        texts_.reserve(sizeof...(values));
        (Add(values), ...);
    }

    void Add(std::int64_t value) { texts_.push_back(std::to_string(value)); }
    void Add(std::string_view value) { texts_.emplace_back(value); }
    void Add(const std::string& value) { texts_.push_back(value); }
    void Add(const char* value) { texts_.emplace_back(value); }
    // Date, blank, wall-clock time with up to nine fractional digits, and the value's own offset.
    void Add(const datetime::DateTime& value) {
        std::string text;
        datetime::AppendDatabaseText(text, value);
        texts_.push_back(std::move(text));
    }

    [[nodiscard]] int Count() const { return static_cast<int>(texts_.size()); }
    // The position (1-based, as in $1) of the first text holding a NUL byte, or 0.
    [[nodiscard]] int FirstWithNul() const {
        for (std::size_t i = 0; i < texts_.size(); ++i) {
            if (texts_[i].find('\0') != std::string::npos) {
                return static_cast<int>(i) + 1;
            }
        }
        return 0;
    }
    // Pointers into the texts, valid while this object lives unchanged.
    [[nodiscard]] std::vector<const char*> Values() const {
        std::vector<const char*> values;
        values.reserve(texts_.size());
        for (const auto& text : texts_) {
            values.push_back(text.c_str());
        }
        return values;
    }

  private:
    std::vector<std::string> texts_;
};

}  // namespace talvora::pg
