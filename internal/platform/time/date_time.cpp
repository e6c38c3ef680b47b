#include "internal/platform/time/date_time.hpp"

#include <array>
#include <chrono>
#include <cstring>
#include <ctime>

namespace talvora::datetime {
namespace {

constexpr std::int64_t kSecondsPerDay = 86400;

std::int64_t FloorDiv(std::int64_t a, std::int64_t b) {
    const std::int64_t q = a / b;
    return (a % b != 0 && ((a < 0) != (b < 0))) ? q - 1 : q;
}

// The two digits of every number below 100, side by side.
constexpr std::array<char, 200> kTwoDigits = [] {
    std::array<char, 200> table{};
    for (std::size_t i = 0; i < 100; ++i) {
        table[2 * i] = static_cast<char>('0' + i / 10);
        table[2 * i + 1] = static_cast<char>('0' + i % 10);
    }
    return table;
}();

char* PutTwo(char* p, std::uint32_t value) {
    std::memcpy(p, &kTwoDigits[2 * value], 2);
    return p + 2;
}

// The magnitude of `value` in decimal, padded with zeros to `width`; a negative value loses its
// sign, as the text has no place for one.
char* PutDigits(char* p, std::int64_t value, int width) {
    const std::uint64_t magnitude =
        value < 0 ? 0 - static_cast<std::uint64_t>(value) : static_cast<std::uint64_t>(value);
    if (width == 2 && magnitude < 100) {
        return PutTwo(p, static_cast<std::uint32_t>(magnitude));
    }
    if (width == 4 && magnitude < 10000) {
        const auto v = static_cast<std::uint32_t>(magnitude);
        return PutTwo(PutTwo(p, v / 100), v % 100);
    }
    std::array<char, 24> buf{};
    int n = 0;
    std::uint64_t v = magnitude;
    do {
        buf[static_cast<std::size_t>(n++)] = static_cast<char>('0' + v % 10);
        v /= 10;
    } while (v != 0);
    while (n < width) {
        buf[static_cast<std::size_t>(n++)] = '0';
    }
    while (n > 0) {
        *p++ = buf[static_cast<std::size_t>(--n)];
    }
    return p;
}

// Up to nine fraction digits with the trailing zeros trimmed, after a ".", or nothing.
char* PutFraction(char* p, std::int32_t nanos) {
    if (nanos == 0) {
        return p;
    }
    int digits = 9;
    while (nanos % 10 == 0) {
        nanos /= 10;
        --digits;
    }
    *p++ = '.';
    return PutDigits(p, nanos, digits);
}

char* PutOffset(char* p, std::int32_t offset) {
    if (offset == 0) {
        *p++ = 'Z';
        return p;
    }
    *p++ = offset < 0 ? '-' : '+';
    const std::int32_t minutes = (offset < 0 ? -offset : offset) / 60;
    p = PutDigits(p, minutes / 60, 2);
    *p++ = ':';
    return PutDigits(p, minutes % 60, 2);
}

char* PutText(char* p, const DateTime& t, const CivilTime& c, char separator) {
    p = PutDigits(p, c.year, 4);
    *p++ = '-';
    p = PutTwo(p, static_cast<std::uint32_t>(c.month));
    *p++ = '-';
    p = PutTwo(p, static_cast<std::uint32_t>(c.day));
    *p++ = separator;
    p = PutTwo(p, static_cast<std::uint32_t>(c.hour));
    *p++ = ':';
    p = PutTwo(p, static_cast<std::uint32_t>(c.minute));
    *p++ = ':';
    p = PutTwo(p, static_cast<std::uint32_t>(c.second));
    p = PutFraction(p, t.Nanos());
    return PutOffset(p, t.OffsetSeconds());
}

// The whole text is built on the stack and appended at once.
void AppendText(std::string& out, const DateTime& t, char separator) {
    std::array<char, kMaxTextLength> buf{};
    char* end = PutText(buf.data(), t, ToCivil(t), separator);
    out.append(buf.data(), end);
}

// Floor division by a positive constant, by unsigned division whenever `a` is not negative.
template <std::int64_t kDivisor>
std::int64_t FloorDivBy(std::int64_t a) {
    if (a >= 0) {
        return static_cast<std::int64_t>(static_cast<std::uint64_t>(a) /
                                         static_cast<std::uint64_t>(kDivisor));
    }
    return FloorDiv(a, kDivisor);
}

}  // namespace

std::int64_t DaysFromCivil(std::int64_t year, int month, int day) {
    // Howard Hinnant's days_from_civil.
    year -= month <= 2 ? 1 : 0;
    const std::int64_t era = FloorDivBy<400>(year);
    const std::int64_t yoe = year - era * 400;
    const std::int64_t mp = (month + 9) % 12;
    const std::int64_t doy = (153 * mp + 2) / 5 + day - 1;
    const std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + doe - 719468;
}

CivilTime ToCivil(const DateTime& t) {
    const std::int64_t local = t.UnixSeconds() + t.OffsetSeconds();
    const std::int64_t days = FloorDivBy<kSecondsPerDay>(local);
    const auto secondOfDay = static_cast<std::uint32_t>(local - days * kSecondsPerDay);
    // Howard Hinnant's civil_from_days. Past the era every quantity lies within one era of
    // 146097 days, so 32-bit unsigned arithmetic is exact there.
    const std::int64_t z = days + 719468;
    const std::int64_t era = FloorDivBy<146097>(z);
    const auto doe = static_cast<std::uint32_t>(z - era * 146097);
    const std::uint32_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const std::uint32_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const std::uint32_t mp = (5 * doy + 2) / 153;
    const auto day = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
    const auto month = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
    const std::int64_t year = std::int64_t{yoe} + era * 400 + (month <= 2 ? 1 : 0);
    return CivilTime{year,
                     month,
                     day,
                     static_cast<int>(secondOfDay / 3600),
                     static_cast<int>(secondOfDay % 3600 / 60),
                     static_cast<int>(secondOfDay % 60)};
}

std::int32_t LocalOffsetAt(std::int64_t unixSeconds) {
    const auto when = static_cast<std::time_t>(unixSeconds);
    std::tm local{};
    if (localtime_r(&when, &local) == nullptr) {
        return 0;
    }
    return static_cast<std::int32_t>(local.tm_gmtoff);
}

DateTime UtcNow() {
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since).count();
    const std::int64_t seconds = FloorDiv(nanos, 1'000'000'000);
    const auto fraction = static_cast<std::int32_t>(nanos - seconds * 1'000'000'000);
    return DateTime::FromUnix(seconds, fraction, 0);
}

namespace {

// The local offset of the second last asked for on this thread. localtime_r takes a lock that
// every thread shares and works through the zone's rules on each call, while an offset only
// changes at a whole second: every request's log line asks for the current one. localtime_r
// reads the zone (TZ or /etc/localtime) once and again only after tzset() (which localtime,
// mktime and the like call), and tzset() publishes the zone's names, standard offset and
// daylight flag: those are part of the key, so a zone set while the process runs shows at once,
// as it did when every call asked localtime_r. Only a new zone agreeing with the old one in all
// four (same names and standard offset, other rules) would show a second late.
struct LocalOffsetMemo {
    bool valid = false;
    std::int64_t second = 0;
    std::int32_t offset = 0;
    const char* standardName = nullptr;
    const char* daylightName = nullptr;
    long standardOffset = 0;  // NOLINT(google-runtime-int): the type of ::timezone
    int daylight = 0;

    [[nodiscard]] bool Holds(std::int64_t at) const {
        return valid && second == at && standardName == tzname[0] && daylightName == tzname[1] &&
               standardOffset == timezone && daylight == ::daylight;
    }
};

std::int32_t CurrentLocalOffset(std::int64_t second) {
    thread_local LocalOffsetMemo memo;
    if (memo.Holds(second)) {
        return memo.offset;
    }
    // Asked first: localtime_r may load the zone and so publish its names.
    const std::int32_t offset = LocalOffsetAt(second);
    memo = LocalOffsetMemo{.valid = true,
                           .second = second,
                           .offset = offset,
                           .standardName = tzname[0],
                           .daylightName = tzname[1],
                           .standardOffset = timezone,
                           .daylight = ::daylight};
    return offset;
}

}  // namespace

DateTime Now() {
    const DateTime now = UtcNow();
    return now.InOffset(CurrentLocalOffset(now.UnixSeconds()));
}

Result<std::string> FormatRFC3339(const DateTime& t) {
    const CivilTime civil = ToCivil(t);
    if (civil.year < 0 || civil.year > 9999) {
        return MakeError("date-time year outside of range [0,9999]");
    }
    std::array<char, kMaxTextLength> buf{};
    return std::string(buf.data(), PutText(buf.data(), t, civil, 'T'));
}

void AppendRFC3339(std::string& out, const DateTime& t) {
    AppendText(out, t, 'T');
}

char* WriteRFC3339(char* out, const DateTime& t, const CivilTime& civil) {
    return PutText(out, t, civil, 'T');
}

void AppendDatabaseText(std::string& out, const DateTime& t) {
    AppendText(out, t, ' ');
}

}  // namespace talvora::datetime
