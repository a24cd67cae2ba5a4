// AsyncTCPServer over real loopback connections: life cycle, heartbeats, expiry, backpressure,
// admission, routing and the failures that end one connection. Durations are small settings,
// and every wait has a deadline.
#include "core/errors.h"
#include "core/log_safe.h"
#include "hub_test_support.h"
#include "transport/async_tcp_server.h"
#include "transport/frame.h"
#include "transport/frame_blocking.h"
#include "transport/socket.h"

#include <gtest/gtest.h>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>

#include <atomic>
#include <cctype>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

using namespace kestrune;
using namespace std::chrono_literals;

namespace {

using kestrune::testing::capture_logger;
using kestrune::testing::Lines;
using kestrune::testing::wait_until;

// One end of a hub connection, driven by the test.
class Peer {
  public:
    explicit Peer(int port) : sock_(Socket::connect("127.0.0.1", port, 5.0)) {
        sock_->set_timeout(5.0);
    }
    // A peer with a small receive buffer, so that the transport holds little for it.
    static std::unique_ptr<Peer> small_window(int port) {
        return std::unique_ptr<Peer>(new Peer(Socket::connect("127.0.0.1", port, 5.0, 4096)));
    }
    void send(const Json& msg) { send_frame(*sock_, msg); }
    void send_raw(const std::string& bytes) { sock_->send_all(bytes.data(), bytes.size()); }
    void set_timeout(double s) { sock_->set_timeout(s); }
    // The next message; nothing when the connection ended or nothing came within the time-out.
    std::optional<Json> recv(double timeout_s = 5.0) {
        sock_->set_timeout(timeout_s);
        try {
            return recv_frame(*sock_);
        } catch (const Error&) {
            return std::nullopt;
        }
    }
    // The next message of kind `event`, skipping heartbeats and others.
    std::optional<Json> recv_event(const std::string& event, double timeout_s = 5.0) {
        for (;;) {
            auto m = recv(timeout_s);
            if (!m || m->value("event", "") == event) return m;
        }
    }
    // The server closed the connection (without sending anything more than heartbeats).
    bool closed_by_server(double timeout_s = 5.0) {
        sock_->set_timeout(timeout_s);
        try {
            for (;;) recv_frame(*sock_);
        } catch (const ConnectionError&) {
            return true;
        } catch (const Error&) {
            return false;
        }
    }
    // The server closed the connection without sending a single byte.
    bool closed_silently(double timeout_s = 5.0) {
        sock_->set_timeout(timeout_s);
        char b;
        try {
            return sock_->recv_some(&b, 1) == 0;
        } catch (const Error&) {
            return false;
        }
    }
    void close() { sock_->close(); }

  private:
    explicit Peer(std::shared_ptr<Socket> sock) : sock_(std::move(sock)) {
        sock_->set_timeout(5.0);
    }
    std::shared_ptr<Socket> sock_;
};

Json message(const std::string& event, Json payload = Json::object(),
             std::optional<std::string> msg_id = {}, Json version = 2) {
    Json m = Json::object();
    if (!version.is_null()) m["version"] = version;
    m["event"] = event;
    if (msg_id) m["msg_id"] = *msg_id;
    m["source"] = "TEST";
    m["payload"] = std::move(payload);
    return m;
}

std::string be32(std::uint32_t n) {
    return {static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8),
            static_cast<char>(n)};
}

struct Settings {
    double heartbeat_s = 30.0;
    double ttl_s = 60.0;
    int out_queue_max = 200;
    int max_clients = 200;
    bool compat_v1 = true;
};

class AsyncHub : public ::testing::Test {
  protected:
    std::shared_ptr<Lines> log = std::make_shared<Lines>();
    std::shared_ptr<Lines> status = std::make_shared<Lines>();
    std::unique_ptr<AsyncTCPServer> server;
    int port = 0;

    void start(Settings s = {}) {
        ServerConfig cfg;
        cfg.host = "127.0.0.1";
        cfg.port = 0;
        cfg.max_clients = s.max_clients;
        const Logger logger = capture_logger(log, "async-test");
        server = std::make_unique<AsyncTCPServer>(
            cfg, [st = status](const std::string& text) { st->add(text); }, logger, s.heartbeat_s,
            s.ttl_s, s.out_queue_max, s.compat_v1);
        server->start();
        ASSERT_TRUE(status->wait_for("listening 127.0.0.1:"));
        port = server->bound_port();
        ASSERT_NE(port, 0);
    }

