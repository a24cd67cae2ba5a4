// The event detector's comparison (detect_events) over 10, 1,000 and 10,000 positions, with
// no change and with 1% of the positions changed, beside a plain copy of the same snapshot
// measured in the same run; printed as ratios. Goal: under 1 ms for 10,000 unchanged
// positions.
#include "app/detector.h"
#include "mt5/mt5_adapter.h"

#include <benchmark/benchmark.h>

#include "ratio_reporter.h"

#include <cstdio>
#include <map>
#include <string>

namespace {

using kestrune::PositionInfo;
using kestrune::PositionSnapshot;

PositionSnapshot make_snapshot(int n) {
    PositionSnapshot s;
    for (int i = 0; i < n; ++i) {
        PositionInfo p;
        p.ticket = 100000 + i;
        p.symbol = i % 2 ? "EURUSD" : "GBPUSD";
        p.volume = 0.1 * (1 + i % 7);
        p.type = i % 3 ? "BUY" : "SELL";
        p.price_open = 1.1 + i * 1e-5;
        p.sl = i % 4 ? 0.0 : 1.0;
        p.tp = 0.0;
        p.comment = "";
        s.insert_or_assign(p.ticket, p);
    }
    return s;
}

// One position in a hundred gets a new stop-loss.
PositionSnapshot changed_one_percent(const PositionSnapshot& s) {
    PositionSnapshot out;
    int i = 0;
    for (const auto& [t, p] : s) {
        PositionInfo q = p;
        if (i++ % 100 == 0) q.sl = p.price_open;
        out.insert_or_assign(t, q);
    }
    return out;
}

void BM_detect(benchmark::State& state, bool change) {
    PositionSnapshot prev = make_snapshot(static_cast<int>(state.range(0)));
    PositionSnapshot cur = change ? changed_one_percent(prev) : prev;
    std::size_t events = 0;
    for (auto _ : state) {
        // As far as the compiler knows, both snapshots may change before every comparison, and
        // its outcome is used: an unchanged comparison (no callback) cannot be hoisted out of
        // the loop or dropped.
        benchmark::DoNotOptimize(prev);
        benchmark::DoNotOptimize(cur);
        kestrune::detect_events(prev, cur, [&](const std::string& line, const char*, kestrune::Json payload) {
            benchmark::DoNotOptimize(line);
            benchmark::DoNotOptimize(payload);
            ++events;
        });
        benchmark::DoNotOptimize(events);
    }
    state.counters["events/iter"] =
        static_cast<double>(events) / static_cast<double>(state.iterations());
}

void BM_copy(benchmark::State& state) {
    const PositionSnapshot snap = make_snapshot(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        PositionSnapshot copy = snap;
        benchmark::DoNotOptimize(copy);
    }
}

BENCHMARK_CAPTURE(BM_detect, unchanged, false)->Arg(10)->Arg(1000)->Arg(10000)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_detect, changed_1pct, true)->Arg(10)->Arg(1000)->Arg(10000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_copy)->Arg(10)->Arg(1000)->Arg(10000)->Unit(benchmark::kMicrosecond);


}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    kestrune::bench::RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    std::printf("\nratio detect_events / copy of the same snapshot (goal: 10000 unchanged < 1 ms)\n");
    for (const char* n : {"10", "1000", "10000"}) {
        const auto base = reporter.times.find(std::string("BM_copy/") + n);
        for (const char* kind : {"unchanged", "changed_1pct"}) {
            const auto it = reporter.times.find(std::string("BM_detect/") + kind + "/" + n);
            if (it == reporter.times.end() || base == reporter.times.end() || base->second <= 0) continue;
            std::printf("  %-13s %6s positions: %9.1f us  %.2fx\n", kind, n, it->second, it->second / base->second);
        }
    }
    benchmark::Shutdown();
    return 0;
}
