// bench-relay: a load generator for the relays. For each relay and each number of slaves it
// starts the relay as a process on loopback, registers one master and N slaves, has the master
// send trading events at a fixed rate and then as fast as the relay delivers them, and reports
// the deliveries per second, the delivery latency (p50, p99, max), the relay's peak memory and
// its memory per idle connection. The first relay named is the baseline of the ratio columns.
//
//   bench-relay [--engines redis,threaded,async] [--slaves 1,10,100,200] [--rate 1000]
//               [--seconds 3] [--window 100] [--burst 10000] [--hub PATH] [--redis PATH]
//
// --burst N adds a run per slave count in which the master writes N events back to back; its
// "last ms" column is the time from the first send to the last delivery (--burst 0: none).
// A ratio whose baseline did not run (or measured nothing) is printed as "n/a", never as a
// number. "lost" counts (slave, event) pairs that never arrived, "dup" repeated deliveries.
//
// Relays: "threaded" and "async" are kestrune-hub with that engine; "redis" is redis-server with
// pub/sub (slaves SUBSCRIBE to one channel, the master PUBLISHes the same JSON text that it
// frames for a hub), the well-known relay that the hubs are measured against. "async+tls" is the
// event-loop hub with TLS on every connection (a certificate made with the `openssl` tool in a
// temporary folder); compare it with "async" in the same run: --engines async,async+tls. The
// event-loop hubs run without their per-connection limits, which a master at full speed
// exceeds. "setup ms" is the time from the first slave's dial to the last slave's HELLO_ACK
// (connect, TLS handshake, registration, one slave after another).
//
// Slaves register without a protocol version (the older protocol), so that every engine relays
// the master's events to them without a subscription.
//
// "cluster" is three event-loop hubs joined through a nats-server of their own: the master on
// hub A, the slaves alternately on hubs B and C (protocol 2, subscribed to the master), all
// processes on this machine. A line compares each cluster row with the "async" row of the same
// slaves and mode: --engines async,cluster. Its peak memory is the largest hub's.
//
// In max mode the master keeps at most --window events ahead of the slowest slave, so that every
// relay is measured at the pace it can deliver to all its slaves, not at the pace at which it
// can buffer: the event-loop hub closes a slave whose queue is full, Redis buffers up to its
// pub/sub output limit, the threaded hub holds up the master.
#include "core/errors.h"
#include "core/json.h"
#include "core/utils.h"
#include "transport/frame.h"
#include "transport/frame_async.h"
#include "transport/frame_blocking.h"
#include "transport/socket.h"
#include "transport/tls.h"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/post.hpp>
#include <asio/ssl.hpp>
#include <asio/use_awaitable.hpp>

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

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
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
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

// The certificate and key of the "async+tls" hub, made once per run with the `openssl` tool.
struct BenchCert {
    std::filesystem::path dir;
    std::string cert, key;
};

const BenchCert& bench_cert() {
    static const BenchCert c = [] {
        BenchCert b;
        b.dir = std::filesystem::temp_directory_path() / ("kestrune-bench-tls-" + std::to_string(::getpid()));
        std::filesystem::create_directories(b.dir);
        b.cert = (b.dir / "hub.pem").string();
        b.key = (b.dir / "hub.key").string();
        const std::string cmd = "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -sha256 -days 1 -nodes"
                                " -keyout '" + b.key + "' -out '" + b.cert + "' -subj /CN=localhost"
                                " -addext subjectAltName=IP:127.0.0.1 >/dev/null 2>&1";
        if (std::system(cmd.c_str()) != 0) throw RuntimeError("openssl req failed: no certificate for async+tls");
        return b;
    }();
    return c;
}