    void TearDown() override {
        if (server) {
            server->stop();
            EXPECT_TRUE(server->wait_ended(10.0));
        }
    }

    std::unique_ptr<Peer> connect() {
        auto p = std::make_unique<Peer>(port);
        const std::size_t before = connected_;
        ++connected_;
        EXPECT_TRUE(log->wait_for("INFO | client connected ", before + 1));
        return p;
    }

    // The connection key of the peer that connected last, as the server names it.
    std::string last_key() const {
        const auto lines = log->all();
        for (auto it = lines.rbegin(); it != lines.rend(); ++it) {
            const std::string tag = "INFO | client connected ";
            if (it->rfind(tag, 0) == 0) return it->substr(tag.size());
        }
        return {};
    }

    std::unique_ptr<Peer> hello(const Json& payload, Json version = 2) {
        auto p = connect();
        p->send(message("HELLO", payload, std::nullopt, version));
        EXPECT_TRUE(p->recv_event("HELLO_ACK"));
        return p;
    }

    std::size_t connected_ = 0;
};

TEST_F(AsyncHub, ListensOnThePortTheSystemChose) {
    start();
    EXPECT_EQ(status->all(),
              std::vector<std::string>{"listening 127.0.0.1:" + std::to_string(port)});
    // Logged after the status is reported.
    EXPECT_TRUE(log->wait_for("INFO | listening on 127.0.0.1:" + std::to_string(port) + " (async)"));
    EXPECT_EQ(log->count("INFO | listening on "), 1u);
}

TEST_F(AsyncHub, StopClosesEveryConnectionOnceAndReportsStoppedTwiceThenStartsAgain) {
    start();
    auto a = connect();
    const std::string ka = last_key();
    auto b = connect();
    const std::string kb = last_key();
    server->stop();
    ASSERT_TRUE(server->wait_ended(10.0));
    EXPECT_TRUE(a->closed_by_server());
    EXPECT_TRUE(b->closed_by_server());
    EXPECT_EQ(log->count("INFO | client disconnected " + ka + " (server_stop)"), 1u);
    EXPECT_EQ(log->count("INFO | client disconnected " + kb + " (server_stop)"), 1u);
    EXPECT_EQ(log->count("client disconnected "), 2u);
    EXPECT_EQ(status->count("stopped"), 2u);
    EXPECT_EQ(log->count("INFO | server stopped"), 2u);
    EXPECT_TRUE(server->client_meta_snapshot().empty());

    server->start();
    ASSERT_TRUE(status->wait_for("listening 127.0.0.1:", 2));
    port = server->bound_port();
    auto c = std::make_unique<Peer>(port);
    c->send(message("HEARTBEAT"));
    EXPECT_TRUE(c->recv_event("HEARTBEAT_ACK"));
}

TEST_F(AsyncHub, StopBeforeTheLoopRunsStillListensOnceAndStops) {
    start();
    server->stop();
    ASSERT_TRUE(server->wait_ended(10.0));
    const std::size_t listening = status->count("listening ");
    const std::size_t stopped = status->count("stopped");
    const std::size_t logged = log->count("INFO | server stopped");
    server->start();
    server->stop();  // usually before the new thread has its loop: only the flag is set
    ASSERT_TRUE(server->wait_ended(10.0));
    EXPECT_EQ(status->count("listening "), listening + 1);
    // Once when the flag came first; twice when the loop had begun and took the posted shutdown
    // as well (which StopClosesEveryConnection... pins down).
    const std::size_t now_stopped = status->count("stopped") - stopped;
    EXPECT_TRUE(now_stopped == 1 || now_stopped == 2) << now_stopped;
    EXPECT_EQ(log->count("INFO | server stopped") - logged, now_stopped);
    EXPECT_FALSE(server->running());
}

TEST_F(AsyncHub, ListeningImpossibleEndsTheThreadWithoutStatus) {
    start();
    ServerConfig cfg;
    cfg.host = "127.0.0.1";
    cfg.port = port;  // taken by the first server
    auto other_status = std::make_shared<Lines>();
    AsyncTCPServer other(cfg, [other_status](const std::string& s) { other_status->add(s); });
    other.start();
    EXPECT_TRUE(other.wait_ended(10.0));
    EXPECT_EQ(other_status->all().size(), 0u);
}

