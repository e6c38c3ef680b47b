/*
 * Counts and times requests and password hashes, and renders them with process, pool and hashing
 * figures as Prometheus text. A request is added to counts that belong to its thread, found
 * through a small thread-local cache; only a cache miss goes through the locked maps of shared
 * series. Rendering folds those counts into the shared series, then asks the sources for their
 * current figures, then serializes the registry. The sources are functions handed over before the
 * first render, and a source that was not given has its metrics left out or left at zero.
 */
#include "internal/platform/ops/metrics.hpp"

#include <prometheus/counter.h>
#include <prometheus/family.h>
#include <prometheus/gauge.h>
#include <prometheus/histogram.h>
#include <prometheus/registry.h>
#include <prometheus/text_serializer.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <vector>

#include "internal/platform/ops/process_stats.hpp"

namespace talvora::ops {
namespace {

// From a cached listing (about a millisecond) to a slow sign-in under load (seconds).
const prometheus::Histogram::BucketBoundaries& LatencyBuckets() {
    // In seconds and ascending, as the binary search in LatencyBucket needs. ThreadRequests sizes
    // its arrays from this list: 14 bounds make 15 buckets with +Inf.
    static const prometheus::Histogram::BucketBoundaries kBuckets{
        0.0005, 0.001, 0.0025, 0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1, 2.5, 5, 10};
    return kBuckets;
}

// bcrypt at its cost takes some 50 ms a hash; a queue behind it takes longer.
const prometheus::Histogram::BucketBoundaries& HashBuckets() {
    static const prometheus::Histogram::BucketBoundaries kBuckets{
        0.025, 0.05, 0.075, 0.1, 0.15, 0.25, 0.5, 1, 2.5, 5, 10};
    return kBuckets;
}

// Serves counters, gauges and histograms alike. The family returned belongs to the registry, so
// the reference is good for as long as the registry lives.
template <typename Builder>
auto& Register(Builder builder, std::string_view name, std::string_view help,
               prometheus::Registry& registry) {
    return builder.Name(std::string(name)).Help(std::string(help)).Register(registry);
}

void SetGauge(prometheus::Gauge& gauge, std::size_t value) {
    gauge.Set(static_cast<double>(value));
}

// Counters only go up; a source that reports a running total is followed by the difference.
void CatchUp(prometheus::Counter& counter, double total) {
    // With the counter at 5, a total of 8 adds 3 and a second 8 adds nothing; a total that falls
    // back to 2 leaves the counter at 8. Reading and adding are two steps, so calls for one
    // counter must not overlap; Render's lock keeps them apart.
    const double delta = total - counter.Value();
    if (delta > 0) {
        counter.Increment(delta);
    }
}

// Each Metrics object's own number, so that a thread's cached series of one never serve another
// made later at the same address.
std::uint64_t NextMetricsId() {
    static std::atomic<std::uint64_t> next{1};
    // Relaxed order is enough: the number only has to be unique, and no other data is published
    // with it.
    return next.fetch_add(1, std::memory_order_relaxed);
}

// The series a thread has used, found again with no lock and no allocation: a request's update
// then touches only its thread's own counts. Bounded; past the bound the shared series are
// observed directly.
struct CachedSeries {
    // Ids start at 1, so 0 matches no Metrics object.
    std::uint64_t owner = 0;
    int status = 0;
    // A copy, since the caller's pattern text need not outlive the request.
    std::string route;
    std::string_view method;  // one of MethodLabel's static texts
    // Owned by the Metrics object, not by the thread. Once that object is gone its id matches no
    // lookup, so the pointer left here is never followed.
    Metrics::ThreadRequests* counts = nullptr;
};
constexpr std::size_t kCachedSeriesPerThread = 64;

std::vector<CachedSeries>& ThreadSeries() {
    // One list per thread for all Metrics objects together, which is why entries carry an owner
    // and why the bound is shared among them.
    thread_local std::vector<CachedSeries> cache;
    return cache;
}

// The bucket of a latency: the first whose upper bound is at least the value, as the shared
// histogram counts it; past the last bound, the +Inf bucket.
std::size_t LatencyBucket(double seconds) {
    const auto& bounds = LatencyBuckets();
    // With these bounds 0.003 and 0.005 both give index 3, the bucket up to 0.005, and 12 gives
    // index 14, one past the last bound.
    return static_cast<std::size_t>(std::lower_bound(bounds.begin(), bounds.end(), seconds) -
                                    bounds.begin());
}

}  // namespace

// Written by its one thread, read by the renderer: plain loads and stores of atomics suffice,
// as no two threads ever add to the same count.
struct Metrics::ThreadRequests {
    // The bucket vector gets its final size here: atomics can be neither copied nor moved, so it
    // cannot grow later.
    ThreadRequests(prometheus::Histogram& latencyHistogram, prometheus::Counter& requestsCounter)
        : latency(latencyHistogram),
          requests(requestsCounter),
          buckets(LatencyBuckets().size() + 1),
          folded(LatencyBuckets().size() + 1) {}