// A relay process on 127.0.0.1: kestrune-hub with an engine, or redis-server.
class RelayProcess {
public:
    RelayProcess(const std::string& engine, const std::string& hub_exe, const std::string& redis_exe, int port,
                 int max_clients, const std::vector<std::string>& extra = {})
        : port_(port) {
        std::vector<std::string> args;
        if (engine == "redis") {
            args = {redis_exe, "--port", std::to_string(port), "--bind", "127.0.0.1", "--save", "", "--appendonly", "no",
                    "--maxclients", std::to_string(max_clients + 32)};
        } else {
            const bool tls = engine == "async+tls";
            args = {hub_exe, "--engine", tls ? "async" : engine, "--host", "127.0.0.1", "--port", std::to_string(port),
                    "--max-clients", std::to_string(max_clients)};
            if (engine != "threaded") {
                for (const char* limit : {"--max-msgs-per-s", "--max-bytes-per-s"}) {
                    args.push_back(limit);
                    args.push_back("0");
                }
            }
            if (tls) {
                args.insert(args.end(), {"--tls-cert", bench_cert().cert, "--tls-key", bench_cert().key});
            }
            args.insert(args.end(), extra.begin(), extra.end());
        }
        int out[2];
        if (::pipe(out) != 0) throw RuntimeError("pipe failed");
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_adddup2(&fa, out[1], 1);
        posix_spawn_file_actions_addclose(&fa, out[0]);
        // The hub's log (one line per received message) goes nowhere, as Redis logs nothing per
        // message; formatting the lines is still part of the hub's cost.
        posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        if (posix_spawnp(&pid_, args[0].c_str(), &fa, nullptr, argv.data(), environ) != 0) {
            throw RuntimeError("cannot start " + args[0]);
        }
        posix_spawn_file_actions_destroy(&fa);
        ::close(out[1]);
        out_ = out[0];
        if (engine == "redis") {
            wait_for_redis();
        } else {
            const std::string line = read_line(10000);
            if (line.rfind("listening", 0) != 0) throw RuntimeError("hub did not start: " + line);
        }
    }
    ~RelayProcess() {
        ::kill(pid_, SIGTERM);
        int status = 0;
        ::waitpid(pid_, &status, 0);
        ::close(out_);
    }

    // Peak resident memory so far (VmHWM), in MiB.
    double peak_rss_mib() const { return status_kib("VmHWM:") / 1024.0; }
    // Resident memory now (VmRSS), in KiB.
    double rss_kib() const { return status_kib("VmRSS:"); }
    int port() const { return port_; }

private:
    double status_kib(const std::string& key) const {
        std::ifstream in("/proc/" + std::to_string(pid_) + "/status");
        for (std::string line; std::getline(in, line);) {
            if (line.rfind(key, 0) == 0) return std::stod(line.substr(key.size()));
        }
        return 0.0;
    }

