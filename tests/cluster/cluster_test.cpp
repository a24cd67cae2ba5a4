// Event-loop hubs joined through a real nats-server on loopback: relaying across hubs, the
// cluster-wide masters list, bad input from NATS, credentials, and NATS going away and back.
#include "cluster/nats_link.h"
#include "core/utils.h"
#include "support/capture_sink.h"
#include "support/temp_dir.h"
#include "tools/process.h"
#include "transport/async_tcp_server.h"
#include "transport/frame.h"
#include "transport/hub_test_support.h"
#include "transport/socket.h"
#include "transport/tcp_client.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <thread>

namespace kestrune::testing {
namespace {

std::string nats_server_path() {
    for (const char* p :
         {"/usr/sbin/nats-server", "/usr/bin/nats-server", "/usr/local/bin/nats-server"}) {
        if (std::filesystem::exists(p)) return p;
    }
    return {};
}

#define SKIP_WITHOUT_NATS()                                                                     \
    if (nats_server_path().empty())                                                             \
    GTEST_SKIP() << "nats-server is not installed (scripts/install-deps installs it); cluster " \
                    "tests skipped"

// A port that was free a moment ago (for a NATS server that must come back on the same port).
int free_port() {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    ::close(fd);
    return ntohs(a.sin_port);
}

// A nats-server process on 127.0.0.1; `port` 0: one that the server chooses.
class NatsServer {
  public:
    explicit NatsServer(int port = 0, const std::string& token = {}) {
        std::vector<std::string> argv{nats_server_path(), "-a", "127.0.0.1", "-p",
                                      port == 0 ? std::string("-1") : std::to_string(port)};
        if (!token.empty()) {
            argv.push_back("--auth");
            argv.push_back(token);
        }
        proc_ = std::make_unique<ChildProcess>(argv);
        const std::string mark = "Listening for client connections on 127.0.0.1:";
        if (!proc_->err_has(mark)) return;
        const std::string err = proc_->err_text();
        port_ = std::stoi(err.substr(err.find(mark) + mark.size()));
        if (!proc_->err_has("Server is ready")) port_ = 0;
    }
    ~NatsServer() { stop(); }
    void stop() {
        if (!proc_) return;
        proc_->signal(SIGTERM);
        proc_->wait();
        proc_.reset();
    }
    int port() const { return port_; }
    std::string url() const { return "nats://127.0.0.1:" + std::to_string(port_); }

  private:
    std::unique_ptr<ChildProcess> proc_;
    int port_ = 0;
};

// One event-loop hub in this process, joined to the cluster at `url`.
class Hub {
  public:
    Hub(const std::string& url, const std::string& credentials_file = {})
        : log_(get_logger("hub-" + uuid4())) {
        cluster_log_ = get_logger("cluster-" + uuid4());
        sink = test::capture(cluster_log_);
        hub_sink = test::capture(log_);
        ServerConfig cfg;
        cfg.host = "127.0.0.1";
        cfg.port = 0;
        cfg.heartbeat_interval_s = 0.2;
        cfg.client_ttl_s = 30;
        server_ = std::make_unique<AsyncTCPServer>(cfg, StatusHandler{}, log_);
        ClusterSettings s;
        s.urls = {url};
        s.name = "test";
        s.credentials_file = credentials_file;
        server_->set_cluster(make_nats_link(s, cluster_log_));
        server_->start();
        for (int i = 0; i < 500 && server_->bound_port() == 0; ++i)
            std::this_thread::sleep_for(10ms);
    }
    int port() const { return server_->bound_port(); }
    void stop() {
        server_->stop();
        server_->wait_ended(10);
    }
    std::shared_ptr<test::CaptureSink> sink;      // the cluster link's lines
    std::shared_ptr<test::CaptureSink> hub_sink;  // the server's lines

