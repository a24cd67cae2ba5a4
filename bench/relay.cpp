// bench-relay: a load generator for the hub servers. For each hub engine and each number of
// slaves it starts a hub process on loopback, registers one master and N slaves, has the master
// send trading events at a fixed rate and then as fast as the hub takes them, and reports the
// deliveries per second, the delivery latency (p50, p99, max) and the hub's peak memory. The
// first engine named is the baseline of the ratio column.
//
//   bench-relay [--engines threaded[,async]] [--slaves 1,10,100,200] [--rate 1000]
//               [--seconds 3] [--hub PATH]
//
// Slaves register without a protocol version (the older protocol), so that every engine relays
// the master's events to them without a subscription.
#include "core/errors.h"
#include "core/json.h"
#include "core/utils.h"
#include "transport/frame.h"
#include "transport/frame_async.h"
#include "transport/socket.h"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

extern char** environ;

namespace {

using namespace kestrune;
using Clock = std::chrono::steady_clock;
using asio::ip::tcp;

std::int64_t now_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}

std::vector<std::string> split(const std::string& text, char sep) {
    std::vector<std::string> out;
    std::stringstream in(text);
    for (std::string part; std::getline(in, part, sep);) {
        if (!part.empty()) out.push_back(part);
    }
    return out;
}

// A hub process on 127.0.0.1, its status lines on a pipe.
class HubProcess {
public:
    HubProcess(const std::string& exe, const std::string& engine, int port, int max_clients) : port_(port) {
        int out[2];
        if (::pipe(out) != 0) throw RuntimeError("pipe failed");
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_adddup2(&fa, out[1], 1);
        posix_spawn_file_actions_addclose(&fa, out[0]);
        // The hub's log (one line per received message) would cost the run more than the relay.
        posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
        std::vector<std::string> args{exe, "--engine", engine, "--host", "127.0.0.1", "--port",
                                      std::to_string(port), "--max-clients", std::to_string(max_clients)};
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        if (posix_spawn(&pid_, exe.c_str(), &fa, nullptr, argv.data(), environ) != 0) {
            throw RuntimeError("cannot start " + exe);
        }
        posix_spawn_file_actions_destroy(&fa);
        ::close(out[1]);
        out_ = out[0];
        const std::string line = read_line(10000);
        if (line.rfind("listening", 0) != 0) throw RuntimeError("hub did not start: " + line);
    }
    ~HubProcess() {
        ::kill(pid_, SIGTERM);
        int status = 0;
        ::waitpid(pid_, &status, 0);
        ::close(out_);
    }

    // Peak resident memory of the hub so far, in MiB (VmHWM).
    double peak_rss_mib() const {
        std::ifstream in("/proc/" + std::to_string(pid_) + "/status");
        for (std::string line; std::getline(in, line);) {
            if (line.rfind("VmHWM:", 0) == 0) return std::stod(line.substr(6)) / 1024.0;
        }
        return 0.0;
    }
    int port() const { return port_; }

private:
    std::string read_line(int timeout_ms) {
        std::string line;
        pollfd p{out_, POLLIN, 0};
        while (::poll(&p, 1, timeout_ms) > 0) {
            char c;
            if (::read(out_, &c, 1) != 1 || c == '\n') break;
            line += c;
        }
        return line;
    }

    pid_t pid_ = -1;
    int out_ = -1;
    int port_;
};

Json envelope(const std::string& event, Json payload, bool with_version = true) {
    Json m = Json::object();
    if (with_version) m["version"] = 2;
    m["event"] = event;
    m["ts"] = utc_iso();
    m["msg_id"] = uuid4();
    m["source"] = event == "HELLO" ? payload.value("role", "") : "MASTER";
    m["payload"] = std::move(payload);
    return m;
}

Json sync_recv_frame(tcp::socket& s) {
    FrameDecoder rx;
    while (!rx.ready()) {
        const std::size_t n = s.read_some(asio::buffer(rx.prepare(), rx.wanted()));
        rx.commit(n);
    }
    return rx.take();
}

Json sync_recv_event(tcp::socket& s, const std::string& event) {
    for (;;) {
        Json m = sync_recv_frame(s);
        if (m.value("event", "") == event) return m;
    }
}

struct SlaveStats {
    std::vector<std::int64_t> latency_ns;
    std::atomic<std::uint64_t> received{0};
    std::int64_t last_ns = 0;
};

