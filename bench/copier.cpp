// The slave's copy logic: handling one trading event (the message read, the decision, the
// book updated) on an in-memory terminal, beside detect_events of one position change measured
// in the same run, printed as ratios. Goal: under 50 us per event.
//
// With --e2e, also the whole chain on loopback with the built programs (kestrune-hub,
// kestrune-master --headless --snap-ms 100, kestrune-slave --headless): the time from a
// position written into the master's terminal file to its copy in the slave's file, p50 and
// p99, and the same minus the master's polling interval. Goal: p99 under 5 ms beyond the
// interval.
#include "copier/copier.h"
#include "app/detector.h"
#include "core/json.h"
#include "mt5/mt5_adapter.h"
#include "mt5/sim_terminal.h"

#include <benchmark/benchmark.h>
#include <spdlog/sinks/null_sink.h>

#include "ratio_reporter.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#ifndef _WIN32
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
// posix_spawn takes the environment explicitly, and environ hands every child this process's
// environment.
extern char** environ;
#endif

namespace {

using namespace kestrune;
namespace fs = std::filesystem;

// An in-memory slave terminal that accepts every order at once.
class NullTerminal : public copier::CopyTerminal {
  public:
    // Every symbol gets a default-constructed SymbolSpec, so no symbol is ever unknown to the
    // copier.
    std::optional<copier::SymbolSpec> symbol_spec(const std::string&) override {
        return copier::SymbolSpec{};
    }
    // Tickets are handed out as 1, 2, 3 and so on. Each position gets a fixed open price of 1.1
    // and SLAVE_COMMENT, and it is stored so that a later position(t) finds it.
    std::int64_t open(const std::string& symbol, const std::string& side, double volume, double sl,
                      double tp, std::int64_t magic) override {
        copier::CopyPosition p{
            next_, symbol, side, volume, 1.1, sl, tp, magic, copier::SLAVE_COMMENT};
        positions_[next_] = p;
        return next_++;
    }
    std::optional<copier::CopyPosition> position(std::int64_t t) override {
        auto it = positions_.find(t);
        if (it == positions_.end()) return std::nullopt;
        return it->second;
    }
    std::vector<copier::CopyPosition> positions() override { return {}; }
    void close(std::int64_t t) override { positions_.erase(t); }
    // operator[] creates a default record for a ticket that is not in the map before it changes
    // the record.
    void partial_close(std::int64_t t, double v) override { positions_[t].volume -= v; }
    void modify(std::int64_t t, double sl, double tp) override {
        positions_[t].sl = sl;
        positions_[t].tp = tp;
    }