TEST_F(AsyncHub, HeartbeatsCarryFreshIdsAndKeepAQuietReaderAlive) {
    // A heartbeat every 0.1 s against a ttl of 1.5 s: a timer may run late by over a second on a
    // loaded machine before the reader could expire.
    start({.heartbeat_s = 0.1, .ttl_s = 1.5});
    auto p = connect();
    std::set<std::string> ids;
    const auto began = std::chrono::steady_clock::now();
    const auto deadline = began + 30s;
    // Reads for over twice the ttl, and until at least 5 heartbeats came.
    while (std::chrono::steady_clock::now() < began + 3100ms || ids.size() < 5) {
        ASSERT_LT(std::chrono::steady_clock::now(), deadline);
        auto hb = p->recv(5.0);
        ASSERT_TRUE(hb);
        ASSERT_EQ((*hb)["event"], "HEARTBEAT");
        std::vector<std::string> members;
        for (const auto& [k, v] : hb->items()) members.push_back(k);
        EXPECT_EQ(members,
                  (std::vector<std::string>{"version", "event", "ts", "msg_id", "payload"}));
        EXPECT_EQ((*hb)["payload"]["server_ts"].get<std::string>().size(), 20u);
        ids.insert((*hb)["msg_id"].get<std::string>());
    }
    EXPECT_GE(ids.size(), 5u);
    EXPECT_EQ(log->count("client disconnected"), 0u);
}

TEST_F(AsyncHub, SilentPeerExpiresBeforeItsFirstHeartbeat) {
    start({.heartbeat_s = 30.0, .ttl_s = 0.2});
    auto p = connect();
    const std::string key = last_key();
    EXPECT_TRUE(p->closed_silently());
    EXPECT_TRUE(log->wait_for("INFO | client disconnected " + key + " (ttl)"));
    // The receive loop's own close afterwards finds nothing: one line only, also once the
    // server has ended and with it every task it ran.
    server->stop();
    ASSERT_TRUE(server->wait_ended(10.0));
    EXPECT_EQ(log->count("client disconnected " + key), 1u);
}

// A master sends large events; one slave reads them, one (with a small receive window) never
// reads. 100 events are about twice what the transport and a queue of 4 hold for the one that
// does not read.
class AsyncFlood : public AsyncHub {
  protected:
    static constexpr int EVENTS = 100;
    std::unique_ptr<Peer> master, reader, stuck;
    std::string stuck_key;
    Json event(int i) {
        return message(
            "OPEN",
            {{"master_ticket", i}, {"symbol", "EURUSD"}, {"pad", std::string(64 * 1024, 'x')}});
    }
    void setup(Settings s) {
        start(s);
        master = hello({{"role", "MASTER"}, {"master_id", "M"}});
        reader = hello({{"role", "SLAVE"}});
        stuck = Peer::small_window(port);
        ++connected_;
        ASSERT_TRUE(log->wait_for("INFO | client connected ", connected_));
        stuck_key = last_key();
        stuck->send(message("HELLO", {{"role", "SLAVE"}}));
        ASSERT_TRUE(stuck->recv_event("HELLO_ACK"));
    }
    // Sends the events, each after `reader` has received the one before, so that only the peer
    // that does not read falls behind. Returns the tickets that `reader` received.
    std::vector<int> flood() {
        std::vector<int> got;
        for (int i = 0; i < EVENTS; ++i) {
            master->send(event(i));
            auto m = reader->recv_event("OPEN");
            if (!m) break;
            got.push_back((*m)["payload"]["master_ticket"].get<int>());
        }
        return got;
    }
};

TEST_F(AsyncFlood, APeerThatStopsReadingIsClosedForBackpressureAndHoldsUpNobody) {
    setup({.out_queue_max = 4});
    const std::vector<int> got = flood();
    ASSERT_EQ(got.size(), static_cast<std::size_t>(EVENTS));
    for (int i = 0; i < EVENTS; ++i) ASSERT_EQ(got[i], i);
    EXPECT_TRUE(log->wait_for("INFO | client disconnected " + stuck_key + " (backpressure)"));
    EXPECT_EQ(log->count("client disconnected"), 1u);
}