    void Observe(double seconds) {
        auto& bucket = buckets[LatencyBucket(seconds)];
        bucket.store(bucket.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
        sum.store(sum.load(std::memory_order_relaxed) + seconds, std::memory_order_relaxed);
        // Stored last and with release order: a renderer that sees this count also sees the bucket
        // and the sum that belong to it.
        count.store(count.load(std::memory_order_relaxed) + 1, std::memory_order_release);
    }

    // Adds what was observed since the last fold to the shared series (the renderer only).
    void Fold() {
        // Pairs with the release in Observe. An observation made during the fold may already show
        // in the buckets or the sum but not in `seen`; its count then follows at the next fold,
        // and as each part remembers what it passed on, nothing is added twice.
        const std::uint64_t seen = count.load(std::memory_order_acquire);
        if (seen == foldedCount) {
            return;
        }
        // ObserveMultiple wants one increment per bucket, +Inf included, and not cumulative. A
        // bucket that went from 7 to 10 since the last fold contributes 3.
        std::vector<double> increments(buckets.size());
        for (std::size_t i = 0; i < buckets.size(); ++i) {
            const std::uint64_t now = buckets[i].load(std::memory_order_relaxed);
            increments[i] = static_cast<double>(now - folded[i]);
            folded[i] = now;
        }
        const double sumNow = sum.load(std::memory_order_relaxed);
        latency.ObserveMultiple(increments, sumNow - foldedSum);
        foldedSum = sumNow;
        requests.Increment(static_cast<double>(seen - foldedCount));
        foldedCount = seen;
    }

    prometheus::Histogram& latency;
    // For a single status, while `latency` takes every status of its route and method: the 200s
    // and 404s of one route feed one histogram but two counters.
    prometheus::Counter& requests;
    std::vector<std::atomic<std::uint64_t>> buckets;  // per bucket, not cumulative; +Inf last
    std::atomic<double> sum{0};
    std::atomic<std::uint64_t> count{0};
    // What earlier folds have passed on. These three need no atomics, as only Fold touches them
    // and FoldThreadRequests calls it under a lock.
    std::vector<std::uint64_t> folded;
    double foldedSum = 0;
    std::uint64_t foldedCount = 0;
};

// Keeps the number of series bounded whatever clients send: an unknown method becomes "other", and
// so does "get", as the comparison minds case.
std::string_view MethodLabel(std::string_view method) {
    static constexpr std::array<std::string_view, 9> kKnown = {
        "GET", "HEAD", "POST", "PUT", "DELETE", "PATCH", "OPTIONS", "CONNECT", "TRACE"};
    for (const std::string_view known : kKnown) {
        if (method == known) {
            // The static text is returned rather than the argument, because cached series hold
            // this view after the request's own text is gone.
            return known;
        }
    }
    return "other";
}

// The families register in *registry_, so registry_ has to be initialized before them, which the
// order of declaration in the class decides. Those given .Add({}) have one series without labels
// that shows from the first render; requests and latencies get theirs as routes are first used.
Metrics::Metrics()
    : id_(NextMetricsId()),
      registry_(std::make_shared<prometheus::Registry>()),
      requests_(Register(prometheus::BuildCounter(), "talvora_http_requests_total",
                         "Requests answered on the public port, by route pattern, method and "
                         "status.",
                         *registry_)),
      latency_(Register(prometheus::BuildHistogram(), "talvora_http_request_duration_seconds",
                        "Time from a request's parsed header to its logged answer, by route "
                        "pattern and method.",
                        *registry_)),
      passwordHash_(Register(prometheus::BuildHistogram(), "talvora_password_hash_seconds",
                             "Time of one bcrypt hash or check, waiting for a worker included.",
                             *registry_)
                        .Add({}, HashBuckets())),
      openClients_(Register(prometheus::BuildGauge(), "talvora_http_open_connections",
                            "Client connections open on the public port.", *registry_)
                       .Add({})),
      inFlight_(Register(prometheus::BuildGauge(), "talvora_http_requests_in_flight",
                         "Requests on the public port being answered now.", *registry_)
                    .Add({})),
      resident_(Register(prometheus::BuildGauge(), "process_resident_memory_bytes",
                         "Resident memory size in bytes.", *registry_)
                    .Add({})),
      virtual_(Register(prometheus::BuildGauge(), "process_virtual_memory_bytes",
                        "Virtual memory size in bytes.", *registry_)
                   .Add({})),
      openFds_(Register(prometheus::BuildGauge(), "process_open_fds",
                        "Number of open file descriptors.", *registry_)
                   .Add({})),
      maxFds_(Register(prometheus::BuildGauge(), "process_max_fds",
                       "Maximum number of open file descriptors.", *registry_)
                  .Add({})),
      cpu_(Register(prometheus::BuildCounter(), "process_cpu_seconds_total",
                    "Total user and system CPU time spent in seconds.", *registry_)
               .Add({})) {}

// Defined here, where ThreadRequests is complete, since destroying the owned counts needs the full
// type.
Metrics::~Metrics() = default;

// Registers metrics only for the sources given; the other pointers stay unset, and RefreshGauges
// tests the same sources before using them. No lock is taken, so this must be done before another
// thread can render.
void Metrics::SetSources(MetricSources sources) {
    sources_ = std::move(sources);
    if (sources_.pool) {
        poolConnections_ = &Register(prometheus::BuildGauge(), "talvora_db_pool_connections",
                                     "PostgreSQL connections of the pool, by state (open = "
                                     "in_use + idle, those being opened included).",
                                     *registry_);
        poolWaiters_ = &Register(prometheus::BuildGauge(), "talvora_db_pool_waiters",
                                 "Callers waiting for a pool connection.", *registry_)
                            .Add({});
        dbErrors_ = &Register(prometheus::BuildCounter(), "talvora_db_errors_total",
                              "Database calls that failed.", *registry_)
                         .Add({});
        dbCancellations_ =
            &Register(prometheus::BuildCounter(), "talvora_db_cancellations_total",
                      "Database calls ended because their caller went away.", *registry_)
                 .Add({});
    }
    if (sources_.passwordHashQueue) {
        hashQueue_ =
            &Register(prometheus::BuildGauge(), "talvora_password_hash_queue",
                      "Password hashes and checks asked for and not yet answered.", *registry_)
                 .Add({});
    }
    if (sources_.hashing) {
        hashQueueLimit_ =
            &Register(prometheus::BuildGauge(), "talvora_password_hash_queue_limit",
                      "Password hashes and checks that may wait or run at once.", *registry_)
                 .Add({});
        hashRefused_ = &Register(prometheus::BuildCounter(), "talvora_password_hash_refused_total",
                                 "Password hashes and checks refused because the queue was full "
                                 "(answered 503).",
                                 *registry_)
                            .Add({});
        hashingChildren_ =
            &Register(prometheus::BuildCounter(), "talvora_hashing_children_started_total",
                      "Hashing child processes started, the first one and every replacement.",
                      *registry_)
                 .Add({});
    }
}

Metrics::RequestSeries& Metrics::SeriesFor(std::string_view route, std::string_view method) {
    std::string key;
    key.reserve(route.size() + method.size() + 1);
    // Method labels contain no space, so the last space of the key always parts route from method
    // and two different pairs cannot share a key.
    key.append(route).push_back(' ');
    key.append(method);
    {
        const std::shared_lock guard(seriesLock_);
        if (const auto it = series_.find(key); it != series_.end()) {
            return it->second;
        }
    }
    const std::unique_lock guard(seriesLock_);
    // Another thread may have added the series between the two locks; try_emplace then finds it
    // and `added` is false. Callers use the reference after the lock is released, so the map must
    // keep its elements in place as it grows.
    auto [it, added] = series_.try_emplace(std::move(key));
    if (added) {
        it->second.latency = &latency_.Add(
            {{"route", std::string(route)}, {"method", std::string(method)}}, LatencyBuckets());
    }
    return it->second;
}

prometheus::Counter& Metrics::CounterFor(RequestSeries& series, std::string_view route,
                                         std::string_view method, int status) {
    {
        // The lock that guards the series map guards the status map inside each series too.
        const std::shared_lock guard(seriesLock_);
        if (const auto it = series.byStatus.find(status); it != series.byStatus.end()) {
            return *it->second;
        }
    }
    const std::unique_lock guard(seriesLock_);
    // A new status starts as a null pointer, which tells it from one that another thread filled in
    // between the locks.
    auto& counter = series.byStatus[status];
    if (counter == nullptr) {
        counter = &requests_.Add({{"route", std::string(route)},
                                  {"method", std::string(method)},
                                  {"status", std::to_string(status)}});
    }
    return *counter;
}

void Metrics::ObserveRequest(std::string_view pattern, std::string_view method, int status,
                             double seconds) {
    const std::string_view route = pattern.empty() ? std::string_view("unmatched") : pattern;
    const std::string_view methodLabel = MethodLabel(method);
    std::vector<CachedSeries>& cache = ThreadSeries();
    // A plain scan of at most 64 entries. The numbers are compared first, so most entries that
    // differ in status cost no text comparison.
    for (const CachedSeries& cached : cache) {
        if (cached.owner == id_ && cached.status == status && cached.method == methodLabel &&
            cached.route == route) {
            cached.counts->Observe(seconds);
            return;
        }
    }
    RequestSeries& series = SeriesFor(route, methodLabel);
    prometheus::Counter& requests = CounterFor(series, route, methodLabel, status);
    // The first request of a kind on this thread makes its counts; later ones end in the loop
    // above.
    if (cache.size() < kCachedSeriesPerThread) {
        ThreadRequests* const counts = NewThreadRequests(*series.latency, requests);
        cache.push_back({.owner = id_,
                         .status = status,
                         .route = std::string(route),
                         .method = methodLabel,
                         .counts = counts});
        counts->Observe(seconds);
        return;
    }
    // With the cache full, new combinations go straight to the shared series. Folding adds to the
    // same ones, so the totals agree whichever way a request took.
    series.latency->Observe(seconds);
    requests.Increment();
}

// The Metrics object keeps the counts, so what a thread observed is still folded after the thread
// ends. Growing the vector moves only the owning pointers, and the address returned stays valid.
Metrics::ThreadRequests* Metrics::NewThreadRequests(prometheus::Histogram& latency,
                                                    prometheus::Counter& requests) {
    auto counts = std::make_unique<ThreadRequests>(latency, requests);
    ThreadRequests* const made = counts.get();
    const std::scoped_lock guard(threadRequestsLock_);
    threadRequests_.push_back(std::move(counts));
    return made;
}

void Metrics::FoldThreadRequests() {
    const std::scoped_lock guard(threadRequestsLock_);
    for (const auto& counts : threadRequests_) {
        counts->Fold();
    }
}

void Metrics::ObservePasswordHash(double seconds) {
    passwordHash_.Observe(seconds);
}

void Metrics::RefreshGauges() {
    if (sources_.openClientConnections) {
        SetGauge(openClients_, sources_.openClientConnections());
    }
    if (sources_.requestsInFlight) {
        SetGauge(inFlight_, sources_.requestsInFlight());
    }
    if (sources_.pool) {
        const PoolStatistics pool = sources_.pool();
        // Add returns the gauge already registered under the same labels, so each render updates
        // the same three series.
        SetGauge(poolConnections_->Add({{"state", "open"}}), pool.open);
        SetGauge(poolConnections_->Add({{"state", "in_use"}}), pool.inUse);
        SetGauge(poolConnections_->Add({{"state", "idle"}}), pool.idle);
        SetGauge(*poolWaiters_, pool.waiters);
        CatchUp(*dbErrors_, static_cast<double>(pool.errors));
        CatchUp(*dbCancellations_, static_cast<double>(pool.cancellations));
    }
    if (sources_.passwordHashQueue) {
        SetGauge(*hashQueue_, sources_.passwordHashQueue());
    }
    if (sources_.hashing) {
        const HashingStatistics hashing = sources_.hashing();
        SetGauge(*hashQueueLimit_, hashing.queueLimit);
        CatchUp(*hashRefused_, static_cast<double>(hashing.refused));
        CatchUp(*hashingChildren_, static_cast<double>(hashing.childrenStarted));
    }
    // When no process figures can be read, the previous values stay.
    if (const auto process = ReadProcessStats()) {
        SetGauge(resident_, process->residentBytes);
        SetGauge(virtual_, process->virtualBytes);
        SetGauge(openFds_, process->openDescriptors);
        SetGauge(maxFds_, process->descriptorLimit);
        CatchUp(cpu_, process->cpuSeconds);
    }
}

std::string Metrics::Render() {
    // One render at a time, so that CatchUp's steps do not interleave. Folding and refreshing must
    // come before Collect, which takes the values as they stand.
    const std::scoped_lock guard(renderLock_);
    FoldThreadRequests();
    RefreshGauges();
    return prometheus::TextSerializer().Serialize(registry_->Collect());
}

}  // namespace talvora::ops