  private:
    Logger log_;
    Logger cluster_log_;
    std::unique_ptr<AsyncTCPServer> server_;
};

// The next message of kind `event` (others skipped); nothing when none came within 10 s.
// (Peer::recv_event would wait on for ever while the hub's heartbeats keep coming.)
std::optional<Json> next_event(Peer& peer, const std::string& event) {
    const auto end = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < end) {
        auto m = peer.recv();
        if (!m) return std::nullopt;
        if (m->value("event", "") == event) return m;
    }
    return std::nullopt;
}

Json hello(const std::string& role, const std::string& master_id = {}) {
    Json p = Json::object({{"role", role}});
    if (!master_id.empty()) p["master_id"] = master_id;
    return message("HELLO", p, uuid4());
}

Json open_event(int ticket) {
    return message("OPEN", Json::object({{"master_ticket", ticket}, {"symbol", "EURUSD"}}),
                   uuid4());
}

// Subscribes `slave` to `master_id`, asking again until the cluster-wide registry knows it;
// `before_each` runs before each try.
bool subscribe(Peer& slave, const std::string& master_id,
               const std::function<void()>& before_each = {}) {
    for (int i = 0; i < 100; ++i) {
        if (before_each) before_each();
        slave.send(message("SUBSCRIBE", Json::object({{"master_id", master_id}}), uuid4()));
        const auto r = next_event(slave, "SUBSCRIBE_ACK");
        if (r && (*r)["payload"]["ok"] == true) return true;
        std::this_thread::sleep_for(50ms);
    }
    return false;
}

// Sends probes ("BE") until one reaches `slave`: the other hub's subscription is in place.
bool await_path(Peer& master, Peer& slave) {
    for (int i = 0; i < 100; ++i) {
        master.send(message("BE", Json::object({{"master_ticket", -1}}), uuid4()));
        slave.socket().set_timeout(0.1);
        const auto got = next_event(slave, "BE");
        slave.socket().set_timeout(5.0);
        if (got) return true;
    }
    return false;
}

bool wait_for(const std::function<bool()>& cond, std::chrono::milliseconds limit = 10s) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        if (cond()) return true;
        std::this_thread::sleep_for(20ms);
    }
    return cond();
}

TEST(Cluster, RelaysAcrossHubsInOrderWithTheBytesUnchangedAndListsEveryHubsMasters) {
    SKIP_WITHOUT_NATS();
    NatsServer nats;
    ASSERT_NE(nats.port(), 0);
    Hub a(nats.url()), b(nats.url());
    Peer master(a.port()), slave(b.port());
    master.send(hello("MASTER", "M1"));
    ASSERT_TRUE(next_event(master, "HELLO_ACK"));
    slave.send(hello("SLAVE"));
    ASSERT_TRUE(next_event(slave, "HELLO_ACK"));
    ASSERT_TRUE(subscribe(slave, "M1"));

    // Hub B lists hub A's master beside its own (none), with A's connection address; the
    // default stays B's own (none).
    slave.send(message("MASTERS_LIST_REQUEST", Json::object(), uuid4()));
    const auto list = next_event(slave, "MASTERS_LIST_RESPONSE");
    ASSERT_TRUE(list);
    ASSERT_EQ((*list)["payload"]["masters"].size(), 1u) << list->dump();
    EXPECT_EQ((*list)["payload"]["masters"][0]["master_id"], "M1");
    EXPECT_TRUE((*list)["payload"]["default_master_id"].is_null()) << list->dump();

    ASSERT_TRUE(await_path(master, slave));
    std::vector<Json> sent;
    for (int i = 0; i < 300; ++i) {
        sent.push_back(open_event(i));
        master.send(sent.back());
    }
    const Json snapshot =
        message("SNAPSHOT", Json::object({{"positions", Json::array()}}), uuid4());
    master.send(snapshot);
    for (const Json& m : sent) {
        const auto got = next_event(slave, "OPEN");
        ASSERT_TRUE(got);
        // The frame the other hub relays is the one hub A encoded: equal as a message and in
        // its bytes.
        ASSERT_EQ(encode_frame(*got), encode_frame(m));
    }
    EXPECT_EQ(next_event(slave, "SNAPSHOT"), snapshot);

    // A slave that subscribes later on hub B gets the snapshot that came through NATS.
    Peer late(b.port());
    late.send(hello("SLAVE"));
    ASSERT_TRUE(next_event(late, "HELLO_ACK"));
    late.send(message("SUBSCRIBE", Json::object({{"master_id", "M1"}}), uuid4()));
    ASSERT_TRUE(next_event(late, "SUBSCRIBE_ACK"));
    EXPECT_EQ(next_event(late, "SNAPSHOT"), snapshot);

    // Hub A stops: its goodbye takes M1 off hub B's list.
    a.stop();
    EXPECT_TRUE(wait_for([&] {
        slave.send(message("MASTERS_LIST_REQUEST", Json::object(), uuid4()));
        const auto l = next_event(slave, "MASTERS_LIST_RESPONSE");
        return l && (*l)["payload"]["masters"].empty();
    }));
}