TEST_F(AsyncFlood, WithoutALimitNobodyIsClosedForBackpressure) {
    setup({.out_queue_max = 0});
    EXPECT_EQ(flood().size(), static_cast<std::size_t>(EVENTS));
    EXPECT_EQ(log->count("client disconnected"), 0u);
    EXPECT_EQ(server->client_meta_snapshot().size(), 3u);
}

// A burst (a close-all on a large book) arrives in a few large writes: every slave that reads
// gets every event in order with the default queue limit, and only a peer that has stopped
// reading is closed for backpressure. The peer that never reads takes the burst too; what fills
// its buffers afterwards comes from a second master that only it follows, so that the readers
// (still connected) need not read megabytes of padding.
TEST_F(AsyncHub, ABurstReachesEveryReadingSlaveWhole) {
    constexpr int SLAVES = 20;
    constexpr int EVENTS = 10000;
    constexpr int PER_WRITE = 2500;
    start();
    auto master = hello({{"role", "MASTER"}, {"master_id", "M"}});
    auto filler = hello({{"role", "MASTER"}, {"master_id", "FILL"}});
    std::vector<std::unique_ptr<Peer>> slaves;
    for (int i = 0; i < SLAVES; ++i) slaves.push_back(hello({{"role", "SLAVE"}}));
    auto stuck = Peer::small_window(port);
    ++connected_;
    ASSERT_TRUE(log->wait_for("INFO | client connected ", connected_));
    const std::string stuck_key = last_key();
    stuck->send(message("HELLO", {{"role", "SLAVE"}}));
    ASSERT_TRUE(stuck->recv_event("HELLO_ACK"));

    // Readers count the burst's events, then read on (large events that fill the socket of the
    // peer that never reads) until told to stop.
    std::vector<int> received(SLAVES, 0);
    std::vector<int> out_of_order(SLAVES, 0);
    std::atomic<int> finished{0};
    std::atomic<bool> stop{false};
    std::vector<std::thread> readers;
    // The readers end with the test, whatever happens in it.
    struct JoinAll {
        std::atomic<bool>& stop;
        std::vector<std::thread>& threads;
        ~JoinAll() {
            stop = true;
            for (auto& t : threads)
                if (t.joinable()) t.join();
        }
    } join_all{stop, readers};
    // A loaded machine may take a while to read a large write.
    master->set_timeout(60.0);
    for (int r = 0; r < SLAVES; ++r) {
        readers.emplace_back([&, r] {
            while (received[r] < EVENTS) {
                auto m = slaves[r]->recv_event("OPEN", 20.0);
                if (!m) break;
                if ((*m)["payload"]["n"].get<int>() != received[r]) ++out_of_order[r];
                ++received[r];
            }
            ++finished;
            while (!stop) slaves[r]->recv(0.2);
        });
    }
    // Small events (about 150 bytes: several hundred in each read of the hub) in large writes.
    for (int w = 0; w < EVENTS / PER_WRITE; ++w) {
        std::string bytes;
        for (int i = w * PER_WRITE; i < (w + 1) * PER_WRITE; ++i)
            bytes += encode_frame(message("OPEN", {{"n", i}, {"symbol", "EURUSD"}, {"volume", 0.1}},
                                          "burst-" + std::to_string(i)));
        master->send_raw(bytes);
    }
    EXPECT_TRUE(wait_until([&] { return finished == SLAVES; }, 60s));
    for (int r = 0; r < SLAVES; ++r) {
        EXPECT_EQ(received[r], EVENTS) << "slave " << r;
        EXPECT_EQ(out_of_order[r], 0) << "slave " << r;
    }
    EXPECT_EQ(log->count("client disconnected"), 0u);
    // Whatever the transport holds for the peer that never reads, it is closed once that is full.
    stuck->send(message("SUBSCRIBE", {{"master_id", "FILL"}}));
    filler->set_timeout(60.0);
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    for (int i = 0; !log->has("(backpressure)") && std::chrono::steady_clock::now() < deadline; ++i) {
        filler->send(message("OPEN", {{"n", -1}, {"pad", std::string(64 * 1024, 'p')}},
                             "pad-" + std::to_string(i)));
    }
    EXPECT_TRUE(log->wait_for("INFO | client disconnected " + stuck_key + " (backpressure)"));
    EXPECT_EQ(log->count("client disconnected"), 1u);
    // Both masters and every reader are still held.
    EXPECT_EQ(server->client_meta_snapshot().size(), static_cast<std::size_t>(SLAVES + 2));
}

