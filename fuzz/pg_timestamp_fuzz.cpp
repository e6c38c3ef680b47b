// Reads arbitrary bytes as the database's text of a timestamp (pg::ParseTimestamp). Beyond not
// crashing: a text with a four-digit year reads the same with a leading zero on the year (read
// step by step rather than at fixed places), and what reads, written back in the server's form
// in its own offset, reads as the same instant and offset.

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

#include "fuzz_support.hpp"
#include "internal/platform/pg/rows.hpp"
#include "internal/platform/time/date_time.hpp"

namespace {

using talvora::datetime::DateTime;
using talvora::fuzz::Require;

bool Same(const talvora::Result<DateTime>& a, const talvora::Result<DateTime>& b) {
    if (a.ok() != b.ok()) {
        return false;
    }
    return !a.ok() || (*a == *b && a->OffsetSeconds() == b->OffsetSeconds());
}

bool HasFourDigitYear(std::string_view text) {
    if (text.size() < 5 || text[4] != '-') {
        return false;
    }
    for (std::size_t i = 0; i < 4; ++i) {
        if (text[i] < '0' || text[i] > '9') {
            return false;
        }
    }
    return true;
}

// "YYYY-MM-DD HH:MM:SS[.fraction]+HH:MM:SS" as the server writes a value in its offset, or
// empty when the value lies beyond what that form holds.
std::string ServerText(const DateTime& t) {
    const talvora::datetime::CivilTime c = talvora::datetime::ToCivil(t);
    const std::int32_t offset = t.OffsetSeconds();
    const std::int32_t magnitude = offset < 0 ? -offset : offset;
    if (c.year < 0 || c.year > 999'999'999 || magnitude >= 100 * 3600) {
        return {};
    }
    std::array<char, 96> buf{};
    std::snprintf(buf.data(), buf.size(), "%04lld-%02d-%02d %02d:%02d:%02d.%09d%c%02d:%02d:%02d",
                  static_cast<long long>(c.year), c.month, c.day, c.hour, c.minute, c.second,
                  static_cast<int>(t.Nanos()), offset < 0 ? '-' : '+', magnitude / 3600,
                  magnitude / 60 % 60, magnitude % 60);
    return buf.data();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text = talvora::fuzz::AsText(data, size);
    const talvora::Result<DateTime> read = talvora::pg::ParseTimestamp(text);
    if (HasFourDigitYear(text)) {
        const std::string padded = "0" + std::string(text);
        Require(Same(read, talvora::pg::ParseTimestamp(padded)),
                "a leading zero on the year changes nothing");
    }
    if (!read) {
        return 0;
    }
    const std::string written = ServerText(*read);
    if (!written.empty()) {
        Require(Same(read, talvora::pg::ParseTimestamp(written)),
                "the server's form of a value reads back as the same value");
    }
    return 0;
}