TEST(Cluster, ARepeatIsDroppedWhicheverHubSeesItFirst) {
    SKIP_WITHOUT_NATS();
    NatsServer nats;
    ASSERT_NE(nats.port(), 0);
    Hub a(nats.url()), b(nats.url());
    // The master's connection to A and its new one to B (as after a move) both speak for M1.
    Peer on_a(a.port()), on_b(b.port()), slave(b.port());
    on_a.send(hello("MASTER", "M1"));
    ASSERT_TRUE(next_event(on_a, "HELLO_ACK"));
    on_b.send(hello("MASTER", "M1"));
    ASSERT_TRUE(next_event(on_b, "HELLO_ACK"));
    slave.send(hello("SLAVE"));
    ASSERT_TRUE(next_event(slave, "HELLO_ACK"));
    ASSERT_TRUE(subscribe(slave, "M1"));
    ASSERT_TRUE(await_path(on_a, slave));

    const Json first = open_event(1), second = open_event(2);
    on_a.send(first);  // through NATS, then again directly
    ASSERT_EQ(next_event(slave, "OPEN"), first);
    on_b.send(first);
    on_b.send(second);  // directly, then again through NATS
    ASSERT_EQ(next_event(slave, "OPEN"), second);
    on_a.send(second);
    const Json marker = open_event(3);
    on_a.send(marker);
    EXPECT_EQ(next_event(slave, "OPEN"), marker);  // nothing repeated came before it
}

// Publishes on NATS as a foreign client would: the plain text protocol over a socket.
class RawNatsClient {
  public:
    RawNatsClient(int port, const std::string& token)
        : sock_(Socket::connect("127.0.0.1", port, 5.0)) {
        sock_->set_timeout(2.0);
        Json connect = Json::object({{"verbose", false}, {"pedantic", false}});
        if (!token.empty()) connect["auth_token"] = token;
        send("CONNECT " + connect.dump() + "\r\nPING\r\n");
    }
    void send(const std::string& text) { sock_->send_all(text.data(), text.size()); }
    void pub(const std::string& subject, const std::string& data) {
        send("PUB " + subject + " " + std::to_string(data.size()) + "\r\n" + data + "\r\n");
    }
    // What the server said within the time-out.
    std::string read_all() {
        std::string out;
        char buf[4096];
        try {
            for (;;) {
                const std::size_t n = sock_->recv_some(buf, sizeof buf);
                if (n == 0) break;
                out.append(buf, n);
            }
        } catch (const Error&) {
        }
        return out;
    }

  private:
    std::shared_ptr<Socket> sock_;
};