    // Redis says nothing on a pipe that tells it is ready: ask it until it answers.
    void wait_for_redis() {
        const auto deadline = Clock::now() + std::chrono::seconds(10);
        while (Clock::now() < deadline) {
            drain_output();
            try {
                auto s = Socket::connect("127.0.0.1", port_, 1.0);
                s->set_timeout(2.0);
                const std::string ping = "*1\r\n$4\r\nPING\r\n";
                s->send_all(ping.data(), ping.size());
                char buf[16];
                const std::size_t n = s->recv_some(buf, sizeof buf);
                if (std::string_view(buf, n).rfind("+PONG", 0) == 0) return;
            } catch (const std::exception&) {
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        throw RuntimeError("redis-server did not start");
    }

    // Keeps the pipe from filling while Redis writes its start-up banner.
    void drain_output() {
        pollfd p{out_, POLLIN, 0};
        char buf[4096];
        while (::poll(&p, 1, 0) > 0 && ::read(out_, buf, sizeof buf) > 0) {
        }
    }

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

template <typename Stream>
Json sync_recv_frame(Stream& s) {
    FrameDecoder rx;
    while (!rx.ready()) {
        const std::size_t n = s.read_some(asio::buffer(rx.prepare(), rx.wanted()));
        rx.commit(n);
    }
    return rx.take();
}

template <typename Stream>
Json sync_recv_event(Stream& s, const std::string& event) {
    for (;;) {
        Json m = sync_recv_frame(s);
        if (m.value("event", "") == event) return m;
    }
}

struct SlaveStats {
    std::vector<std::int64_t> latency_ns;
    std::atomic<std::uint64_t> received{0};
    std::int64_t last_ns = 0;
    // Which events (by ticket, from 1) this slave received, and how many arrived again: a
    // loss is counted per slave and per event, so a duplicate at one slave never hides a loss
    // at another.
    std::vector<std::uint8_t> got_ticket;
    std::uint64_t duplicates = 0;

    void note_ticket(std::uint64_t ticket) {
        if (ticket >= got_ticket.size()) got_ticket.resize(std::max<std::size_t>(ticket + 1, got_ticket.size() * 2));
        if (got_ticket[ticket]) {
            ++duplicates;
        } else {
            got_ticket[ticket] = 1;
        }
    }
    // Events 1..sent that never arrived here.
    std::uint64_t missing(std::uint64_t sent) const {
        std::uint64_t have = 0;
        for (std::uint64_t t = 1; t <= sent && t < got_ticket.size(); ++t) have += got_ticket[t];
        return sent - have;
    }
};

// The pub/sub channel of the Redis runs.
constexpr std::string_view CHANNEL = "kestrune";

std::string resp_command(const std::vector<std::string_view>& parts) {
    std::string out = "*" + std::to_string(parts.size()) + "\r\n";
    for (auto p : parts) {
        out += "$" + std::to_string(p.size()) + "\r\n";
        out.append(p);
        out += "\r\n";
    }
    return out;
}

// One whole message at the start of `in`: its size, and its payload (the JSON text). 0 when more
// bytes are needed. Hub frames, or Redis replies: "*3 message channel payload" arrays and the
// other replies (subscribe confirmations), which count as messages without a payload.
std::size_t next_message(std::string_view in, bool redis, std::string_view& payload) {
    payload = {};
    if (!redis) {
        if (in.size() < FRAME_HEADER_BYTES) return 0;
        const auto* h = reinterpret_cast<const unsigned char*>(in.data());
        const std::size_t n = (std::size_t{h[0]} << 24) | (std::size_t{h[1]} << 16) | (std::size_t{h[2]} << 8) | h[3];
        if (in.size() < FRAME_HEADER_BYTES + n) return 0;
        payload = in.substr(FRAME_HEADER_BYTES, n);
        return FRAME_HEADER_BYTES + n;
    }
    // Redis: one array of bulk strings; the last one is the payload.
    auto line_end = [&](std::size_t from) { return in.find("\r\n", from); };
    std::size_t eol = line_end(0);
    if (eol == std::string_view::npos) return 0;
    if (in[0] != '*') return eol + 2;  // a simple reply
    const long items = std::strtol(in.data() + 1, nullptr, 10);
    std::size_t pos = eol + 2;
    for (long i = 0; i < items; ++i) {
        eol = line_end(pos);
        if (eol == std::string_view::npos) return 0;
        if (in[pos] == ':') {  // an integer item
            pos = eol + 2;
            continue;
        }
        const std::size_t len = std::strtoul(in.data() + pos + 1, nullptr, 10);
        const std::size_t data = eol + 2;
        if (in.size() < data + len + 2) return 0;
        if (i == items - 1) payload = in.substr(data, len);
        pos = data + len + 2;
    }
    return pos;
}

// Picks the messages out of what has arrived, taking only the send time from each payload: the
// generator must cost far less than the relay it measures. Leaves a partial message in `buf`.
void take_messages(std::vector<char>& buf, std::size_t& have, SlaveStats& st, bool redis) {
    static constexpr std::string_view KEY = "\"bench_t_ns\":";
    static constexpr std::string_view TICKET = "\"master_ticket\":";
    std::size_t pos = 0;
    for (;;) {
        std::string_view payload;
        const std::size_t used = next_message(std::string_view(buf.data() + pos, have - pos), redis, payload);
        if (used == 0) break;
        pos += used;
        // The send time is the payload's last member: looked for from the end. (A search from
        // the front stops at every '"' of the text, which cost more than the relay's work.)
        const auto k = payload.rfind(KEY);
        if (k == std::string_view::npos) continue;  // a control message
        const std::int64_t t = now_ns();
        st.latency_ns.push_back(t - std::strtoll(payload.data() + k + KEY.size(), nullptr, 10));
        st.last_ns = t;
        const void* tk = ::memmem(payload.data(), k, TICKET.data(), TICKET.size());
        if (tk != nullptr)
            st.note_ticket(std::strtoull(static_cast<const char*>(tk) + TICKET.size(), nullptr, 10));
        st.received.fetch_add(1, std::memory_order_relaxed);
    }
    std::memmove(buf.data(), buf.data() + pos, have - pos);
    have -= pos;
}

// Reads whatever has arrived in one call and picks the messages out of it.
asio::awaitable<void> slave_reader(tcp::socket& sock, SlaveStats& st, bool redis) {
    std::vector<char> buf(256 * 1024);
    std::size_t have = 0;
    try {
        for (;;) {
            if (have == buf.size()) buf.resize(buf.size() * 2);
            have += co_await sock.async_read_some(asio::buffer(buf.data() + have, buf.size() - have), asio::use_awaitable);
            take_messages(buf, have, st, redis);
        }
    } catch (const std::exception&) {
        // The run is over: the socket was closed.
    }
}

// A slave's TLS connection: OpenSSL on the socket itself, read the way the hub reads its peers
// (what has arrived is decrypted at once, and only the wait for more goes through the loop), so
// that the generator's side of TLS costs no more than the relay's. Blocking until read_all().
class TlsSlave {
  public:
    TlsSlave(asio::io_context& io, SSL_CTX* ctx) : sock_(io), ssl_(SSL_new(ctx)) {}
    ~TlsSlave() { SSL_free(ssl_); }
    TlsSlave(const TlsSlave&) = delete;
    TlsSlave& operator=(const TlsSlave&) = delete;

    void connect(const tcp::endpoint& ep) {
        sock_.connect(ep);
        sock_.set_option(tcp::no_delay(true));
        if (ssl_ == nullptr || !attach_tls_socket(ssl_, static_cast<int>(sock_.native_handle())))
            throw RuntimeError("tls: " + openssl_error_text("no TLS connection"));
        X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl_), ep.address().to_string().c_str());
        SSL_set_read_ahead(ssl_, 1);
        ERR_clear_error();
        if (SSL_connect(ssl_) != 1) throw RuntimeError("tls handshake failed: " + openssl_error_text("closed"));
    }

    // A blocking stream for the registration.
    template <typename ConstBuffers>
    std::size_t write_some(const ConstBuffers& bufs) {
        const asio::const_buffer b = *asio::buffer_sequence_begin(bufs);
        return check(SSL_write(ssl_, b.data(), static_cast<int>(b.size())));
    }
    template <typename ConstBuffers>
    std::size_t write_some(const ConstBuffers& bufs, asio::error_code& ec) {
        try {
            ec = {};
            return write_some(bufs);
        } catch (const std::exception&) {
            ec = asio::error::connection_reset;
            return 0;
        }
    }
    template <typename MutableBuffers>
    std::size_t read_some(const MutableBuffers& bufs) {
        const asio::mutable_buffer b = *asio::buffer_sequence_begin(bufs);
        return check(SSL_read(ssl_, b.data(), static_cast<int>(b.size())));
    }

    // Reads until the socket is closed.
    asio::awaitable<void> read_all(SlaveStats& st) {
        std::vector<char> buf(256 * 1024);
        std::size_t have = 0;
        try {
            sock_.non_blocking(true);
            for (;;) {
                if (have == buf.size()) {
                    take_messages(buf, have, st, false);
                    if (have == buf.size()) buf.resize(buf.size() * 2);
                }
                ERR_clear_error();
                const int rc = SSL_read(ssl_, buf.data() + have, static_cast<int>(buf.size() - have));
                if (rc > 0) {
                    // Records are gathered until OpenSSL has nothing more, then read as one.
                    have += static_cast<std::size_t>(rc);
                    continue;
                }
                if (SSL_get_error(ssl_, rc) != SSL_ERROR_WANT_READ) co_return;
                take_messages(buf, have, st, false);
                co_await sock_.async_wait(tcp::socket::wait_read, asio::use_awaitable);
            }
        } catch (const std::exception&) {
            // The run is over: the socket was closed.
        }
    }

    void close() {
        asio::error_code ignored;
        sock_.shutdown(tcp::socket::shutdown_both, ignored);
        sock_.close(ignored);
    }

  private:
    std::size_t check(int rc) {
        if (rc <= 0) throw RuntimeError("tls: " + openssl_error_text("connection closed"));
        return static_cast<std::size_t>(rc);
    }

    tcp::socket sock_;
    SSL* ssl_;
};

struct Result {
    std::string engine;
    int slaves = 0;
    std::string mode;
    double sent_per_s = 0;
    double delivered_per_s = 0;
    double p50_us = 0, p99_us = 0, max_us = 0;
    std::uint64_t lost = 0;        // (slave, event) pairs that never arrived
    std::uint64_t duplicates = 0;  // deliveries of an event that the slave already had
    double last_delivery_ms = 0;   // burst mode: from the first send to the last delivery
    double peak_mib = 0;
    double idle_kib_per_conn = 0;
    double setup_ms = 0;  // dial, handshake and registration of every slave
};

// A nats-server on a port it chooses, for the cluster row: hub A carries the master, hubs B and
// C the slaves, joined through it.
class NatsProcess {
  public:
    NatsProcess() {
        std::string exe = "/usr/sbin/nats-server";
        if (!std::filesystem::exists(exe)) exe = "nats-server";
        std::vector<std::string> args{exe, "-a", "127.0.0.1", "-p", "-1"};
        int err[2];
        if (::pipe(err) != 0) throw RuntimeError("pipe failed");
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_adddup2(&fa, err[1], 2);
        posix_spawn_file_actions_addclose(&fa, err[0]);
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        if (posix_spawnp(&pid_, args[0].c_str(), &fa, nullptr, argv.data(), environ) != 0)
            throw RuntimeError("cannot start nats-server");
        posix_spawn_file_actions_destroy(&fa);
        ::close(err[1]);
        FILE* in = ::fdopen(err[0], "r");
        const std::string mark = "Listening for client connections on 127.0.0.1:";
        char line[1024];
        while (port_ == 0 && std::fgets(line, sizeof line, in) != nullptr) {
            const std::string l = line;
            if (const auto at = l.find(mark); at != std::string::npos) port_ = std::stoi(l.substr(at + mark.size()));
        }
        // The rest of its log is read and dropped, so that it never blocks on a full pipe.
        drain_ = std::thread([in] {
            char buf[4096];
            while (std::fgets(buf, sizeof buf, in) != nullptr) {
            }
            std::fclose(in);
        });
        if (port_ == 0) throw RuntimeError("nats-server did not start");
    }
    ~NatsProcess() {
        ::kill(pid_, SIGTERM);
        ::waitpid(pid_, nullptr, 0);
        drain_.join();
    }
    std::string url() const { return "nats://127.0.0.1:" + std::to_string(port_); }

