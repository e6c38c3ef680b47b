#include "internal/platform/time/date_time.hpp"

#include <chrono>
#include <ctime>

namespace talvora::datetime {
namespace {

constexpr std::int64_t kSecondsPerDay = 86400;

std::int64_t FloorDiv(std::int64_t a, std::int64_t b) {
    const std::int64_t q = a / b;
    return (a % b != 0 && ((a < 0) != (b < 0))) ? q - 1 : q;
}

void AppendDigits(std::string& out, std::int64_t value, int width) {
    char buf[24];
    int n = 0;
    auto v = static_cast<std::uint64_t>(value < 0 ? -value : value);
    do {
        buf[n++] = static_cast<char>('0' + v % 10);
        v /= 10;
    } while (v != 0);
    while (n < width) {
        buf[n++] = '0';
    }
    while (n > 0) {
        out.push_back(buf[--n]);
    }
}

void AppendText(std::string& out, const DateTime& t, char separator) {
    const CivilTime c = ToCivil(t);
    AppendDigits(out, c.year, 4);
    out.push_back('-');
    AppendDigits(out, c.month, 2);
    out.push_back('-');
    AppendDigits(out, c.day, 2);
    out.push_back(separator);
    AppendDigits(out, c.hour, 2);
    out.push_back(':');
    AppendDigits(out, c.minute, 2);
    out.push_back(':');
    AppendDigits(out, c.second, 2);
    if (t.Nanos() != 0) {
        std::int32_t nanos = t.Nanos();
        int digits = 9;
        while (nanos % 10 == 0) {
            nanos /= 10;
            --digits;
        }
        out.push_back('.');
        AppendDigits(out, nanos, digits);
    }
    const std::int32_t offset = t.OffsetSeconds();
    if (offset == 0) {
        out.push_back('Z');
        return;
    }
    out.push_back(offset < 0 ? '-' : '+');
    const std::int32_t minutes = (offset < 0 ? -offset : offset) / 60;
    AppendDigits(out, minutes / 60, 2);
    out.push_back(':');
    AppendDigits(out, minutes % 60, 2);
}

}  // namespace

std::int64_t DaysFromCivil(std::int64_t year, int month, int day) {
    // Howard Hinnant's days_from_civil.
    year -= month <= 2 ? 1 : 0;
    const std::int64_t era = FloorDiv(year, 400);
    const std::int64_t yoe = year - era * 400;
    const std::int64_t mp = (month + 9) % 12;
    const std::int64_t doy = (153 * mp + 2) / 5 + day - 1;
    const std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + doe - 719468;
}

CivilTime ToCivil(const DateTime& t) {
    const std::int64_t local = t.UnixSeconds() + t.OffsetSeconds();
    const std::int64_t days = FloorDiv(local, kSecondsPerDay);
    const std::int64_t secondOfDay = local - days * kSecondsPerDay;
    // Howard Hinnant's civil_from_days.
    const std::int64_t z = days + 719468;
    const std::int64_t era = FloorDiv(z, 146097);
    const std::int64_t doe = z - era * 146097;
    const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const std::int64_t mp = (5 * doy + 2) / 153;
    const auto day = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
    const auto month = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
    const std::int64_t year = yoe + era * 400 + (month <= 2 ? 1 : 0);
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

DateTime Now() {
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since).count();
    const std::int64_t seconds = FloorDiv(nanos, 1'000'000'000);
    const auto fraction = static_cast<std::int32_t>(nanos - seconds * 1'000'000'000);
    return DateTime::FromUnix(seconds, fraction, LocalOffsetAt(seconds));
}

Result<std::string> FormatRFC3339(const DateTime& t) {
    const std::int64_t year = ToCivil(t).year;
    if (year < 0 || year > 9999) {
        return MakeError("date-time year outside of range [0,9999]");
    }
    std::string out;
    out.reserve(35);
    AppendText(out, t, 'T');
    return out;
}

void AppendRFC3339(std::string& out, const DateTime& t) {
    AppendText(out, t, 'T');
}

void AppendDatabaseText(std::string& out, const DateTime& t) {
    AppendText(out, t, ' ');
}

}  // namespace talvora::datetime
