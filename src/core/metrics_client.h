// Reporting account snapshots to the HTTP backend: one JSON-over-HTTP exchange
// (_request_json), a sender with a queue and a worker thread (MetricsClient), and a health check.
// Nothing here raises to its callers: every failure is folded into a status (0 when no HTTP
// answer was had) and an object.
#pragma once

#include "core/json.h"
#include "core/logger.h"

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>

namespace kestrune {

struct MetricsConfig {
    std::string url;                               // base URL: scheme, host, [port], [path prefix]
    std::string endpoint = "/hub/metrics/ingest";  // appended to url
    std::string api_key;                           // sent as "X-Account-Key" when not empty
    double timeout_s = 2.5;                        // connection set-up and each wait for data
};

// Status (0 when no HTTP answer was obtained) and the answer as an object.
using HttpResult = std::pair<int, Json>;

// One header line: CR/LF to blanks, runs of (Unicode) white space to one blank, trimmed.
std::string _clean_header_value(const std::optional<std::string>& v);

// One exchange on a connection of its own. http and https (certificate and host name checked
// against the system's trusted certificates); redirects are not followed. Never throws.
HttpResult _request_json(const std::string& method, const std::string& full_url, const std::string& api_key,
                         double timeout, const Json* body = nullptr);

// GET "/health", then "/" when that gave no answer at all. Blocks the caller for at most two
// time-outs. Never throws.
HttpResult healthcheck(const MetricsConfig& cfg);

// `url` joined with `endpoint` with exactly one "/" between them.
std::string _metrics_full_url(const std::string& url, const std::string& endpoint);

// `url` with the password of its user information masked ("https://user:***@host/"), for logs.
std::string mask_url_password(const std::string& url);

// Posts queued snapshots, oldest first, from a worker thread named "metrics_worker"; a failed
// post is retried (pauses 0.5 s x1.8, capped at 5.0 s) before any newer snapshot is sent.
//
// Threads: enqueue_metricsin, enqueue, start and stop may be called from any thread and never
// wait on the network. The worker owns the sending. The worker thread does not keep the object
// alive and the object does not wait for it: destroying a client asks its worker to stop and
// leaves it to finish its current request or pause on its own.
class MetricsClient {
public:
    // Seams for tests; the defaults are the real clock and sleeps.
    struct Options {
        std::size_t max_pending = 1000;                // oldest snapshots dropped beyond this
        double wake_poll_s = 1.0;                      // longest wait for the wake event
        std::function<void(double)> sleep;             // the retry pause
        std::function<double()> now;                   // wall-clock seconds
        std::function<HttpResult(const MetricsConfig&, const Json&)> post;  // the exchange
    };

    MetricsClient(MetricsConfig cfg, Logger logger);
    MetricsClient(MetricsConfig cfg, Logger logger, Options options);
    ~MetricsClient();
    MetricsClient(const MetricsClient&) = delete;
    MetricsClient& operator=(const MetricsClient&) = delete;

    // Starts the worker unless it runs already; logs "METRICS enabled -> {url}{endpoint}".
    void start();
    // Asks the worker to end and returns at once; queued snapshots stay queued.
    void stop();
    // Queues a copy of `metrics` and wakes the worker.
    void enqueue_metricsin(const Json& metrics);
    // Generic events are not accepted by the ingest endpoint: dropped with a DEBUG line.
    void enqueue(const std::string& event, const Json& identity = Json::object(),
                 const Json& payload = Json::object());

    const MetricsConfig& cfg() const { return cfg_; }
    std::size_t pending() const;
    bool running() const;
    double ok_log_interval_s() const;

private:
    struct State;
    static void _run(std::shared_ptr<State> st);

    MetricsConfig cfg_;
    std::shared_ptr<State> st_;
};

}  // namespace kestrune
