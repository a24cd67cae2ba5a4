// enqueue_metricsin while the worker is stuck on a backend that never answers, beside a bare
// mutex-protected push of the same snapshot: the caller (the GUI thread) must never wait on
// the network.
#include "core/metrics_client.h"

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <benchmark/benchmark.h>

#include "ratio_reporter.h"

#include <cstdio>
#include <deque>
#include <map>
#include <mutex>
#include <spdlog/sinks/null_sink.h>

using namespace kestrune;

namespace {

Json snapshot() {
    Json s = Json::object();
    s["mt5_login"] = 501;
    s["mt5_server"] = "Demo-1";
    s["balance"] = 10000.0;
    s["equity"] = 10012.5;
    s["margin"] = 120.0;
    s["margin_free"] = 9892.5;
    s["free_margin"] = 9892.5;
    Json positions = Json::array();
    for (int i = 0; i < 5; ++i) {
        positions.push_back(Json{{"ticket", 1000 + i}, {"symbol", "EURUSD"}, {"type", "BUY"}, {"volume", 0.1},
                                 {"price_open", 1.1}, {"sl", nullptr}, {"tp", nullptr}, {"profit", 2.5}});
    }
    s["positions"] = positions;
    return s;
}

// A backend that accepts connections and never answers: the worker waits out its time-out.
struct SilentBackend {
    asio::io_context io;
    asio::ip::tcp::acceptor acceptor{io, {asio::ip::make_address("127.0.0.1"), 0}};
    std::string url() const { return "http://127.0.0.1:" + std::to_string(acceptor.local_endpoint().port()); }
};

void BM_enqueue_silent_backend(benchmark::State& state) {
    static SilentBackend backend;
    MetricsConfig cfg;
    cfg.url = backend.url();
    cfg.timeout_s = 30.0;
    auto log = std::make_shared<spdlog::logger>("bench", std::make_shared<spdlog::sinks::null_sink_mt>());
    MetricsClient::Options o;
    o.max_pending = 1000;
    MetricsClient client(cfg, log, o);
    client.start();
    const Json s = snapshot();
    for (auto _ : state) client.enqueue_metricsin(s);
    client.stop();
}

void BM_bare_mutex_push(benchmark::State& state) {
    std::mutex m;
    std::deque<Json> q;
    const Json s = snapshot();
    for (auto _ : state) {
        Json copy = s;
        std::lock_guard lk(m);
        if (q.size() >= 1000) q.pop_front();
        q.push_back(std::move(copy));
    }
}

BENCHMARK(BM_enqueue_silent_backend)->Name("enqueue/silent_backend");
BENCHMARK(BM_bare_mutex_push)->Name("enqueue/bare_mutex_push");


}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    kestrune::bench::RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    const double a = reporter.times["enqueue/silent_backend"], b = reporter.times["enqueue/bare_mutex_push"];
    if (b > 0) std::printf("\nratio enqueue_metricsin (worker blocked on a silent backend) / bare mutex push: %.2fx\n", a / b);
    benchmark::Shutdown();
    return 0;
}