TEST(Cluster, BadMessagesFromNatsAreDroppedWithAWarningAndForeignersCannotPublish) {
    SKIP_WITHOUT_NATS();
    testutil::TempDir dir;
    const std::string token = "s3cret-" + uuid4();
    const std::string creds = (dir.path() / "nats.cred").string();
    std::ofstream(creds) << token << "\n";
    NatsServer nats(0, token);
    ASSERT_NE(nats.port(), 0);
    Hub b(nats.url(), creds);
    Peer slave(b.port());
    slave.send(hello("SLAVE"));
    ASSERT_TRUE(next_event(slave, "HELLO_ACK"));
    // M1 is known to hub B only through an announcement.
    RawNatsClient insider(nats.port(), token);
    Json ann = Json::object(
        {{"hub", "other"},
         {"masters",
          Json::array({Json::object(
              {{"master_id", "M1"}, {"login", 1}, {"server", "S"}, {"addr", "127.0.0.1:1"}})})},
         {"ask", false}});
    ASSERT_TRUE(subscribe(slave, "M1", [&] { insider.pub("kestrune.test.hubs", ann.dump()); }));
    const std::string subject = "kestrune.test.master.M1";

    // A foreign client without the token is turned away, and nothing it sends arrives.
    RawNatsClient foreign(nats.port(), "");
    foreign.pub(subject, encode_frame(open_event(666)));
    EXPECT_NE(foreign.read_all().find("Authorization Violation"), std::string::npos);

    const std::string good = encode_frame(open_event(1));
    struct Case {
        const char* name;
        std::string bytes;
        const char* reason;
    };
    const Case cases[] = {
        {"not a frame", "hello", "invalid frame length"},
        {"cut short", std::string(2, '\0'), "incomplete frame"},
        {"bytes after the frame", good + "x", "bytes after the frame"},
        {"header says more", good.substr(0, good.size() - 1), "incomplete frame"},
        {"zero length", std::string(4, '\0'), "invalid frame length"},
        {"not JSON",
         std::string("\0\0\0\x03"
                     "abc",
                     7),
         "invalid JSON"},
        {"not a trading event",
         encode_frame(message("HELLO", Json::object({{"role", "SLAVE"}}), uuid4())),
         "not a trading event or SNAPSHOT"},
    };
    for (const Case& c : cases) insider.pub(subject, c.bytes);
    // Until the subscription is in place, a good frame may go unheard: send until one arrives.
    bool arrived = false;
    for (int i = 0; i < 100 && !arrived; ++i) {
        insider.pub(subject, good);
        slave.socket().set_timeout(0.1);
        arrived = next_event(slave, "OPEN").has_value();
    }
    ASSERT_TRUE(arrived);
    // Now every bad kind again, then one last good frame: only that one arrives.
    b.hub_sink->clear();
    for (const Case& c : cases) insider.pub(subject, c.bytes);
    const Json last = open_event(2);
    insider.pub(subject, encode_frame(last));
    slave.socket().set_timeout(5.0);
    std::optional<Json> got;
    do {
        got = next_event(slave, "OPEN");
    } while (got && (*got)["payload"]["master_ticket"] == 1);
    EXPECT_EQ(got, last);
    const auto warnings =
        b.hub_sink->messages("cluster: dropped a message of master M1 from NATS: ");
    ASSERT_EQ(warnings.size(), std::size(cases));
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(cases[i].name);
        EXPECT_NE(warnings[i].find(cases[i].reason), std::string::npos) << warnings[i];
    }
}

