// Decodes arbitrary bytes as a request body. Beyond not crashing, a body that decodes must
// leave valid UTF-8 in text fields and survive a trip through the writer and back unchanged.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <tuple>

#include "internal/platform/json/fields.hpp"
#include "internal/platform/json/reader.hpp"
#include "internal/platform/json/writer.hpp"
#include "internal/platform/text/quote.hpp"
#include "internal/platform/time/date_time.hpp"

namespace {

using talvora::datetime::DateTime;
using talvora::json::MakeField;

// One field for each kind of value under test: an integer, two strings and a time. The defaults
// are what a field keeps when the body does not mention it.
struct Sample {
    std::int64_t number = 0;
    std::string text;
    DateTime time;
    std::string other;

    static constexpr auto Fields() {
        return std::make_tuple(
            MakeField("a", "", &Sample::number), MakeField("sk", "", &Sample::text),
            MakeField("time", "", &Sample::time), MakeField("Other", "", &Sample::other));
    }
};

// The offset is compared apart from the time itself, so a round trip that keeps the instant but
// changes the offset is still caught.
bool SameFields(const Sample& a, const Sample& b) {
    return a.number == b.number && a.text == b.text && a.time == b.time &&
           a.time.OffsetSeconds() == b.time.OffsetSeconds() && a.other == b.other;
}

bool IsValidUtf8(std::string_view s) {
    while (!s.empty()) {
        const talvora::text::DecodedRune r = talvora::text::DecodeRune(s);
        if (!r.valid) {
            return false;
        }
        // Moves on by the width of the rune just decoded, so each check starts at a rune boundary.
        // Empty text counts as valid.
        s.remove_prefix(r.width);
    }
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view body(reinterpret_cast<const char*>(data), size);
    Sample decoded;
    // Rejecting the body is a fine outcome; the properties below apply only to one that decodes.
    if (talvora::json::Decode(body, decoded).failed()) {
        return 0;
    }
    if (!IsValidUtf8(decoded.text) || !IsValidUtf8(decoded.other)) {
        std::abort();
    }
    // Compact and indented output must both read back to the same values.
    for (const bool pretty : {false, true}) {
        const talvora::Result<std::string> encoded = talvora::json::Encode(decoded, pretty);
        if (!encoded) {
            std::abort();
        }
        // A fresh record each time, so a field the writer dropped shows up as its default and not
        // as a leftover from the previous pass.
        Sample again;
        if (talvora::json::Decode(*encoded, again).failed() || !SameFields(decoded, again)) {
            std::abort();
        }
    }
    return 0;
}