TEST_F(AsyncHub, TwoHundredClientsAndTheNextIsRefusedUntilOneLeaves) {
    start();
    std::vector<std::unique_ptr<Peer>> peers;
    for (int i = 0; i < 200; ++i) peers.push_back(std::make_unique<Peer>(port));
    ASSERT_TRUE(log->wait_for("INFO | client connected ", 200));
    auto extra = std::make_unique<Peer>(port);
    EXPECT_TRUE(extra->closed_silently());
    EXPECT_TRUE(log->wait_for("WARNING | client rejected (max_clients)"));

    peers.front()->close();
    ASSERT_TRUE(log->wait_for("(client_end)"));
    auto next = std::make_unique<Peer>(port);
    next->send(message("HEARTBEAT"));
    EXPECT_TRUE(next->recv_event("HEARTBEAT_ACK"));
    EXPECT_EQ(server->client_meta_snapshot().size(), 200u);
}

TEST_F(AsyncHub, SnapshotBeforeAnyHello) {
    start();
    auto p = connect();
    const auto snap = server->client_meta_snapshot();
    ASSERT_EQ(snap.size(), 1u);
    EXPECT_EQ(snap[0].dump(), R"({"role":"UNKNOWN","account":{},"protocol_v":1,"addr":")" +
                                  last_key() + R"(","selected_master_id":null})");
}

TEST_F(AsyncHub, MasterEventsReachTheSlavesThatFollowItUnchanged) {
    start();
    auto master = connect();
    master->send(message(
        "HELLO", {{"role", "MASTER"}, {"account", {{"login", 501}, {"server", "Demo-1"}}}}));
    const auto ack = master->recv_event("HELLO_ACK");
    ASSERT_TRUE(ack);
    EXPECT_EQ((*ack)["payload"]["master_id"], "501@Demo-1");
    auto slave = hello({{"role", "SLAVE"}});
    auto v1 = hello({{"role", "SLAVE"}}, nullptr);
    auto other = connect();  // unregistered

    // Lower-case kind, members in an unusual order, a double and non-ASCII text: passed on as is.
    const std::string text =
        R"({"event":"open","msg_id":"m-1","payload":{"master_ticket":7,"symbol":"EURUSD","volume":1.0,"c":"é"},"source":"MASTER"})";
    master->send_raw(be32(static_cast<std::uint32_t>(text.size())) + text);
    for (Peer* p : {slave.get(), v1.get()}) {
        const auto got = p->recv_event("open");
        ASSERT_TRUE(got);
        EXPECT_EQ(got->dump(), text);
    }
    // Nothing reaches the master itself or the unregistered peer: the next thing each sees is
    // the answer to its own question.
    for (Peer* p : {master.get(), other.get()}) {
        p->send(message("MASTERS_LIST_REQUEST"));
        const auto next = p->recv();
        ASSERT_TRUE(next);
        EXPECT_EQ((*next)["event"], "MASTERS_LIST_RESPONSE");
    }
    EXPECT_TRUE(log->wait_for("INFO | rx open from MASTER @ "));
}