// Reads whatever has arrived in one call and picks the frames out of it, taking only the send
// time from each payload: the generator must cost far less than the hub it measures.
asio::awaitable<void> slave_reader(tcp::socket& sock, SlaveStats& st) {
    static constexpr std::string_view KEY = "\"bench_t_ns\":";
    std::vector<char> buf(256 * 1024);
    std::size_t have = 0;
    try {
        for (;;) {
            have += co_await sock.async_read_some(asio::buffer(buf.data() + have, buf.size() - have), asio::use_awaitable);
            std::size_t pos = 0;
            while (have - pos >= FRAME_HEADER_BYTES) {
                const auto* h = reinterpret_cast<const unsigned char*>(buf.data() + pos);
                const std::size_t n = (std::size_t{h[0]} << 24) | (std::size_t{h[1]} << 16) | (std::size_t{h[2]} << 8) | h[3];
                if (n + FRAME_HEADER_BYTES > buf.size()) buf.resize(n + FRAME_HEADER_BYTES);
                if (have - pos < FRAME_HEADER_BYTES + n) break;
                const std::string_view payload(buf.data() + pos + FRAME_HEADER_BYTES, n);
                pos += FRAME_HEADER_BYTES + n;
                const auto k = payload.find(KEY);
                if (k == std::string_view::npos) continue;  // a control message
                const std::int64_t t = now_ns();
                st.latency_ns.push_back(t - std::strtoll(payload.data() + k + KEY.size(), nullptr, 10));
                st.last_ns = t;
                st.received.fetch_add(1, std::memory_order_relaxed);
            }
            std::memmove(buf.data(), buf.data() + pos, have - pos);
            have -= pos;
        }
    } catch (const std::exception&) {
        // The run is over: the socket was closed.
    }
}

struct Result {
    std::string engine;
    int slaves = 0;
    std::string mode;
    double sent_per_s = 0;
    double delivered_per_s = 0;
    double p50_us = 0, p99_us = 0, max_us = 0;
    std::uint64_t lost = 0;
    double peak_mib = 0;
};