  private:
    std::map<std::int64_t, copier::CopyPosition> positions_;
    std::int64_t next_ = 1;
};

// The msg_id is a fixed prefix followed by 100000000000 + n, so distinct n give distinct ids; n =
// 5 ends in "-100000000005".
Json envelope(const std::string& event, Json payload, std::uint64_t n) {
    return Json{{"version", 2},
                {"event", event},
                {"ts", "2026-12-16T14:00:00Z"},
                {"msg_id", "00000000-0000-4000-8000-" + std::to_string(100000000000ULL + n)},
                {"source", "MASTER"},
                {"session_id", "s"},
                {"session_token", nullptr},
                {"payload", std::move(payload)}};
}

// One MODIFY_SLTP per iteration on a copy among 100 open ones (stops alternate, so each is a
// real change).
void BM_copier_modify(benchmark::State& state, bool save_book) {
    // The process id in the folder name keeps concurrent runs apart. With save_book false,
    // CopyBook gets an empty path.
    const fs::path dir =
        fs::temp_directory_path() / ("kestrune-bench-copier-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    copier::CopyBook book(save_book ? dir / "copybook.json" : fs::path());
    NullTerminal term;
    // The logger's null sink drops every line, so no output I/O happens inside the timed loop.
    copier::Copier c(
        book, term, copier::SymbolMap{}, {},
        std::make_shared<spdlog::logger>("bench", std::make_shared<spdlog::sinks::null_sink_mt>()));
    // n numbers every message, in setup and in the timed loop alike, so no msg_id repeats within
    // one run. The 100 OPENs use n = 1..100, so the first timed message has n = 101.
    std::uint64_t n = 0;
    // 100 copies (master tickets 1..100, stops at zero) are opened before timing starts, so each
    // timed message refers to an existing copy.
    for (int t = 1; t <= 100; ++t)
        c.handle(envelope("OPEN",
                          {{"master_ticket", t},
                           {"symbol", "EURUSD"},
                           {"type", "BUY"},
                           {"volume", 0.1},
                           {"price_open", 1.1},
                           {"sl", 0.0},
                           {"tp", 0.0}},
                          ++n));
    for (auto _ : state) {
        ++n;
        // n % 100 + 1 cycles through tickets 1..100, and sl is 1.09 for odd n and 1.08 for even n.
        // For example, n = 101 gives ticket 2 with sl 1.09, and n = 102 gives ticket 3 with sl
        // 1.08.
        Json msg = envelope("MODIFY_SLTP",
                            {{"master_ticket", static_cast<int>(n % 100) + 1},
                             {"symbol", "EURUSD"},
                             {"sl", n % 2 ? 1.09 : 1.08},
                             {"tp", 1.2}},
                            n);
        // Passing handle's result to DoNotOptimize keeps the call from being dropped.
        benchmark::DoNotOptimize(c.handle(msg));
    }
    fs::remove_all(dir);
}

// detect_events of one position whose stop changed.
void BM_detect_one_change(benchmark::State& state) {
    // prev and cur differ only in the stop-loss of ticket 1001, which goes from 0.0 to 1.09. The
    // callback passes its arguments to DoNotOptimize so that they count as used.
    PositionSnapshot prev, cur;
    PositionInfo p{1001, "EURUSD", 0.1, "BUY", 1.1, 0.0, 0.0, 0, ""};
    prev.insert_or_assign(p.ticket, p);
    p.sl = 1.09;
    cur.insert_or_assign(p.ticket, p);
    for (auto _ : state) {
        detect_events(prev, cur, [&](const std::string& line, const char*, Json payload) {
            benchmark::DoNotOptimize(line);
            benchmark::DoNotOptimize(payload);
        });
    }
}

// main looks up this run by its default name, BM_detect_one_change. The two captures are named
// BM_copier_modify/book_in_memory and BM_copier_modify/book_saved.
BENCHMARK(BM_detect_one_change)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_copier_modify, book_in_memory, false)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_copier_modify, book_saved, true)->Unit(benchmark::kMicrosecond);