  private:
    pid_t pid_ = -1;
    int port_ = 0;
    std::thread drain_;
};

constexpr const char* BENCH_MASTER_ID = "501@Bench";

// A slave of another hub than the master's: protocol 2, subscribed to the bench master once
// its hub has heard of it.
template <typename Stream>
void join_cluster_slave(Stream& s) {
    const std::string hello = encode_frame(envelope("HELLO", Json::object({{"role", "SLAVE"}})));
    asio::write(s, asio::buffer(hello));
    sync_recv_event(s, "HELLO_ACK");
    for (int i = 0; i < 200; ++i) {
        const std::string sub = encode_frame(envelope("SUBSCRIBE", Json::object({{"master_id", BENCH_MASTER_ID}})));
        asio::write(s, asio::buffer(sub));
        if (sync_recv_event(s, "SUBSCRIBE_ACK")["payload"].value("ok", false)) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    throw RuntimeError("the slave's hub never heard of the master");
}

// Registers one slave: "HELLO" without a version for a hub, "SUBSCRIBE" for Redis.
template <typename Stream>
void join_as_slave(Stream& s, bool redis) {
    std::string_view payload;
    if (redis) {
        asio::write(s, asio::buffer(resp_command({"SUBSCRIBE", CHANNEL})));
        std::string in;
        char buf[256];
        while (next_message(in, true, payload) == 0) in.append(buf, s.read_some(asio::buffer(buf)));
        return;
    }
    const std::string hello = encode_frame(envelope("HELLO", Json::object({{"role", "SLAVE"}}), false));
    asio::write(s, asio::buffer(hello));
    sync_recv_event(s, "HELLO_ACK");
}

// rate > 0: that many events per second for `seconds`; rate 0: as fast as the slowest slave
// takes them (within `window`); burst > 0: that many events written back to back in a few large
// writes, as a close-all on a large book does.
// snapshot_positions > 0 (hubs only): beside the events, the master sends a "SNAPSHOT" of that
// many positions once a second, as a master with a large book does toward a hub with resync.
Result run_one(const std::string& hub_exe, const std::string& redis_exe, const std::string& engine, int n_slaves,
               double rate, double seconds, int window, int burst = 0, int snapshot_positions = 0) {
    const bool redis = engine == "redis";
    const bool tls = engine == "async+tls";
    const bool cluster = engine == "cluster";
    const auto free_port = [] {
        auto l = Listener::listen("127.0.0.1", 0);
        return l->local_port();
    };
    const int port = free_port();
    std::unique_ptr<NatsProcess> nats;
    std::vector<std::string> cluster_args;
    if (cluster) {
        nats = std::make_unique<NatsProcess>();
        cluster_args = {"--cluster", nats->url(), "--cluster-name", "bench"};
    }
    RelayProcess relay(cluster ? "async" : engine, hub_exe, redis_exe, port, n_slaves + 10, cluster_args);
    // The cluster row: the master on `relay` (hub A), the slaves alternately on hubs B and C.
    std::vector<std::unique_ptr<RelayProcess>> slave_hubs;
    if (cluster) {
        for (int i = 0; i < 2; ++i)
            slave_hubs.push_back(
                std::make_unique<RelayProcess>("async", hub_exe, redis_exe, free_port(), n_slaves + 10, cluster_args));
    }
    asio::io_context io;
    const tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port));
    const auto slave_ep = [&](int i) {
        if (!cluster) return ep;
        return tcp::endpoint(asio::ip::make_address("127.0.0.1"),
                             static_cast<unsigned short>(slave_hubs[static_cast<std::size_t>(i) % 2]->port()));
    };

