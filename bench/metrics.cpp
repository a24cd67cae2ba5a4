// enqueue_metricsin while the worker is stuck on a backend that never answers, beside a bare
// mutex-protected push of the same snapshot: the caller (the GUI thread) must never wait on
// the network. Measured in wall-clock time: a caller blocked on a lock the worker holds uses
// no CPU, so CPU time would not show it waiting.
#include "core/metrics_client.h"

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <benchmark/benchmark.h>

#include "ratio_reporter.h"

#include <chrono>
#include <cstdio>
#include <deque>
#include <map>
#include <mutex>
#include <thread>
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

// A backend whose connections are never accepted nor answered: the worker's request waits out
// its time-out. Closing it refuses the waiting connection, which ends that request at once.
struct SilentBackend {
    asio::io_context io;
    asio::ip::tcp::acceptor acceptor{io, {asio::ip::make_address("127.0.0.1"), 0}};
    std::string url() const { return "http://127.0.0.1:" + std::to_string(acceptor.local_endpoint().port()); }
};

void BM_enqueue_silent_backend(benchmark::State& state) {
    SilentBackend backend;
    MetricsConfig cfg;
    cfg.url = backend.url();
    cfg.timeout_s = 30.0;
    auto log = std::make_shared<spdlog::logger>("bench", std::make_shared<spdlog::sinks::null_sink_mt>());
    MetricsClient::Options o;
    o.max_pending = 1000;
    o.sleep = [](double) {};  // no retry pause: the worker sees the stop request at once
    MetricsClient client(cfg, log, o);
    client.start();
    const Json s = snapshot();
    for (auto _ : state) client.enqueue_metricsin(s);

    // The worker ends before the next run (or the program) starts: its request fails as soon
    // as the backend is gone, and it finds the stop request.
    client.stop();
    backend.acceptor.close();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (client.running() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    if (client.running()) state.SkipWithError("the metrics worker did not end");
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

BENCHMARK(BM_enqueue_silent_backend)->Name("enqueue/silent_backend")->UseRealTime();
BENCHMARK(BM_bare_mutex_push)->Name("enqueue/bare_mutex_push")->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    kestrune::bench::RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    const auto a = reporter.real_times.find("enqueue/silent_backend/real_time");
    const auto b = reporter.real_times.find("enqueue/bare_mutex_push/real_time");
    if (a != reporter.real_times.end() && b != reporter.real_times.end() && b->second > 0) {
        std::printf("\nratio enqueue_metricsin (worker blocked on a silent backend) / bare mutex push, "
                    "wall-clock: %.2fx\n",
                    a->second / b->second);
    } else {
        std::printf("\nno ratio: enqueue/silent_backend and its baseline enqueue/bare_mutex_push did not both run\n");
    }
    benchmark::Shutdown();
    return 0;
}