#ifndef _WIN32
// Starts a program with its standard output on a pipe this process reads and its standard error in
// a log file. The destructor stops the program and reaps it.
struct Child {
    pid_t pid = -1;
    int out = -1;
    Child(std::vector<std::string> argv, const fs::path& log) {
        int fds[2];
        if (::pipe(fds) != 0) return;
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
        // Standard error is opened on the log file, truncated, in the child only.
        posix_spawn_file_actions_addopen(&fa, 2, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        std::vector<char*> args;
        for (auto& a : argv) args.push_back(a.data());
        args.push_back(nullptr);
        // posix_spawn does not search PATH, so args[0] must be a path, which run_e2e always
        // supplies.
        if (posix_spawn(&pid, args[0], &fa, nullptr, args.data(), environ) != 0) pid = -1;
        posix_spawn_file_actions_destroy(&fa);
        ::close(fds[1]);
        out = fds[0];
    }
    // The child is signalled and waited for only when the spawn succeeded.
    ~Child() {
        if (pid > 0) {
            ::kill(pid, SIGTERM);
            ::waitpid(pid, nullptr, 0);
        }
        if (out >= 0) ::close(out);
    }
    // Reads one byte at a time, and each byte waits up to 10 s. It stops at a newline, a timeout
    // or end of file, and returns whatever it read, which may be empty.
    std::string first_line() {
        std::string s;
        char c;
        pollfd p{out, POLLIN, 0};
        while (::poll(&p, 1, 10000) > 0 && ::read(out, &c, 1) == 1 && c != '\n') s += c;
        return s;
    }
};

// A parse failure, such as a file caught halfway through a write, gives a null Json, so the
// pollers retry instead of throwing.
Json read_json(const fs::path& p) {
    std::ifstream in(p);
    std::stringstream t;
    t << in.rdbuf();
    try {
        return json_parse(t.str());
    } catch (const std::exception&) {
        return Json();
    }
}

std::size_t copies(const fs::path& p) {
    const Json s = read_json(p);
    // Anything other than an object with a "positions" array counts as 0 copies.
    return s.is_object() && s["positions"].is_array() ? s["positions"].size() : 0;
}

// Polls every 200 us until the count equals n exactly, and returns false once the limit has
// passed.
bool wait_copies(const fs::path& p, std::size_t n, std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        if (copies(p) == n) return true;
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    return false;
}

int run_e2e(const std::string& bin, int rounds) {
    // snap_ms is given to the master as --snap-ms and is subtracted from the printed percentiles.
    const int snap_ms = 100;
    const fs::path dir =
        fs::temp_directory_path() / ("kestrune-bench-e2e-" + std::to_string(::getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir);
    const fs::path mfile = dir / "master.json", sfile = dir / "slave.json";
    Json mstate = sim_demo_state();
    sim_write_state(mfile, mstate);
    Json sstate = sim_demo_state();
    // The slave's terminal starts from the same demo state with the account login set to 777.
    sstate["account"]["login"] = 777;
    sim_write_state(sfile, sstate);
    // Port 0 lets the hub choose a port. The port is taken as the text after the last ':' of the
    // hub's first output line, so a line ending ":40123" gives "40123".
    Child hub({bin + "/kestrune-hub", "--host", "127.0.0.1", "--port", "0"}, dir / "hub.log");
    const std::string listening = hub.first_line();
    const std::string port = listening.substr(listening.rfind(':') + 1);
    // The master is started through /usr/bin/env, which changes into the run's folder and sets
    // QT_QPA_PLATFORM=offscreen before it runs the program.
    Child master({"/usr/bin/env", "--chdir=" + dir.string(), "QT_QPA_PLATFORM=offscreen",
                  bin + "/kestrune-master", "--headless", "--terminal", mfile.string(), "--hub",
                  "127.0.0.1:" + port, "--snap-ms", std::to_string(snap_ms), "--autostart"},
                 dir / "master.log");
    Child slave({bin + "/kestrune-slave", "--headless", "--terminal", sfile.string(), "--hub",
                 "127.0.0.1:" + port, "--master-id", "501@Demo-1", "--data-dir",
                 (dir / "slave-data").string(), "--autostart"},
                dir / "slave.log");
    // Warm-up: the first position copied shows that the chain stands.
    std::vector<double> ms;
    // add() increments the ticket before use, so the tickets run from 9001 upward. Each add()
    // replaces the whole positions array with one fresh position.
    std::int64_t ticket = 9000;
    auto add = [&] {
        Json p{{"ticket", ++ticket}, {"time", 1700000000}, {"type", 0},    {"magic", 0},
               {"volume", 0.1},      {"price_open", 1.1},  {"sl", 0.0},    {"tp", 0.0},
               {"profit", 0.0},      {"symbol", "EURUSD"}, {"comment", ""}};
        mstate["positions"] = Json::array({p});
        mstate["next_ticket"] = 1;  // never collides with the tickets written here
        sim_write_state(mfile, mstate);
    };
    auto clear = [&] {
        mstate["positions"] = Json::array();
        sim_write_state(mfile, mstate);
    };
    // Warm-up makes up to 60 attempts, each waiting 500 ms for the copy and then up to 2 s for it
    // to be removed, so about 150 s at most.
    bool up = false;
    for (int i = 0; i < 60 && !up; ++i) {
        add();
        up = wait_copies(sfile, 1, std::chrono::milliseconds(500));
        clear();
        wait_copies(sfile, 0, std::chrono::milliseconds(2000));
    }
    if (!up) {
        std::fprintf(stderr, "e2e: the chain did not come up (logs in %s)\n", dir.c_str());
        return 1;
    }
    for (int r = 0; r < rounds; ++r) {
        // t0 is taken before add(), so the time measured includes writing the master's file.
        const auto t0 = std::chrono::steady_clock::now();
        add();
        // A round whose copy does not appear within 3 s is left out without clear(). The next
        // add() replaces the position anyway.
        if (!wait_copies(sfile, 1, std::chrono::milliseconds(3000))) continue;
        ms.push_back(
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0)
                .count());
        clear();
        wait_copies(sfile, 0, std::chrono::milliseconds(3000));
    }
    std::sort(ms.begin(), ms.end());
    if (ms.empty()) return 1;
    // The index is min(size - 1, q * size). With 100 samples p50 is ms[50] and p99 is ms[99]; with
    // 10 samples p99 is ms[9].
    auto pct = [&](double q) {
        return ms[std::min(ms.size() - 1, static_cast<std::size_t>(q * ms.size()))];
    };
    std::printf(
        "\nend to end, master file written -> copy in the slave file (%zu of %d rounds, polling %d "
        "ms)\n",
        ms.size(), rounds, snap_ms);
    std::printf("  p50 %7.1f ms   beyond the polling interval %6.1f ms\n", pct(0.5),
                pct(0.5) - snap_ms);
    std::printf("  p99 %7.1f ms   beyond the polling interval %6.1f ms   (goal < 5 ms)\n",
                pct(0.99), pct(0.99) - snap_ms);
    // The folder is removed only after a successful run, so the logs stay in place when the chain
    // fails.
    fs::remove_all(dir);
    return 0;
}
#endif

}  // namespace