    // The master first, so that the slaves' memory is what the relay adds for them alone.
    auto master = Socket::connect("127.0.0.1", port, 5.0);
    master->set_timeout(30.0);
    if (tls) master->start_tls(TlsClientConfig{bench_cert().cert, ""}, "127.0.0.1", 5.0);
    if (!redis) {
        send_frame(*master, envelope("HELLO", Json::object({{"role", "MASTER"},
                                                            {"account", Json::object({{"login", 501}, {"server", "Bench"}})}})));
        for (;;) {
            if (recv_frame(*master).value("event", "") == "HELLO_ACK") break;
        }
    }
    // Whatever comes back to the master (Redis's answer to each PUBLISH, heartbeats) is read and
    // dropped, so that the relay never has to hold it.
    std::thread master_drain([&] {
        char buf[64 * 1024];
        try {
            while (master->recv_some(buf, sizeof buf) > 0) {
            }
        } catch (const std::exception&) {
        }
    });

    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    const auto slave_relay_kib = [&] {
        if (!cluster) return relay.rss_kib();
        return slave_hubs[0]->rss_kib() + slave_hubs[1]->rss_kib();
    };
    const double rss_before = slave_relay_kib();
    std::vector<std::unique_ptr<tcp::socket>> slaves;
    std::vector<std::unique_ptr<TlsSlave>> tls_slaves;
    asio::ssl::context tls_ctx(asio::ssl::context::tls_client);
    if (tls) {
        tls_ctx.load_verify_file(bench_cert().cert);
        tls_ctx.set_verify_mode(asio::ssl::verify_peer);
    }
    std::vector<std::unique_ptr<SlaveStats>> stats;
    const auto setup_start = Clock::now();
    for (int i = 0; i < n_slaves; ++i) {
        if (tls) {
            auto s = std::make_unique<TlsSlave>(io, tls_ctx.native_handle());
            s->connect(ep);
            join_as_slave(*s, redis);
            tls_slaves.push_back(std::move(s));
        } else {
            auto s = std::make_unique<tcp::socket>(io);
            s->connect(slave_ep(i));
            s->set_option(tcp::no_delay(true));
            if (cluster) {
                join_cluster_slave(*s);
            } else {
                join_as_slave(*s, redis);
            }
            slaves.push_back(std::move(s));
        }
        stats.push_back(std::make_unique<SlaveStats>());
        stats.back()->latency_ns.reserve(static_cast<std::size_t>(rate > 0 ? rate * seconds + 16 : 1 << 16));
    }
    const double setup_ms = std::chrono::duration<double, std::milli>(Clock::now() - setup_start).count();
    // In a cluster the hubs of the slaves subscribe to the master's subject on their own threads.
    std::this_thread::sleep_for(std::chrono::milliseconds(cluster ? 500 : 100));
    const double rss_idle = slave_relay_kib();