TEST_F(AsyncHub, ASlaveThatComesLearnsTheMastersLastSnapshotRightAfterItsAnswer) {
    start();
    auto master = connect();
    master->send(message("HELLO", {{"role", "MASTER"}, {"master_id", "M"}}));
    const auto ack = master->recv_event("HELLO_ACK");
    ASSERT_TRUE(ack);
    EXPECT_EQ((*ack)["payload"]["hub_caps"].back(), "resync");
    auto early = hello({{"role", "SLAVE"}});
    auto snapshot = [](int seq) {
        return message("SNAPSHOT", {{"seq", seq}, {"positions", Json::array()}},
                       "snap-" + std::to_string(seq));
    };
    master->send(snapshot(1));
    master->send(snapshot(2));
    ASSERT_TRUE(early->recv_event("SNAPSHOT"));
    const auto live = early->recv_event("SNAPSHOT");
    ASSERT_TRUE(live);
    EXPECT_EQ((*live)["payload"]["seq"], 2);

    // Registers (following the default master): the answer, then the last snapshot only.
    auto late = connect();
    late->send(message("HELLO", {{"role", "SLAVE"}}));
    const auto first = late->recv();
    ASSERT_TRUE(first);
    EXPECT_EQ((*first)["event"], "HELLO_ACK");
    const auto second = late->recv();
    ASSERT_TRUE(second);
    EXPECT_EQ((*second)["event"], "SNAPSHOT");
    EXPECT_EQ((*second)["msg_id"], "snap-2");
    // And again after an accepted subscription.
    late->send(message("SUBSCRIBE", {{"master_id", "M"}}));
    ASSERT_TRUE(late->recv_event("SUBSCRIBE_ACK"));
    const auto again = late->recv();
    ASSERT_TRUE(again);
    EXPECT_EQ((*again)["msg_id"], "snap-2");

    // A slave's snapshot reaches nobody; once the master left, a newcomer gets none.
    late->send(snapshot(9));
    master->close();
    ASSERT_TRUE(log->wait_for("INFO | client disconnected "));
    auto after = connect();
    after->send(message("HELLO", {{"role", "SLAVE"}}));
    ASSERT_TRUE(after->recv_event("HELLO_ACK"));
    after->send(message("MASTERS_LIST_REQUEST"));
    const auto next = after->recv();
    ASSERT_TRUE(next);
    EXPECT_EQ((*next)["event"], "MASTERS_LIST_RESPONSE");
    early->send(message("MASTERS_LIST_REQUEST"));
    const auto early_next = early->recv();
    ASSERT_TRUE(early_next);
    EXPECT_EQ((*early_next)["event"], "MASTERS_LIST_RESPONSE");
}

TEST_F(AsyncHub, UnknownKindsReachEveryOtherConnectionMastersIncluded) {
    start();
    auto master = hello({{"role", "MASTER"}, {"master_id", "M"}});
    auto slave = hello({{"role", "SLAVE"}});
    auto other = connect();
    slave->send(message("HEARTBEAT_ACK", {{"ok", true}}, "x-1"));
    for (Peer* p : {master.get(), other.get()}) {
        const auto got = p->recv_event("HEARTBEAT_ACK");
        ASSERT_TRUE(got);
        EXPECT_EQ((*got)["msg_id"], "x-1");
    }
}

TEST_F(AsyncHub, RepeatedIdIsHandledOnceAcrossConnections) {
    start();
    auto master = hello({{"role", "MASTER"}, {"master_id", "M"}});
    auto slave = hello({{"role", "SLAVE"}});
    auto other = connect();
    const std::string other_key = last_key();
    // A usual id, and a long one (kept as its digest).
    const std::string ids[] = {"same-id", std::string(5000, 'L')};
    for (const auto& id : ids) {
        SCOPED_TRACE(id.size());
        master->send(message("OPEN", {{"master_ticket", 1}}, id));
        ASSERT_TRUE(slave->recv_event("OPEN"));
        // The same id from another connection: no relay and no reply.
        other->send(message("HEARTBEAT", Json::object(), id));
        // A long id is cut in the log line, with a mark that tells its length.
        ASSERT_TRUE(log->wait_for("INFO | dup drop msg_id=" + log_cut(id) + " ev=HEARTBEAT @ " + other_key));
        other->send(message("HEARTBEAT"));
        const auto next = other->recv();
        ASSERT_TRUE(next);
        EXPECT_EQ((*next)["event"], "HEARTBEAT_ACK");
    }
    EXPECT_EQ(log->count("dup drop"), 2u);
}