TEST(Cluster, NatsDownAtStartGoneAndBackLeavesLocalRelayingAloneWithOneWarningPerChange) {
    SKIP_WITHOUT_NATS();
    const int port = free_port();
    const std::string url = "nats://127.0.0.1:" + std::to_string(port);
    Hub a(url), b(url);
    Peer master(a.port()), local(a.port()), remote(b.port());
    master.send(hello("MASTER", "M1"));
    ASSERT_TRUE(next_event(master, "HELLO_ACK"));
    for (Peer* s : {&local, &remote}) {
        s->send(hello("SLAVE"));
        ASSERT_TRUE(next_event(*s, "HELLO_ACK"));
    }
    local.send(message("SUBSCRIBE", Json::object({{"master_id", "M1"}}), uuid4()));
    ASSERT_TRUE(next_event(local, "SUBSCRIBE_ACK"));
    // NATS is down: hub A relays to its own slave all the same.
    const Json e1 = open_event(1);
    master.send(e1);
    EXPECT_EQ(next_event(local, "OPEN"), e1);
    EXPECT_TRUE(wait_for([&] {
        return a.sink->count("cluster: NATS not reachable; relaying locally and retrying") == 1;
    }));

    auto nats = std::make_unique<NatsServer>(port);
    ASSERT_EQ(nats->port(), port);
    ASSERT_TRUE(subscribe(remote, "M1"));
    ASSERT_TRUE(await_path(master, remote));
    EXPECT_EQ(a.sink->count("cluster: joined NATS as cluster \"test\""), 1);

    // NATS goes away: local relaying goes on; one warning.
    nats->stop();
    EXPECT_TRUE(wait_for([&] {
        return a.sink->count("cluster: lost NATS; relaying locally and reconnecting") == 1;
    }));
    const Json e2 = open_event(2);
    master.send(e2);
    EXPECT_EQ(next_event(local, "OPEN"), e2);

    // Back: once hub B has subscribed again, its slave hears the master again. (Plain NATS
    // keeps nothing for a subscriber that is not there yet: what the master sent meanwhile
    // reaches hub B's slaves through the master's next snapshot.)
    nats = std::make_unique<NatsServer>(port);
    ASSERT_EQ(nats->port(), port);
    EXPECT_TRUE(
        wait_for([&] { return a.sink->count("cluster: NATS is back; joined again") == 1; }));
    ASSERT_TRUE(await_path(master, remote));
    const Json e3 = open_event(3);
    master.send(e3);
    EXPECT_EQ(next_event(remote, "OPEN"), e3);
    EXPECT_EQ(a.sink->count("cluster: lost NATS; relaying locally and reconnecting"), 1);
    EXPECT_EQ(a.sink->count("cluster: NATS not reachable; relaying locally and retrying"), 1);
}

// A slave as the application runs it: a TCPClient given several hubs, saying HELLO and
// SUBSCRIBE after every dial, keeping what it receives.
class MovingSlave {
  public:
    MovingSlave(std::vector<int> ports, std::string master_id) : master_id_(std::move(master_id)) {
        ClientConfig cfg;
        cfg.host = "127.0.0.1";
        cfg.port = ports.front();
        for (std::size_t i = 1; i < ports.size(); ++i)
            cfg.more_hubs.emplace_back("127.0.0.1", ports[i]);
        cfg.reconnect_min_s = 0.1;
        client_ = std::make_unique<TCPClient>(
            cfg,
            [this](const Json& m) {
                const std::string kind = m.value("event", "");
                if (kind == "HELLO_ACK") {
                    client_->send(
                        message("SUBSCRIBE", Json::object({{"master_id", master_id_}}), uuid4()));
                    return;
                }
                std::lock_guard l(m_);
                got_.push_back(m);
                cv_.notify_all();
            },
            [this](const std::string& status) {
                if (status == "connected") client_->send(hello("SLAVE"));
            });
        client_->connect();
    }
    ~MovingSlave() { client_->shutdown(5.0); }
    // The next message of one of `kinds` (others skipped), within `limit`.
    std::optional<Json> next(const std::set<std::string>& kinds,
                             std::chrono::milliseconds limit = 10s) {
        std::unique_lock l(m_);
        for (;;) {
            while (read_ < got_.size()) {
                const Json& m = got_[read_++];
                if (kinds.contains(m.value("event", ""))) return m;
            }
            if (!cv_.wait_for(l, limit, [&] { return read_ < got_.size(); })) return std::nullopt;
        }
    }

  private:
    std::string master_id_;
    std::mutex m_;
    std::condition_variable cv_;
    std::vector<Json> got_;
    std::size_t read_ = 0;
    std::unique_ptr<TCPClient> client_;
};

