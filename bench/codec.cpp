// Encode and decode of the wire's JSON dialect beside nlohmann::ordered_json's own dump() and
// parse() of the same object, measured in the same run and printed as ratios.
#include "core/json.h"
#include "transport/frame.h"

#include <benchmark/benchmark.h>

#include "ratio_reporter.h"

#include <cstdio>
#include <map>
#include <string>

using kestrune::Json;

namespace {

// A typical trading event as the master writes it (about 350 bytes).
Json trading_event() {
    Json payload = Json::object();
    payload["master_ticket"] = 123456789;
    payload["symbol"] = "EURUSD";
    payload["type"] = "BUY";
    payload["volume"] = 0.1;
    payload["price_open"] = 1.08731;
    payload["sl"] = 1.08231;
    payload["tp"] = 1.09731;
    payload["magic"] = 0;
    Json m = Json::object();
    m["version"] = 2;
    m["event"] = "OPEN";
    m["ts"] = "2026-12-16T09:12:50Z";
    m["msg_id"] = "0f8c7c3e-6a1d-4c55-9a4e-2b7e1f0d3c11";
    m["source"] = "MASTER";
    m["session_id"] = "5b2d3c1e-8f7a-4e6b-a9d0-1c2b3a4d5e6f";
    m["session_token"] = "tok-7f3e9a2b5c1d4e8f9a0b1c2d3e4f5a6b";
    m["payload"] = payload;
    return m;
}

// About 1 MiB: a list of position records with texts, integers and doubles.
Json big_payload() {
    Json positions = Json::array();
    // The loop stops on positions.size() rather than on i, and each pass pushes exactly one
    // record, so there are 6500 records with i from 0 to 6499. Record 0 gets the non-EURUSD
    // symbol, SELL (0 % 3 == 0) and volume 0.01; record 1 gets EURUSD, BUY and volume 0.02.
    for (int i = 0; positions.size() < 6500; ++i) {
        Json p = Json::object();
        p["ticket"] = 1000000 + i;
        // Odd i get the plain ASCII symbol and even i get a text with escaped bytes above 0x7F, so
        // both encoders also handle multibyte text.
        p["symbol"] = (i % 2) ? "EURUSD" : "XAUUSD.\xC3\xA9";
        p["type"] = (i % 3) ? "BUY" : "SELL";
        p["volume"] = 0.01 * (i % 100 + 1);
        p["price_open"] = 1.0 + i * 0.00037;
        // nullptr stores a JSON null, so every record also carries a null member.
        p["sl"] = nullptr;
        p["tp"] = 2.5;
        p["profit"] = -12.75 + i;
        // The tab and the newline must be escaped by both encoders, so every record goes through
        // the escape path.
        p["comment"] = "line\tbreak\n";
        positions.push_back(p);
    }
    Json m = Json::object();
    m["event"] = "SNAPSHOT";
    m["payload"] = Json{{"positions", positions}};
    return m;
}

// A function-local static is built once, on the first call, and that first call is thread-safe.
// Building the message therefore stays out of every timed loop, and each later call returns the
// same object.
const Json& event() {
    static const Json m = trading_event();
    return m;
}
const Json& big() {
    static const Json m = big_payload();
    return m;
}

// Msg is a template argument (event or big), so each instantiation is its own benchmark bound to
// one fixed message, with no argument passed at run time.
template <const Json& (*Msg)()>
void BM_encode_ours(benchmark::State& state) {
    std::size_t bytes = 0;
    for (auto _ : state) {
        std::string s = kestrune::json_dump(Msg());
        // The message never changes, so every iteration gives the same size and iterations() *
        // bytes is the total output.
        bytes = s.size();
        benchmark::DoNotOptimize(s);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
}

template <const Json& (*Msg)()>
void BM_encode_dump(benchmark::State& state) {
    std::size_t bytes = 0;
    for (auto _ : state) {
        // With indent -1 the output is compact, ensure_ascii false writes non-ASCII bytes as they
        // are, and error_handler_t::replace substitutes invalid UTF-8 instead of throwing.
        std::string s = Msg().dump(-1, ' ', false, Json::error_handler_t::replace);
        bytes = s.size();
        benchmark::DoNotOptimize(s);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
}

// No bytes are recorded here, and main prints no ratio for frame/event/ours.
template <const Json& (*Msg)()>
void BM_frame_ours(benchmark::State& state) {
    for (auto _ : state) {
        std::string f = kestrune::encode_frame(Msg());
        benchmark::DoNotOptimize(f);
    }
}

template <const Json& (*Msg)()>
void BM_decode_ours(benchmark::State& state) {
    // The text is encoded once, outside the loop. Both decoders parse this same json_dump output,
    // so they read identical input.
    const std::string text = kestrune::json_dump(Msg());
    for (auto _ : state) {
        Json v = kestrune::json_parse(text);
        benchmark::DoNotOptimize(v);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

template <const Json& (*Msg)()>
void BM_decode_parse(benchmark::State& state) {
    const std::string text = kestrune::json_dump(Msg());
    for (auto _ : state) {
        Json v = Json::parse(text);
        benchmark::DoNotOptimize(v);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

BENCHMARK(BM_encode_ours<event>)->Name("encode/event/ours");
BENCHMARK(BM_encode_dump<event>)->Name("encode/event/dump");
BENCHMARK(BM_decode_ours<event>)->Name("decode/event/ours");
BENCHMARK(BM_decode_parse<event>)->Name("decode/event/parse");
BENCHMARK(BM_frame_ours<event>)->Name("frame/event/ours");
BENCHMARK(BM_encode_ours<big>)->Name("encode/1MiB/ours")->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_encode_dump<big>)->Name("encode/1MiB/dump")->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_decode_ours<big>)->Name("decode/1MiB/ours")->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_decode_parse<big>)->Name("decode/1MiB/parse")->Unit(benchmark::kMicrosecond);


}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    kestrune::bench::RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    std::printf("\nratio ours / nlohmann (lower is better; goal: encode <= 1.2, decode <= 1.5)\n");
    // Both messages are encoded again here, after the runs, only to print their sizes.
    std::printf("  event payload %zu bytes, big payload %zu bytes\n", kestrune::json_dump(event()).size(),
                kestrune::json_dump(big()).size());
    // rfind(..., 0) == 0 is a starts-with test. Prefixes beginning with "encode" are paired with
    // "/dump" and the others with "/parse", so "decode/1MiB" compares "decode/1MiB/ours" with
    // "decode/1MiB/parse". A line is printed only when both runs exist and the baseline time is
    // above zero.
    for (const char* what : {"encode/event", "decode/event", "encode/1MiB", "decode/1MiB"}) {
        const std::string w = what;
        const std::string base = w.rfind("encode", 0) == 0 ? w + "/dump" : w + "/parse";
        auto a = reporter.times.find(w + "/ours");
        auto b = reporter.times.find(base);
        if (a != reporter.times.end() && b != reporter.times.end() && b->second > 0) {
            std::printf("  %-14s %.2fx\n", what, a->second / b->second);
        }
    }
    benchmark::Shutdown();
    return 0;
}