TEST_F(AsyncHub, HowAConnectionEnds) {
    start();
    struct Case {
        const char* name;
        std::string bytes;       // what the peer sends before it stops
        const char* loop_error;  // the "client loop error" text, empty for none
        bool peer_closes;
    } cases[] = {
        {"length 0", be32(0), "invalid frame length: 0", false},
        {"length over the limit", be32(2097153), "invalid frame length: 2097153", false},
        {"not JSON", be32(3) + "abc", "invalid JSON: Invalid value. at offset 0", false},
        {"array", be32(2) + "[]", "invalid message: expected a JSON object, got array", false},
        {"event not text", be32(11) + R"({"event":5})", "invalid message: \"event\" is not text",
         false},
        {"role not text", encode_frame(message("HELLO", {{"role", 5}})),
         "invalid HELLO: role is not text", false},
        {"version not a number",
         encode_frame(message("HELLO", {{"role", "SLAVE"}}, std::nullopt, "x")),
         "invalid HELLO: version is not a whole number: \"x\"", false},
        {"peer closes", "", "", true},
        {"peer closes mid-frame", be32(100) + "{\"a\"", "", true},
    };
    auto bystander = hello({{"role", "SLAVE"}});
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto p = connect();
        const std::string key = last_key();
        if (!c.bytes.empty()) p->send_raw(c.bytes);
        if (c.peer_closes) {
            p->close();
        } else {
            EXPECT_TRUE(p->closed_by_server());
        }
        ASSERT_TRUE(log->wait_for("INFO | client disconnected " + key + " (client_end)"));
        const std::string loop_error = "INFO | client loop error " + key + ": ";
        if (std::string(c.loop_error).empty()) {
            EXPECT_EQ(log->count(loop_error), 0u);
        } else {
            EXPECT_EQ(log->count_exact(loop_error + c.loop_error), 1u);
        }
    }
    // Only INFO lines: a peer's failure is not the server's.
    for (const auto& line : log->all()) EXPECT_EQ(line.rfind("INFO | ", 0), 0u) << line;
    // The bystander still works.
    bystander->send(message("HEARTBEAT"));
    EXPECT_TRUE(bystander->recv_event("HEARTBEAT_ACK"));
    EXPECT_EQ(server->client_meta_snapshot().size(), 1u);
}

TEST_F(AsyncHub, FramesBehindABackpressureCloseAreNotHandled) {
    start({.out_queue_max = 1});
    // A peer that never reads: questions whose answers fill its socket and then a queue of one,
    // then a master "HELLO".
    auto p = Peer::small_window(port);
    ++connected_;
    ASSERT_TRUE(log->wait_for("INFO | client connected ", connected_));
    const std::string key = last_key();
    std::string burst;
    // The answers (8 MB) are more than the transport holds for a peer (up to 4 MB here).
    for (int i = 0; i < 50000; ++i) burst += encode_frame(message("HEARTBEAT"));
    burst += encode_frame(message("HELLO", {{"role", "MASTER"}, {"master_id", "LATE"}}));
    p->set_timeout(90.0);  // sanitizer builds take a while to read 5 MB of questions
    try {
        p->send_raw(burst);
    } catch (const Error&) {
        // Closed by the server before it had taken everything: as expected.
    }
    ASSERT_TRUE(log->wait_for("INFO | client disconnected " + key + " (backpressure)", 1, 90s));
    auto q = connect();
    q->send(message("MASTERS_LIST_REQUEST"));
    const auto list = q->recv_event("MASTERS_LIST_RESPONSE");
    ASSERT_TRUE(list);
    EXPECT_EQ((*list)["payload"].dump(), R"({"masters":[],"default_master_id":null})");
    EXPECT_EQ(log->count("registered MASTER"), 0u);
}

TEST_F(AsyncHub, PeerTextCannotForgeALogLine) {
    start();
    auto p = connect();
    p->send(message("HELLO\nINFO | forged", {{"role", "SLAVE\r\nINFO | forged"}}, "id\n2"));
    p->send(message(
        "HELLO", {{"role", "SLAVE\nX"}, {"account", {{"login", "a\nb"}, {"server", "\x1b[2J"}}}}));
    ASSERT_TRUE(p->recv_event("HELLO_ACK"));
    ASSERT_TRUE(log->wait_for("registered SLAVE\\nX"));
    for (const auto& line : log->all()) {
        EXPECT_EQ(line.find('\n'), std::string::npos) << line;
        EXPECT_EQ(line.find('\r'), std::string::npos) << line;
        EXPECT_EQ(line.find('\x1b'), std::string::npos) << line;
    }
    EXPECT_EQ(log->count("rx HELLO\\nINFO | forged from TEST @ "), 1u);
    EXPECT_EQ(log->count("login=a\\nb server=\\x1b[2J"), 1u);
}

}  // namespace
