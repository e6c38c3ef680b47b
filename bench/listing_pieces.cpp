// The service's own CPU work for one listing of 20 appointments, piece by piece: checking the
// token, reading the rows of the result, writing the answer body and the request log's clock.
// Database and network time are not here; bench/run.sh measures the whole request.
#include <benchmark/benchmark.h>
#include <libpq-fe.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "internal/domain/entities/appointment.hpp"
#include "internal/platform/json/writer.hpp"
#include "internal/platform/pg/rows.hpp"
#include "internal/platform/time/date_time.hpp"
#include "internal/utils/jwt.hpp"

namespace {

using talvora::datetime::DateTime;
namespace entities = talvora::entities;

constexpr int kAppointments = 20;
// Signs the token in IssuedToken and builds the key in ValidateToken; the two must stay equal for
// the signature to match.
constexpr std::string_view kSecret = "listing-benchmark-secret";

// A token as sign-in issues it, valid for a day from now.
std::string IssuedToken() {
    const auto token = talvora::utils::GenerateJWT(123456, kSecret);
    if (!token) {
        std::fprintf(stderr, "token: %s\n", token.error().message().c_str());
        std::abort();
    }
    return *token;
}

// A result shaped as the listing statement's: id, patient_id and date_time as PostgreSQL's text.
talvora::pg::ResultPtr ListingResult() {
    // libpq accepts a null connection here, so the result is built in memory without a server.
    talvora::pg::ResultPtr result(PQmakeEmptyPGresult(nullptr, PGRES_TUPLES_OK));
    std::array<PGresAttDesc, 3> columns{};
    const std::array<const char*, 3> names = {"id", "patient_id", "date_time"};
    for (std::size_t i = 0; i < columns.size(); ++i) {
        columns[i].name = const_cast<char*>(names[i]);  // NOLINT: libpq's API takes char*
        // Format 0 marks the column as text; the -1 values below mean a variable length and no
        // type modifier.
        columns[i].format = 0;
        columns[i].typlen = -1;
        columns[i].atttypmod = -1;
    }
    // The columns must be set before any value, because PQsetvalue refuses a column the result
    // does not have.
    PQsetResultAttrs(result.get(), static_cast<int>(columns.size()), columns.data());
    for (int row = 0; row < kAppointments; ++row) {
        std::string id = std::to_string(1000 * row + 42);
        std::string patient = "123456";
        char when[32];
        // The remainders keep each field valid: days run from 6 to 25 and hours from 8 to 19. Row
        // 19 gives day 6 + 19, hour 8 + 7 and minute 133 % 60, so "2031-01-25 15:13:00+00".
        std::snprintf(when, sizeof when, "2031-01-%02d %02d:%02d:00+00", 6 + row % 20, 8 + row % 12,
                      (row * 7) % 60);
        // Writing to the row just past the last one appends it, so rows must be filled in
        // ascending order. libpq copies the bytes, which lets these buffers end with each pass.
        PQsetvalue(result.get(), row, 0, id.data(), static_cast<int>(id.size()));
        PQsetvalue(result.get(), row, 1, patient.data(), static_cast<int>(patient.size()));
        PQsetvalue(result.get(), row, 2, when, static_cast<int>(std::strlen(when)));
    }
    return result;
}

std::vector<entities::Appointment> Appointments() {
    std::vector<entities::Appointment> list;
    for (int i = 0; i < kAppointments; ++i) {
        // Ids and patient match ListingResult, the times do not: the first is 2031-01-07 08:00 UTC
        // and each next one is a day and a minute later.
        list.push_back(entities::Appointment{
            1000 * i + 42, 123456, DateTime::FromUnix(1925539200 + 86400 * i + 60 * i, 0, 0)});
    }
    return list;
}

void ValidateToken(benchmark::State& state) {
    // Token and key are made before the loop, so signing and key set-up stay out of the measured
    // time.
    const std::string token = IssuedToken();
    const talvora::utils::TokenKey key(kSecret);
    for (auto _ : state) {
        auto claims = talvora::utils::ValidateJWT(token, key);
        benchmark::DoNotOptimize(claims);
    }
}
BENCHMARK(ValidateToken);

void ScanRows(benchmark::State& state) {
    const talvora::pg::Rows rows(ListingResult());
    for (auto _ : state) {
        // Created anew in each iteration, so the time includes allocating and freeing the list.
        std::vector<entities::Appointment> appointments;
        appointments.reserve(static_cast<std::size_t>(rows.Count()));
        for (int row = 0; row < rows.Count(); ++row) {
            entities::Appointment& a = appointments.emplace_back();
            // Scan's result is true on failure. The targets follow the column order set in
            // ListingResult.
            if (rows.Scan(row, a.ID, a.PatientID, a.DateTime)) {
                state.SkipWithError("scan failed");
                break;
            }
        }
        benchmark::DoNotOptimize(appointments);
    }
}
BENCHMARK(ScanRows);

void ParseTimestamp(benchmark::State& state) {
    for (auto _ : state) {
        auto value = talvora::pg::ParseTimestamp("2031-01-06 08:07:00+00");
        benchmark::DoNotOptimize(value);
    }
}
BENCHMARK(ParseTimestamp);

void EncodeListing(benchmark::State& state) {
    const auto appointments = Appointments();
    for (auto _ : state) {
        auto body = talvora::json::Encode(appointments, false);
        benchmark::DoNotOptimize(body);
    }
}
BENCHMARK(EncodeListing);

void EncodeListingPretty(benchmark::State& state) {
    const auto appointments = Appointments();
    for (auto _ : state) {
        auto body = talvora::json::Encode(appointments, true);
        benchmark::DoNotOptimize(body);
    }
}
BENCHMARK(EncodeListingPretty);

void Now(benchmark::State& state) {
    for (auto _ : state) {
        benchmark::DoNotOptimize(talvora::datetime::Now());
    }
}
BENCHMARK(Now);

void LogTime(benchmark::State& state) {
    // Kept across iterations: clear() leaves the capacity in place, so later passes can reuse the
    // buffer.
    std::string line;
    for (auto _ : state) {
        line.clear();
        // Reading the clock is part of this time; the Now benchmark gives that share alone.
        talvora::datetime::AppendRFC3339(line, talvora::datetime::Now());
        benchmark::DoNotOptimize(line);
    }
}
BENCHMARK(LogTime);

}  // namespace

// Defines main, so it has to stand outside the unnamed namespace.
BENCHMARK_MAIN();
