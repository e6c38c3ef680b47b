// Reads arbitrary bytes as an RFC 3339 date-time. Whatever reads must write back, and the
// written text must read as the same instant in the same offset and write the same again.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "internal/platform/time/date_time.hpp"
#include "internal/platform/time/rfc3339.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const talvora::Result<talvora::datetime::DateTime> parsed =
        talvora::datetime::ParseRFC3339(text);
    if (!parsed) {
        return 0;
    }
    const talvora::Result<std::string> written = talvora::datetime::FormatRFC3339(*parsed);
    if (!written) {
        std::abort();
    }
    const talvora::Result<talvora::datetime::DateTime> reread =
        talvora::datetime::ParseRFC3339(*written);
    if (!reread || *reread != *parsed || reread->OffsetSeconds() != parsed->OffsetSeconds()) {
        std::abort();
    }
    const talvora::Result<std::string> rewritten = talvora::datetime::FormatRFC3339(*reread);
    if (!rewritten || *rewritten != *written) {
        std::abort();
    }
    return 0;
}