TEST(Cluster, ASlaveWhoseHubDiesMovesToTheNextAndCatchesUpFromTheKeptSnapshot) {
    SKIP_WITHOUT_NATS();
    NatsServer nats;
    ASSERT_NE(nats.port(), 0);
    Hub a(nats.url()), b(nats.url()), c(nats.url());
    Peer master(a.port()), witness(c.port());  // C's own follower of M1
    master.send(hello("MASTER", "M1"));
    ASSERT_TRUE(next_event(master, "HELLO_ACK"));
    witness.send(hello("SLAVE"));
    ASSERT_TRUE(next_event(witness, "HELLO_ACK"));
    ASSERT_TRUE(subscribe(witness, "M1"));
    ASSERT_TRUE(await_path(master, witness));

    MovingSlave slave({b.port(), c.port()}, "M1");
    // Through hub B once its subscription is in place.
    const std::set<std::string> copied{"OPEN", "SNAPSHOT"};
    const auto snapshot = [](int n) {
        Json positions = Json::array();
        for (int i = 0; i < n; ++i) positions.push_back(Json::object({{"ticket", i}}));
        return message("SNAPSHOT", Json::object({{"positions", positions}}), uuid4());
    };
    bool through_b = false;
    for (int i = 0; i < 100 && !through_b; ++i) {
        const Json s1 = snapshot(1);
        master.send(s1);
        ASSERT_EQ(next_event(witness, "SNAPSHOT"), s1);
        through_b = slave.next(copied, 200ms) == s1;
    }
    ASSERT_TRUE(through_b);
    const Json e1 = open_event(1);
    master.send(e1);
    ASSERT_EQ(slave.next(copied), e1);

    // Hub B goes; meanwhile the master opens position 2 and then sends its snapshot.
    b.stop();
    const Json e2 = open_event(2), s2 = snapshot(2);
    master.send(e2);
    master.send(s2);
    ASSERT_EQ(next_event(witness, "SNAPSHOT"), s2);  // hub C keeps it
    // On hub C the slave gets the snapshot kept there right after SUBSCRIBE (the older one, if
    // it came back before the master sent the new one), then what the master sends: the new
    // snapshot holding position 2 reaches it either way, so nothing is lost. Hub C may hand it
    // an event again that hub B had already delivered (C heard it later): the slave's copy book
    // drops such a repeat by its msg_id.
    std::optional<Json> got;
    do {
        got = slave.next(copied);
    } while (got && *got != s2 && (*got == e1 || *got == e2 || (*got)["event"] == "SNAPSHOT"));
    ASSERT_EQ(got, s2);
    const Json e3 = open_event(3);
    master.send(e3);
    EXPECT_EQ(slave.next(copied), e3);
}

TEST(Cluster, HubRefusesClusterSettingsThatWouldLeakOrCannotWork) {
    testutil::TempDir dir;
    const std::string empty = (dir.path() / "empty").string();
    std::ofstream(empty) << "\n";
    struct Case {
        std::vector<std::string> args;
        const char* says;
    };
    const Case cases[] = {
        {{"--cluster", "nats://user:pw@127.0.0.1:4222"}, "credentials do not go in a URL"},
        {{"--cluster", "127.0.0.1:4222"}, "not a NATS URL"},
        {{"--cluster", "nats://127.0.0.1:4222", "--cluster-name", "a.b"}, "the name must be"},
        {{"--cluster", "nats://127.0.0.1:4222", "--cluster-credentials",
          (dir.path() / "none").string()},
         "cannot read"},
        {{"--cluster", "nats://127.0.0.1:4222", "--cluster-credentials", empty}, "holds no token"},
        {{"--cluster-name", "x"}, "go with --cluster"},
        {{"--engine", "threaded", "--cluster", "nats://127.0.0.1:4222"}, "needs the async engine"},
    };
    for (const Case& c : cases) {
        std::vector<std::string> argv{bin("kestrune-hub"), "--host", "127.0.0.1", "--port", "0"};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        ChildProcess hub(argv);
        SCOPED_TRACE(c.says);
        EXPECT_EQ(hub.wait(), 2);
        EXPECT_NE(hub.err_text().find(c.says), std::string::npos) << hub.err_text();
    }
}

}  // namespace
}  // namespace kestrune::testing