    for (int i = 0; i < n_slaves; ++i) {
        if (tls) {
            asio::co_spawn(io, tls_slaves[i]->read_all(*stats[i]), asio::detached);
        } else {
            asio::co_spawn(io, slave_reader(*slaves[i], *stats[i], redis), asio::detached);
        }
    }
    std::thread receiver([&] { io.run(); });

    auto delivered = [&] {
        std::uint64_t total = 0;
        for (auto& st : stats) total += st->received.load(std::memory_order_relaxed);
        return total;
    };
    auto slowest = [&] {
        std::uint64_t low = UINT64_MAX;
        for (auto& st : stats) low = std::min<std::uint64_t>(low, st->received.load(std::memory_order_relaxed));
        return low;
    };

    // The master, on this thread: one OPEN per tick, or back to back within the window.
    const auto start = Clock::now();
    const auto end = start + std::chrono::duration<double>(seconds);
    std::uint64_t sent = 0;
    std::uint64_t slowest_seen = 0;
    Json payload = Json::object({{"master_ticket", 0}, {"symbol", "EURUSD"}, {"type", "BUY"}, {"volume", 0.1},
                                 {"price_open", 1.1}, {"sl", 0.0}, {"tp", 0.0}, {"magic", 0}, {"comment", ""},
                                 {"bench_t_ns", 0}});
    auto encoded = [&](const Json& event) {
        return redis ? resp_command({"PUBLISH", CHANNEL, json_dump(event)}) : encode_frame(event);
    };
    std::string snapshot_bytes;
    auto next_snapshot = start;
    if (snapshot_positions > 0 && !redis) {
        Json positions = Json::array();
        for (int i = 0; i < snapshot_positions; ++i)
            positions.push_back(Json::object({{"master_ticket", 1000000 + i}, {"symbol", "EURUSD"}, {"type", "BUY"},
                                              {"volume", 0.1}, {"price_open", 1.1}, {"sl", 1.05}, {"tp", 1.2},
                                              {"time", 1700000000}}));
        snapshot_bytes = encode_frame(envelope("SNAPSHOT", Json::object({{"seq", 1}, {"positions", positions}})));
    }
    if (burst > 0) {
        // Written in large pieces of about 256 KiB each.
        std::string pending;
        for (int i = 0; i < burst; ++i) {
            payload["master_ticket"] = static_cast<std::int64_t>(sent + 1);
            payload["bench_t_ns"] = now_ns();
            pending += encoded(envelope("OPEN", payload));
            ++sent;
            if (pending.size() >= 256 * 1024 || i + 1 == burst) {
                master->send_all(pending.data(), pending.size());
                pending.clear();
            }
        }
    }
    for (; burst == 0;) {
        if (rate > 0) {
            const auto due = start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(sent / rate));
            if (due >= end) break;
            std::this_thread::sleep_until(due);
        } else {
            if (Clock::now() >= end) break;
            if (window > 0 && sent - slowest_seen >= static_cast<std::uint64_t>(window)) {
                slowest_seen = slowest();
                if (sent - slowest_seen >= static_cast<std::uint64_t>(window)) {
                    // Waits without spinning: on a machine of few cores a spinning master takes
                    // the time of the relay it measures.
                    std::this_thread::sleep_for(std::chrono::microseconds(50));
                    continue;
                }
            }
        }
        if (!snapshot_bytes.empty() && Clock::now() >= next_snapshot) {
            master->send_all(snapshot_bytes.data(), snapshot_bytes.size());
            next_snapshot += std::chrono::seconds(1);
        }
        payload["master_ticket"] = static_cast<std::int64_t>(sent + 1);
        payload["bench_t_ns"] = now_ns();
        const std::string bytes = encoded(envelope("OPEN", payload));
        master->send_all(bytes.data(), bytes.size());
        ++sent;
    }
    const double send_s = std::chrono::duration<double>(Clock::now() - start).count();

    // Wait for the backlog to drain: until everything has arrived, or nothing more has for 3 s.
    const std::uint64_t expected = sent * static_cast<std::uint64_t>(n_slaves);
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
    r.mode = burst > 0 ? "burst " + std::to_string(burst) : rate > 0 ? std::to_string(static_cast<int>(rate)) + "/s" : "max";
    if (!snapshot_bytes.empty()) r.mode += " + snapshot " + std::to_string(snapshot_positions) + "/s";
    r.peak_mib = relay.peak_rss_mib();
    for (const auto& h : slave_hubs) r.peak_mib = std::max(r.peak_mib, h->peak_rss_mib());
    r.idle_kib_per_conn = n_slaves > 0 ? (rss_idle - rss_before) / n_slaves : 0.0;
    r.setup_ms = setup_ms;
    asio::post(io, [&] {
        for (auto& s : slaves) {
            asio::error_code ignored;
            s->shutdown(tcp::socket::shutdown_both, ignored);
            s->close(ignored);
        }
        for (auto& s : tls_slaves) s->close();
    });
    receiver.join();
    master->close();
    master_drain.join();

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
    for (auto& st : stats) {
        r.lost += st->missing(sent);
        r.duplicates += st->duplicates;
    }
    if (burst > 0) r.last_delivery_ms = span_s * 1e3;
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
    std::vector<std::string> engines{"redis", "threaded", "async"};
    std::vector<int> slave_counts{1, 10, 100, 200};
    double rate = 1000.0;
    double seconds = 3.0;
    int window = 100;
    int burst = 10000;
    int snapshot = 1000;  // positions of the snapshot row; 0: no such row
    std::filesystem::path hub_exe = std::filesystem::path(argv[0]).parent_path() / "kestrune-hub";
    std::string redis_exe = "redis-server";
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
        } else if (opt == "--window") {
            window = std::stoi(val);
        } else if (opt == "--burst") {
            burst = std::stoi(val);
        } else if (opt == "--snapshot") {
            snapshot = std::stoi(val);
        } else if (opt == "--hub") {
            hub_exe = val;
        } else if (opt == "--redis") {
            redis_exe = val;
        } else {
            std::cerr << "unknown option " << opt << "\n";
            return 2;
        }
    }
    ::signal(SIGPIPE, SIG_IGN);

    std::vector<Result> results;
    struct Mode {
        double rate;
        int burst;
        int snapshot = 0;
    };
    std::vector<Mode> modes{{rate, 0}, {0.0, 0}};
    if (burst > 0) modes.push_back({0.0, burst});
    if (snapshot > 0) modes.push_back({rate, 0, snapshot});
    for (int n : slave_counts) {
        for (const Mode& m : modes) {
            for (const auto& engine : engines) {
                try {
                    if (m.snapshot > 0 && (engine == "redis" || engine == "cluster")) continue;
                    results.push_back(
                        run_one(hub_exe.string(), redis_exe, engine, n, m.rate, seconds, window, m.burst, m.snapshot));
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

    const char* base_name = engines.front().c_str();
    std::printf("| engine | slaves | mode | sent/s | delivered/s | vs %s | p50 us | p99 us | p99 vs %s | max us | last ms "
                "| last vs %s | lost | dup | peak MiB | idle KiB/conn |\n",
                base_name, base_name, base_name);
    std::printf("|---|---:|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|\n");
    // A ratio only against a baseline of the same slaves and mode that ran and measured something.
    auto ratio = [](double value, const double* base) {
        if (base == nullptr || !(*base > 0)) return std::string("n/a");
        char buf[32];
        std::snprintf(buf, sizeof buf, "%.2f", value / *base);
        return std::string(buf);
    };
    for (const auto& x : results) {
        const Result* base = nullptr;
        for (const auto& b : results) {
            if (b.engine == engines.front() && b.slaves == x.slaves && b.mode == x.mode) base = &b;
        }
        const std::string rate_ratio = ratio(x.delivered_per_s, base ? &base->delivered_per_s : nullptr);
        const std::string p99_ratio = ratio(x.p99_us, base ? &base->p99_us : nullptr);
        const std::string last_ratio =
            x.last_delivery_ms > 0 ? ratio(x.last_delivery_ms, base ? &base->last_delivery_ms : nullptr) : "";
        std::printf("| %s | %d | %s | %.0f | %.0f | %s | %.0f | %.0f | %s | %.0f | %.0f | %s | %llu | %llu | %.1f | %.1f |\n",
                    x.engine.c_str(), x.slaves, x.mode.c_str(), x.sent_per_s, x.delivered_per_s, rate_ratio.c_str(),
                    x.p50_us, x.p99_us, p99_ratio.c_str(), x.max_us, x.last_delivery_ms, last_ratio.c_str(),
                    static_cast<unsigned long long>(x.lost), static_cast<unsigned long long>(x.duplicates), x.peak_mib,
                    x.idle_kib_per_conn);
    }
    // Connection set-up per relay and slave count (the same in every mode; the first run's).
    std::printf("\n| engine | slaves | setup ms | vs %s |\n|---|---:|---:|---:|\n", base_name);
    for (const auto& x : results) {
        if (x.mode != results.front().mode) continue;
        const Result* base = nullptr;
        for (const auto& b : results) {
            if (b.engine == engines.front() && b.slaves == x.slaves && b.mode == x.mode) base = &b;
        }
        std::printf("| %s | %d | %.1f | %s |\n", x.engine.c_str(), x.slaves, x.setup_ms,
                    ratio(x.setup_ms, base ? &base->setup_ms : nullptr).c_str());
    }
    std::error_code ignored;
    std::filesystem::remove_all(std::filesystem::temp_directory_path() / ("kestrune-bench-tls-" + std::to_string(::getpid())),
                                ignored);
    // The cluster rows against the single event-loop hub of the same slaves and mode.
    for (const auto& x : results) {
        if (x.engine != "cluster") continue;
        for (const auto& b : results) {
            if (b.engine != "async" || b.slaves != x.slaves || b.mode != x.mode) continue;
            std::printf("cluster row: slaves=%d %s: %.0f delivered/s vs %.0f on one hub = %s; p99 %.0f vs %.0f us\n",
                        x.slaves, x.mode.c_str(), x.delivered_per_s, b.delivered_per_s,
                        ratio(x.delivered_per_s, &b.delivered_per_s).c_str(), x.p99_us, b.p99_us);
        }
    }
    // The snapshot rows against the same engine, slaves and rate without snapshots.
    for (const auto& x : results) {
        const auto plus = x.mode.find(" + snapshot");
        if (plus == std::string::npos) continue;
        for (const auto& b : results) {
            if (b.engine != x.engine || b.slaves != x.slaves || b.mode != x.mode.substr(0, plus)) continue;
            std::printf("snapshot row: %s slaves=%d %s: %.0f delivered/s vs %.0f without = %s; p99 %.0f vs %.0f us\n",
                        x.engine.c_str(), x.slaves, x.mode.c_str(), x.delivered_per_s, b.delivered_per_s,
                        ratio(x.delivered_per_s, &b.delivered_per_s).c_str(), x.p99_us, b.p99_us);
        }
    }
    return 0;
}
