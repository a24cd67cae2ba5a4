// Lines per second through the whole logging pipeline (standard error, console queue with a
// consumer draining it, rotating file) beside spdlog's own file sink and a bare fwrite of the
// same lines, in the same run. Prints the ratios at the end. Standard error goes to the null
// device so that the terminal does not set the pace.
#include "core/logger.h"

#include <benchmark/benchmark.h>
#include <spdlog/sinks/basic_file_sink.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <map>
#include <thread>

namespace {

using namespace kestrune;

// Every benchmark writes this same message.
const std::string MESSAGE = "OPEN detected ticket=1001 EURUSD BUY vol=0.10 sl=1.09500 tp=1.10500";

// The lambda runs once, on the first call: it empties and recreates the folder that every
// benchmark's file goes into. main removes it at the end.
std::filesystem::path bench_dir() {
    static const auto dir = [] {
        auto d = std::filesystem::temp_directory_path() / "kestrune-bench-logging";
        std::filesystem::remove_all(d);
        std::filesystem::create_directories(d);
        return d;
    }();
    return dir;
}

// Opened once and never closed; every pipeline run shares this stream for its standard-error
// handler.
std::FILE* null_device() {
#if defined(_WIN32)
    static std::FILE* f = std::fopen("NUL", "w");
#else
    static std::FILE* f = std::fopen("/dev/null", "w");
#endif
    return f;
}

void run_pipeline(benchmark::State& state, bool drain) {
    // The counter gives each run its own logger name (bench.pipeline.0, bench.pipeline.1, and so
    // on), so no two runs ask get_logger for the same name.
    static std::atomic<int> n{0};
    auto q = std::make_shared<LogQueue>();
    Logger log = get_logger("bench.pipeline." + std::to_string(n++));
    set_logger_handlers(log, {std::make_shared<StderrHandler>(null_device()), std::make_shared<TkLogHandler>(q),
                              RotatingFileHandler::open(bench_dir() / "pipeline.log")});
    std::atomic<bool> stop{false};
    // With drain set, the consumer takes everything from q every 1 ms. Without it, the consumer
    // only sleeps in 50 ms steps and never takes from q.
    std::thread consumer([&] {
        while (!stop.load(std::memory_order_relaxed)) {
            if (drain) q->take_all();
            std::this_thread::sleep_for(std::chrono::milliseconds(drain ? 1 : 50));
        }
    });
    for (auto _ : state) log_info(log, MESSAGE);
    // The thread is stopped and joined before returning, because the lambda holds references to
    // stop, q and drain.
    stop = true;
    consumer.join();
    state.SetItemsProcessed(state.iterations());
    // The handler list is set to empty once the run is over.
    set_logger_handlers(log, {});
}

void BM_pipeline_three_handlers(benchmark::State& state) { run_pipeline(state, true); }
void BM_pipeline_console_not_drained(benchmark::State& state) { run_pipeline(state, false); }

void BM_baseline_spdlog_file_sink(benchmark::State& state) {
    auto sink = std::make_shared<spdlog::sinks::basic_file_sink_mt>((bench_dir() / "spdlog.log").string(), true);
    spdlog::logger log("bench.spdlog", sink);
    log.set_pattern("%Y-%m-%d %H:%M:%S,%e | %l | %v");
    log.flush_on(spdlog::level::trace);  // flushed per line, as the pipeline's file is
    for (auto _ : state) log.info(MESSAGE);
    state.SetItemsProcessed(state.iterations());
}

void BM_baseline_fwrite(benchmark::State& state) {
    std::FILE* f = std::fopen((bench_dir() / "fwrite.log").string().c_str(), "w");
    // The line is formatted once, outside the loop, so this baseline times only the write and the
    // flush.
    const std::string line = format_log_line(std::chrono::system_clock::now(), INFO, MESSAGE) + "\n";
    for (auto _ : state) {
        std::fwrite(line.data(), 1, line.size(), f);
        // Flushing after each line matches the per-line flushing of the other two files.
        std::fflush(f);
    }
    std::fclose(f);
    state.SetItemsProcessed(state.iterations());
}

// UseRealTime times wall-clock and appends "/real_time" to the name, which ReportRuns removes.
BENCHMARK(BM_pipeline_three_handlers)->UseRealTime();
BENCHMARK(BM_pipeline_console_not_drained)->UseRealTime();
BENCHMARK(BM_baseline_spdlog_file_sink)->UseRealTime();
BENCHMARK(BM_baseline_fwrite)->UseRealTime();

// Keeps each benchmark's lines per second for the ratios.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    // Unlike bench::RatioReporter, this reporter keeps items_per_second (set through
    // SetItemsProcessed), not times. Runs without that counter are skipped, and a later run with
    // the same name overwrites an earlier one.
    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const auto& r : runs) {
            const auto it = r.counters.find("items_per_second");
            if (it == r.counters.end()) continue;
            std::string name = r.benchmark_name();
            name = name.substr(0, name.find('/'));  // without "/real_time"
            rates[name] = it->second.value;
        }
    }
    std::map<std::string, double> rates;
};

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    const auto& r = reporter.rates;
    // A missing benchmark counts as 0.0 lines/s, and each ratio below is printed only when its
    // divisor is above zero.
    auto rate = [&](const char* name) {
        const auto it = r.find(name);
        return it == r.end() ? 0.0 : it->second;
    };
    const double pipeline = rate("BM_pipeline_three_handlers");
    const double stalled = rate("BM_pipeline_console_not_drained");
    const double spd = rate("BM_baseline_spdlog_file_sink");
    const double raw = rate("BM_baseline_fwrite");
    std::cout << "\nlines/s: pipeline " << pipeline << ", console not drained " << stalled
              << ", spdlog file sink " << spd << ", fwrite " << raw << "\n";
    if (spd > 0) std::cout << "ratio pipeline / spdlog file sink: " << pipeline / spd << "\n";
    if (raw > 0) std::cout << "ratio pipeline / fwrite: " << pipeline / raw << "\n";
    if (pipeline > 0) std::cout << "ratio not drained / drained: " << stalled / pipeline << "\n";
    std::filesystem::remove_all(bench_dir());
    return 0;
}