Result run_one(const std::string& hub_exe, const std::string& engine, int n_slaves, double rate, double seconds) {
    const int port = [] {
        auto l = Listener::listen("127.0.0.1", 0);
        return l->local_port();
    }();
    HubProcess hub(hub_exe, engine, port, n_slaves + 10);
    asio::io_context io;
    const tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port));

    std::vector<std::unique_ptr<tcp::socket>> slaves;
    std::vector<std::unique_ptr<SlaveStats>> stats;
    for (int i = 0; i < n_slaves; ++i) {
        auto s = std::make_unique<tcp::socket>(io);
        s->connect(ep);
        s->set_option(tcp::no_delay(true));
        const std::string hello = encode_frame(envelope("HELLO", Json::object({{"role", "SLAVE"}}), false));
        asio::write(*s, asio::buffer(hello));
        sync_recv_event(*s, "HELLO_ACK");
        slaves.push_back(std::move(s));
        stats.push_back(std::make_unique<SlaveStats>());
        stats.back()->latency_ns.reserve(static_cast<std::size_t>(rate > 0 ? rate * seconds + 16 : 1 << 16));
    }
    auto master = Socket::connect("127.0.0.1", port, 5.0);
    master->set_timeout(30.0);
    send_frame(*master, envelope("HELLO", Json::object({{"role", "MASTER"},
                                                        {"account", Json::object({{"login", 501}, {"server", "Bench"}})}})));
    for (;;) {
        if (recv_frame(*master).value("event", "") == "HELLO_ACK") break;
    }

    for (int i = 0; i < n_slaves; ++i) asio::co_spawn(io, slave_reader(*slaves[i], *stats[i]), asio::detached);
    std::thread receiver([&] { io.run(); });

    // The master, on this thread: one OPEN per tick, or back to back.
    const auto start = Clock::now();
    const auto end = start + std::chrono::duration<double>(seconds);
    std::uint64_t sent = 0;
    Json payload = Json::object({{"master_ticket", 0}, {"symbol", "EURUSD"}, {"type", "BUY"}, {"volume", 0.1},
                                 {"price_open", 1.1}, {"sl", 0.0}, {"tp", 0.0}, {"magic", 0}, {"comment", ""},
                                 {"bench_t_ns", 0}});
    for (;;) {
        auto due = start;
        if (rate > 0) {
            due = start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(sent / rate));
            if (due >= end) break;
            std::this_thread::sleep_until(due);
        } else if (Clock::now() >= end) {
            break;
        }
        payload["master_ticket"] = static_cast<std::int64_t>(sent + 1);
        payload["bench_t_ns"] = now_ns();
        send_frame(*master, envelope("OPEN", payload));
        ++sent;
    }
    const double send_s = std::chrono::duration<double>(Clock::now() - start).count();

    // Wait for the backlog to drain: until everything has arrived, or nothing more has for 3 s.
    const std::uint64_t expected = sent * static_cast<std::uint64_t>(n_slaves);
    auto delivered = [&] {
        std::uint64_t total = 0;
        for (auto& st : stats) total += st->received.load(std::memory_order_relaxed);
        return total;
    };
    std::uint64_t seen = delivered();
    auto last_progress = Clock::now();
    while (seen < expected && Clock::now() - last_progress < std::chrono::seconds(3)) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        const std::uint64_t now_seen = delivered();
        if (now_seen != seen) last_progress = Clock::now();
        seen = now_seen;
    }

    Result r;
    r.engine = engine;
    r.slaves = n_slaves;
    r.mode = rate > 0 ? std::to_string(static_cast<int>(rate)) + "/s" : "max";
    r.peak_mib = hub.peak_rss_mib();
    asio::post(io, [&] {
        for (auto& s : slaves) {
            asio::error_code ignored;
            s->shutdown(tcp::socket::shutdown_both, ignored);
            s->close(ignored);
        }
    });
    receiver.join();
    master->close();

    std::vector<std::int64_t> all;
    std::int64_t last = 0;
    for (auto& st : stats) {
        all.insert(all.end(), st->latency_ns.begin(), st->latency_ns.end());
        last = std::max(last, st->last_ns);
    }
    const std::uint64_t got = all.size();
    const double span_s = last > 0 ? static_cast<double>(last - std::chrono::duration_cast<std::chrono::nanoseconds>(
                                                                   start.time_since_epoch()).count()) / 1e9
                                   : send_s;
    r.sent_per_s = static_cast<double>(sent) / send_s;
    r.delivered_per_s = static_cast<double>(got) / std::max(span_s, 1e-9);
    r.lost = expected - std::min(expected, got);
    if (!all.empty()) {
        std::sort(all.begin(), all.end());
        auto pct = [&](double q) {
            return static_cast<double>(all[std::min(all.size() - 1, static_cast<std::size_t>(q * static_cast<double>(all.size())))]) / 1e3;
        };
        r.p50_us = pct(0.50);
        r.p99_us = pct(0.99);
        r.max_us = static_cast<double>(all.back()) / 1e3;
    }
    return r;
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> engines{"threaded"};
    std::vector<int> slave_counts{1, 10, 100, 200};
    double rate = 1000.0;
    double seconds = 3.0;
    std::filesystem::path hub_exe = std::filesystem::path(argv[0]).parent_path() / "kestrune-hub";
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string opt = argv[i], val = argv[i + 1];
        if (opt == "--engines") {
            engines = split(val, ',');
        } else if (opt == "--slaves") {
            slave_counts.clear();
            for (const auto& s : split(val, ',')) slave_counts.push_back(std::stoi(s));
        } else if (opt == "--rate") {
            rate = std::stod(val);
        } else if (opt == "--seconds") {
            seconds = std::stod(val);
        } else if (opt == "--hub") {
            hub_exe = val;
        } else {
            std::cerr << "unknown option " << opt << "\n";
            return 2;
        }
    }
    ::signal(SIGPIPE, SIG_IGN);

    std::vector<Result> results;
    for (int n : slave_counts) {
        for (double r : {rate, 0.0}) {
            for (const auto& engine : engines) {
                try {
                    results.push_back(run_one(hub_exe.string(), engine, n, r, seconds));
                } catch (const std::exception& e) {
                    std::cerr << engine << " slaves=" << n << ": " << e.what() << "\n";
                    continue;
                }
                const Result& x = results.back();
                std::fprintf(stderr, "  %s slaves=%d %s: %.0f delivered/s\n", x.engine.c_str(), x.slaves, x.mode.c_str(),
                             x.delivered_per_s);
            }
        }
    }

    std::printf("| engine | slaves | send rate | sent/s | delivered/s | vs %s | p50 us | p99 us | max us | lost | hub peak MiB |\n",
                engines.front().c_str());
    std::printf("|---|---:|---|---:|---:|---:|---:|---:|---:|---:|---:|\n");
    for (const auto& x : results) {
        double base = 0;
        for (const auto& b : results) {
            if (b.engine == engines.front() && b.slaves == x.slaves && b.mode == x.mode) base = b.delivered_per_s;
        }
        std::printf("| %s | %d | %s | %.0f | %.0f | %.2f | %.0f | %.0f | %.0f | %llu | %.1f |\n", x.engine.c_str(), x.slaves,
                    x.mode.c_str(), x.sent_per_s, x.delivered_per_s, base > 0 ? x.delivered_per_s / base : 0.0, x.p50_us,
                    x.p99_us, x.max_us, static_cast<unsigned long long>(x.lost), x.peak_mib);
    }
    return 0;
}
