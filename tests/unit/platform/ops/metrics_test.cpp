#include "internal/platform/ops/metrics.hpp"

#include <gtest/gtest.h>
#include <prometheus/family.h>
#include <prometheus/histogram.h>
#include <prometheus/registry.h>
#include <prometheus/text_serializer.h>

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
        if (line.size() > series.size() && line.compare(0, series.size(), series) == 0 &&
            line[series.size()] == ' ') {
            return std::stod(line.substr(series.size() + 1));
        }
    }
    return -1;
}

std::string RequestsSeries(std::string_view method, std::string_view route, int status) {
    return "talvora_http_requests_total{method=\"" + std::string(method) + "\",route=\"" +
           std::string(route) + "\",status=\"" + std::to_string(status) + "\"}";
}

std::string LatencyCount(std::string_view method, std::string_view route) {
    return "talvora_http_request_duration_seconds_count{method=\"" + std::string(method) +
           "\",route=\"" + std::string(route) + "\"}";
}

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
    for (std::thread& t : threads) {
        t.join();
    }
    const std::string text = metrics.Render();
    EXPECT_EQ(ValueOf(text, RequestsSeries("GET", "/appointments", 200)), 300 * kThreads);
    EXPECT_EQ(ValueOf(text, RequestsSeries("GET", "/appointments", 401)), 200 * kThreads);
    EXPECT_EQ(ValueOf(text, RequestsSeries("POST", "/appointments", 201)), 100 * kThreads);
    EXPECT_EQ(ValueOf(text, RequestsSeries("DELETE", "/appointments/:id", 404)), 50 * kThreads);
    EXPECT_EQ(ValueOf(text, RequestsSeries("GET", "unmatched", 401)), 70 * kThreads);
    EXPECT_EQ(ValueOf(text, RequestsSeries("other", "/login", 405)), 50 * kThreads);
    EXPECT_EQ(ValueOf(text, LatencyCount("GET", "/appointments")), 500 * kThreads);
    EXPECT_EQ(ValueOf(text, LatencyCount("other", "/login")), 50 * kThreads);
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
        EXPECT_EQ(ValueOf(text, RequestsSeries("GET", "/appointments", 200)), 2);
        EXPECT_EQ(ValueOf(text, LatencyCount("GET", "/appointments")), 2);
    }
}

// The lines of the exposition that start with `prefix`.
std::vector<std::string> LinesStartingWith(const std::string& text, std::string_view prefix) {
    std::vector<std::string> found;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
        if (line.starts_with(prefix)) {
            found.push_back(line);
        }
    }
    return found;
}

// Each thread counts its requests apart and the counts are folded in when rendering: the buckets,
// sum and count must come out exactly as one histogram observing every value would give them,
// values on a bucket's bound and past the last bound included, and a second rendering adds only
// what came in between.
TEST(Metrics, LatencyComesOutAsOneHistogramObservingEachRequestWouldGiveIt) {
    const prometheus::Histogram::BucketBoundaries bounds{
        0.0005, 0.001, 0.0025, 0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1, 2.5, 5, 10};
    const std::vector<std::vector<double>> rounds{
        {0.0, 0.0005, 0.00025, 0.001, 0.0025, 0.003, 0.5, 0.5, 10, 11, 0.0625},
        {0.001, 7.5, 1e-9, 0.25}};
    prometheus::Registry registry;
    auto& reference = prometheus::BuildHistogram()
                          .Name("talvora_http_request_duration_seconds")
                          .Help("reference")
                          .Register(registry)
                          .Add({{"route", "/appointments"}, {"method", "GET"}}, bounds);
    Metrics metrics;
    for (const auto& values : rounds) {
        for (const double value : values) {
            metrics.ObserveRequest("/appointments", "GET", 200, value);
            reference.Observe(value);
        }
        const std::string text = metrics.Render();
        const std::string expected = prometheus::TextSerializer().Serialize(registry.Collect());
        constexpr std::string_view kSeries = "talvora_http_request_duration_seconds_";
        const auto got = LinesStartingWith(text, kSeries);
        EXPECT_EQ(got.size(), bounds.size() + 3);  // the buckets, +Inf, sum and count
        EXPECT_EQ(got, LinesStartingWith(expected, kSeries));
    }
}

}  // namespace
}  // namespace talvora::ops
