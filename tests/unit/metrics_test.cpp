/*
 * Checks the request metrics through their text output. ObserveRequest records a pattern, method,
 * status and duration, and Render returns the text, in which the helpers look up one series by its
 * exact name and labels. The first test records from several threads at once and checks the sums
 * after joining them. The second checks that registries made one after another share no counts.
 */
#include "internal/platform/ops/metrics.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace talvora::ops {
namespace {

// The value of the exposition's line that starts with `series` ("name{labels}"), or -1.
double ValueOf(const std::string& text, const std::string& series) {
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
        // The line must be longer than the series before the next character is read, and that
        // character must be the space before the value. A longer name that merely begins with the
        // series is therefore skipped.
        if (line.size() > series.size() && line.compare(0, series.size(), series) == 0 &&
            line[series.size()] == ' ') {
            return std::stod(line.substr(series.size() + 1));
        }
    }
    // No count can be negative, so a missing series fails the comparison instead of passing for
    // zero.
    return -1;
}

// The labels must stand in the order the output uses, since ValueOf compares plain text.
std::string RequestsSeries(std::string_view method, std::string_view route, int status) {
    return "talvora_http_requests_total{method=\"" + std::string(method) + "\",route=\"" +
           std::string(route) + "\",status=\"" + std::to_string(status) + "\"}";
}

// This series has no status label, so requests of one route and method are added up whatever their
// status.
std::string LatencyCount(std::string_view method, std::string_view route) {
    return "talvora_http_request_duration_seconds_count{method=\"" + std::string(method) +
           "\",route=\"" + std::string(route) + "\"}";
}

// One row of load: each thread reports this request the given number of times.
struct Observation {
    std::string_view pattern;
    std::string_view method;
    int status;
    int times;
};

TEST(Metrics, CountsEachRouteMethodAndStatusApartFromManyThreads) {
    const std::vector<Observation> table = {
        {"/appointments", "GET", 200, 300},
        {"/appointments", "GET", 401, 200},
        {"/appointments", "POST", 201, 100},
        {"/appointments/:id", "DELETE", 404, 50},
        {"", "GET", 401, 70},         // no route matched
        {"/login", "BREW", 405, 30},  // a method no standard names
        {"/login", "PROPFIND", 405, 20},
    };
    constexpr int kThreads = 4;
    // Shared by all threads without a lock in the test, so ObserveRequest itself must lose no
    // updates.
    Metrics metrics;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&] {
            for (const Observation& o : table) {
                // A pattern copied per request, as a caller's buffer may be reused or freed.
                for (int i = 0; i < o.times; ++i) {
                    const std::string pattern(o.pattern);
                    metrics.ObserveRequest(pattern, o.method, o.status, 0.002);
                }
            }
        });
    }
    // Every thread must be done before Render, or the text could miss late observations.
    for (std::thread& t : threads) {
        t.join();
    }
    const std::string text = metrics.Render();
    EXPECT_EQ(ValueOf(text, RequestsSeries("GET", "/appointments", 200)), 300 * kThreads);
    EXPECT_EQ(ValueOf(text, RequestsSeries("GET", "/appointments", 401)), 200 * kThreads);
    EXPECT_EQ(ValueOf(text, RequestsSeries("POST", "/appointments", 201)), 100 * kThreads);
    EXPECT_EQ(ValueOf(text, RequestsSeries("DELETE", "/appointments/:id", 404)), 50 * kThreads);
    // An empty pattern is reported under the route "unmatched".
    EXPECT_EQ(ValueOf(text, RequestsSeries("GET", "unmatched", 401)), 70 * kThreads);
    // BREW and PROPFIND share the method "other": 30 + 20 = 50 per thread, 200 over four threads.
    EXPECT_EQ(ValueOf(text, RequestsSeries("other", "/login", 405)), 50 * kThreads);
    // The 200 and 401 answers together: 300 + 200 = 500 per thread, 2000 in all.
    EXPECT_EQ(ValueOf(text, LatencyCount("GET", "/appointments")), 500 * kThreads);
    EXPECT_EQ(ValueOf(text, LatencyCount("other", "/login")), 50 * kThreads);
    // Unlisted method names must not become labels, or clients could create new series at will.
    EXPECT_EQ(text.find("PROPFIND"), std::string::npos);
}

TEST(Metrics, ARegistryMadeLaterStartsFromNothing) {
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        // Made and destroyed in turn: a later one may well sit at the same address.
        const auto metrics = std::make_unique<Metrics>();
        metrics->ObserveRequest("/appointments", "GET", 200, 0.001);
        metrics->ObserveRequest("/appointments", "GET", 200, 0.001);
        const std::string text = metrics->Render();
        // Counts carried over from an earlier registry would show here as 4 in the second round.
        EXPECT_EQ(ValueOf(text, RequestsSeries("GET", "/appointments", 200)), 2);
        EXPECT_EQ(ValueOf(text, LatencyCount("GET", "/appointments")), 2);
    }
}

}  // namespace
}  // namespace talvora::ops
