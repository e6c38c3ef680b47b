#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace prometheus {
class Registry;
class Counter;
class Gauge;
class Histogram;
template <typename T>
class Family;
}  // namespace prometheus

namespace talvora::ops {

// The PostgreSQL pool as the metrics show it.
struct PoolStatistics {
    std::size_t open = 0;
    std::size_t inUse = 0;
    std::size_t idle = 0;
    std::size_t waiters = 0;
    std::uint64_t errors = 0;         // statements or connections that failed
    std::uint64_t cancellations = 0;  // waits or statements ended by their caller going away
};

// The password queue's bound and what it refused, and the hashing children started.
struct HashingStatistics {
    std::size_t queueLimit = 0;
    std::uint64_t refused = 0;
    std::uint64_t childrenStarted = 0;
};

// Where the gauges read their values at each scrape; an unset source leaves its series out.
struct MetricSources {
    std::function<std::size_t()> openClientConnections;
    std::function<std::size_t()> requestsInFlight;
    std::function<PoolStatistics()> pool;
    std::function<std::size_t()> passwordHashQueue;
    std::function<HashingStatistics()> hashing;
};

// The process's metrics registry and its text exposition. Observing is safe from any thread.
class Metrics {
  public:
    Metrics();
    Metrics(const Metrics&) = delete;
    Metrics& operator=(const Metrics&) = delete;
    Metrics(Metrics&&) = delete;
    Metrics& operator=(Metrics&&) = delete;
    ~Metrics();

    // Sets where gauges come from; call once, before serving.
    void SetSources(MetricSources sources);

    // One answered request: its route pattern ("" when no route matched), its method and
    // status, and how long it took.
    void ObserveRequest(std::string_view pattern, std::string_view method, int status,
                        double seconds);

    // One password hash or check, from asking to having the answer.
    void ObservePasswordHash(double seconds);

    // The Prometheus text exposition (format 0.0.4) of every series as of now.
    [[nodiscard]] std::string Render();

    // One thread's requests of one route, method and status, counted apart so that observing
    // takes no lock; folded into the shared series when the metrics are rendered.
    struct ThreadRequests;

  private:
    struct RequestSeries {
        prometheus::Histogram* latency = nullptr;
        std::unordered_map<int, prometheus::Counter*> byStatus;
    };
    RequestSeries& SeriesFor(std::string_view route, std::string_view method);
    prometheus::Counter& CounterFor(RequestSeries& series, std::string_view route,
                                    std::string_view method, int status);
    ThreadRequests* NewThreadRequests(prometheus::Histogram& latency,
                                      prometheus::Counter& requests);
    void FoldThreadRequests();
    void RefreshGauges();

    const std::uint64_t id_;
    std::shared_ptr<prometheus::Registry> registry_;
    prometheus::Family<prometheus::Counter>& requests_;
    prometheus::Family<prometheus::Histogram>& latency_;
    prometheus::Histogram& passwordHash_;
    prometheus::Gauge& openClients_;
    prometheus::Gauge& inFlight_;
    // Registered only when their source is set.
    prometheus::Family<prometheus::Gauge>* poolConnections_ = nullptr;
    prometheus::Gauge* poolWaiters_ = nullptr;
    prometheus::Counter* dbErrors_ = nullptr;
    prometheus::Counter* dbCancellations_ = nullptr;
    prometheus::Gauge* hashQueue_ = nullptr;
    prometheus::Gauge* hashQueueLimit_ = nullptr;
    prometheus::Counter* hashRefused_ = nullptr;
    prometheus::Counter* hashingChildren_ = nullptr;
    prometheus::Gauge& resident_;
    prometheus::Gauge& virtual_;
    prometheus::Gauge& openFds_;
    prometheus::Gauge& maxFds_;
    prometheus::Counter& cpu_;

    MetricSources sources_;
    std::shared_mutex seriesLock_;
    std::unordered_map<std::string, RequestSeries> series_;  // by route and method
    std::mutex threadRequestsLock_;
    std::vector<std::unique_ptr<ThreadRequests>> threadRequests_;
    std::mutex renderLock_;
};

// The method as a label: the standard ones as sent, anything else "other", so that clients
// cannot grow the number of series.
[[nodiscard]] std::string_view MethodLabel(std::string_view method);

}  // namespace talvora::ops
