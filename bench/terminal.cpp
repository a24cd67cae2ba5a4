// One positions snapshot of 1,000 positions through the adapter (positions_snapshot), from the
// simulated terminal and from the real terminal's backend over the stand-in package (which
// reads the same state file), measured in the same run; printed as a ratio. Goal: the
// embedded interpreter costs less than 2 ms per snapshot of 1,000 positions. The CPU column is
// the whole process's (the backend works on its interpreter thread), which a busy machine
// disturbs less than wall-clock time; both are printed.
#include "core/utils.h"
#include "mt5/mt5_adapter.h"
#include "mt5/sim_terminal.h"
#ifdef KESTRUNE_WITH_PYTHON
#include "mt5/py_terminal.h"
#endif

#include <benchmark/benchmark.h>

#include "ratio_reporter.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

namespace {

using namespace kestrune;

const int POSITIONS = 1000;

std::filesystem::path state_file() {
    static const std::filesystem::path file = [] {
        auto dir = std::filesystem::temp_directory_path() / ("kestrune-bench-terminal-" + uuid4());
        std::filesystem::create_directories(dir);
        Json state = sim_demo_state();
        for (int i = 0; i < POSITIONS; ++i)
            state["positions"].push_back({{"ticket", 100000 + i},
                                          {"time", 1700000000 + i},
                                          {"type", i % 3 ? 0 : 1},
                                          {"magic", i % 5},
                                          {"volume", 0.1 * (1 + i % 7)},
                                          {"price_open", 1.1 + i * 1e-5},
                                          {"sl", i % 4 ? 0.0 : 1.0},
                                          {"tp", 0.0},
                                          {"profit", i * 0.25},
                                          {"symbol", i % 2 ? "EURUSD" : "GBPUSD"},
                                          {"comment", i % 10 ? "" : "manual"},
                                          {"swap", -0.1},
                                          {"commission", -0.2}});
        sim_write_state(dir / "terminal.json", state);
        return dir / "terminal.json";
    }();
    return file;
}

void snapshots(benchmark::State& state, std::shared_ptr<TerminalApi> terminal) {
    set_terminal_api(terminal);
    if (!mt5_adapter::connect(nullptr, state_file().string())) {
        state.SkipWithError("cannot attach to the terminal");
        return;
    }
    for (auto _ : state) {
        PositionSnapshot snap = mt5_adapter::positions_snapshot();
        if (snap.size() != POSITIONS) state.SkipWithError("wrong number of positions");
        benchmark::DoNotOptimize(snap);
    }
    mt5_adapter::shutdown();
    set_terminal_api(nullptr);
}

void BM_sim_snapshot(benchmark::State& state) {
    snapshots(state, std::make_shared<SimTerminal>());
}
BENCHMARK(BM_sim_snapshot)->MeasureProcessCPUTime()->UseRealTime()->Unit(benchmark::kMicrosecond);

#ifdef KESTRUNE_WITH_PYTHON
void BM_python_snapshot(benchmark::State& state) {
    PyTerminalOptions options;
    options.search_paths = {KESTRUNE_FAKE_PACKAGE_DIR};
    snapshots(state, std::make_shared<PyTerminal>(options));
}
BENCHMARK(BM_python_snapshot)->MeasureProcessCPUTime()->UseRealTime()->Unit(benchmark::kMicrosecond);
#endif

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    kestrune::bench::RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    const auto sim = reporter.times.find("BM_sim_snapshot/process_time/real_time");
    const auto py = reporter.times.find("BM_python_snapshot/process_time/real_time");
    if (sim != reporter.times.end() && py != reporter.times.end() && sim->second > 0) {
        std::printf("\nsnapshot of %d positions, process CPU: PyTerminal (stand-in package) "
                    "%.1f us, SimTerminal %.1f us, ratio %.2fx (goal: PyTerminal < 2000 us)\n",
                    POSITIONS, py->second, sim->second, py->second / sim->second);
        std::printf("wall clock: PyTerminal %.1f us, SimTerminal %.1f us\n",
                    reporter.real_times[py->first], reporter.real_times[sim->first]);
    }
    std::error_code ignored;
    std::filesystem::remove_all(state_file().parent_path(), ignored);
    benchmark::Shutdown();
    return 0;
}