int main(int argc, char** argv) {
    bool e2e = false;
    int rounds = 100;
    std::vector<char*> rest;
    // The loop starts at 0, so argv[0] stays first in rest, where benchmark::Initialize expects
    // the program name. The own flags are removed before Initialize sees the arguments. --rounds=
    // goes through atoi, which gives 0 for a non-number; with 0 rounds nothing is measured and
    // run_e2e returns 1.
    for (int i = 0; i < argc; ++i) {
        if (std::strcmp(argv[i], "--e2e") == 0)
            e2e = true;
        else if (std::strncmp(argv[i], "--rounds=", 9) == 0)
            rounds = std::atoi(argv[i] + 9);
        else
            rest.push_back(argv[i]);
    }
    int n = static_cast<int>(rest.size());
    benchmark::Initialize(&n, rest.data());
    kestrune::bench::RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    const auto base = reporter.times.find("BM_detect_one_change");
    std::printf(
        "\nratio copier event / detect_events of one change (goal: under 50 us per event)\n");
    for (const char* name : {"BM_copier_modify/book_in_memory", "BM_copier_modify/book_saved"}) {
        const auto it = reporter.times.find(name);
        if (it == reporter.times.end() || base == reporter.times.end() || base->second <= 0)
            continue;
        // Both times are CPU time in microseconds, the unit set on these benchmarks.
        std::printf("  %-32s %9.2f us  %.1fx\n", name, it->second, it->second / base->second);
    }
    benchmark::Shutdown();
#ifndef _WIN32
    if (e2e) {
        // argv[0] is read here rather than rest, and its folder must also hold kestrune-hub,
        // kestrune-master and kestrune-slave.
        const std::string bin = fs::absolute(argv[0]).parent_path().string();
        return run_e2e(bin, rounds);
    }
#endif
    return 0;
}
