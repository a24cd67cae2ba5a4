// The authenticating event-loop hub over real loopback connections: sessions and tokens,
// refusals, the HELLO deadline, reloads, per-connection limits, and TLS on both ends with a CA
// made in the test. Every wait has a deadline.
#include "core/errors.h"
#include "support/temp_dir.h"
#include "core/utils.h"
#include "hub_test_support.h"
#ifndef KESTRUNE_NO_TLS
#include "test_ca.h"
#endif
#include "transport/async_tcp_server.h"
#include "transport/frame.h"
#include "transport/frame_blocking.h"
#include "transport/hub_accounts.h"
#include "transport/messages.h"
#include "transport/socket.h"
#include "transport/tcp_client.h"
#include "transport/tls.h"

#include <gtest/gtest.h>
#include <asio/connect.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#ifndef KESTRUNE_NO_TLS
#include <asio/ssl.hpp>
#endif
#include <asio/write.hpp>

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

using namespace kestrune;
using namespace std::chrono_literals;
using kestrune::testing::Lines;
#ifndef KESTRUNE_NO_TLS
using kestrune::testing::TestCa;
#endif
using kestrune::testing::wait_until;

namespace {

// Four account keys, one per account that accounts() builds (alice, desk, bob, tap). Only their
// SHA-256 hex goes into the accounts text, and expect_no_secret checks that no log line carries
// one.
const std::string MASTER_KEY = "k-master-7f3a9c1e5b2d4f6a8c0e";
const std::string DESK_KEY = "k-desk-2b4d6f8a0c1e3a5c7e9b";
const std::string SLAVE_KEY = "k-slave-9e8d7c6b5a4f3e2d1c0b";
const std::string TAP_KEY = "k-tap-1a2b3c4d5e6f7a8b9c0d";

// Builds the accounts document as text and parses it. alice may be MASTER with no master_ids list,
// desk may be MASTER only as desk-1, bob may be SLAVE following only 501@Demo-1, and tap may be
// SLAVE following "*". Passing false leaves alice out, which the reload test uses to make her key
// unknown.
std::shared_ptr<const Accounts> accounts(bool with_alice = true) {
    std::string text = R"({"accounts": [)";
    if (with_alice)
        text += R"({"name": "alice", "key_sha256": ")" + sha256_hex(MASTER_KEY) +
                R"(", "roles": ["MASTER"]},)";
    // desk's entry always follows, so the comma written after alice's entry always separates two
    // entries, and the array stays valid either way.
    text += R"({"name": "desk", "key_sha256": ")" + sha256_hex(DESK_KEY) +
            R"(", "roles": ["MASTER"], "master_ids": ["desk-1"]},
      {"name": "bob", "key_sha256": ")" +
            sha256_hex(SLAVE_KEY) + R"(", "roles": ["SLAVE"], "master_ids": ["501@Demo-1"]},
      {"name": "tap", "key_sha256": ")" +
            sha256_hex(TAP_KEY) + R"(", "roles": ["SLAVE"], "master_ids": ["*"]}]})";
    return std::make_shared<const Accounts>(Accounts::parse(text));
}

// One hub on 127.0.0.1, port chosen by the system, with its log lines kept.
class Hub {
  public:
    explicit Hub(HubSecurity sec, ServerConfig cfg = {}) {
        cfg.host = "127.0.0.1";
        cfg.port = 0;
        server_ = std::make_unique<AsyncTCPServer>(cfg, nullptr,
                                                   kestrune::testing::capture_logger(lines));
        server_->set_security(std::move(sec));
        server_->start();
        EXPECT_TRUE(wait_until([&] { return server_->bound_port() != 0; }));
    }
    // Stops the server and waits up to 10 seconds for it to end. A false result from wait_ended is
    // not checked here.
    ~Hub() {
        server_->stop();
        server_->wait_ended(10.0);
    }
    int port() const { return server_->bound_port(); }
    AsyncTCPServer& server() { return *server_; }
    std::shared_ptr<Lines> lines = std::make_shared<Lines>();

  private:
    std::unique_ptr<AsyncTCPServer> server_;
};

// One blocking connection to the hub, plain or TLS.
class Conn {
  public:
    explicit Conn(int port, const std::optional<TlsClientConfig>& tls = std::nullopt)
        : sock_(Socket::connect("127.0.0.1", port, 5.0)) {
        sock_->set_timeout(5.0);
        if (tls) sock_->start_tls(*tls, "127.0.0.1", 5.0);
    }
    void send(const Json& msg) { send_frame(*sock_, msg); }
    void send_raw(const std::string& bytes) { sock_->send_all(bytes.data(), bytes.size()); }
    void set_timeout(double timeout_s) { sock_->set_timeout(timeout_s); }
    // Sets the timeout on every call and turns any Error into nullopt. A timeout, a close and a
    // bad frame therefore look the same; closed_by_hub is the way to tell them apart.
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
        // Each recv gets the full timeout_s. If unrelated messages keep arriving, the total wait
        // can exceed timeout_s.
        for (;;) {
            auto m = recv(timeout_s);
            if (!m || m->value("event", "") == event) return m;
        }
    }
    // The hub closed the connection (whatever it sent before).
    bool closed_by_hub(double timeout_s = 5.0) {
        // Reads and discards frames until one throws. Catch clauses are tried in order, so
        // ConnectionError and TimeoutError are matched before the general Error. A timeout means
        // the connection was still open after timeout_s of silence.
        sock_->set_timeout(timeout_s);
        try {
            for (;;) recv_frame(*sock_);
        } catch (const ConnectionError&) {
            return true;
        } catch (const TimeoutError&) {
            return false;
        } catch (const Error&) {
            return true;  // reset
        }
    }
    // Registers with `key`; the "HELLO_ACK" (nothing when refused).
    std::optional<Json> hello(const std::string& key, const std::string& role,
                              Json extra = Json::object(), int version = 2) {
        // Every HELLO carries account login 501 on server Demo-1. The test
        // SlavesGetOnlyTheMastersTheirAccountMayFollow shows that alice, sending no master_id, is
        // then followed as 501@Demo-1.
        Json payload =
            Json::object({{"role", role}, {"account", {{"login", 501}, {"server", "Demo-1"}}}});
        // Members of extra overwrite or add to the payload, for example a master_id or a different
        // role.
        for (auto& [k, v] : extra.items()) payload[k] = v;
        Json m = make_hub_message(EV_HELLO, payload);
        // The version goes at the top level (bob_v1 sends 1). The key is sent twice, at the top
        // level and inside "auth".
        m["version"] = version;
        m["account_key"] = key;
        m["auth"] = Json::object({{"account_key", key}});
        send(m);
        // Skips every other kind until an ack or a denial. On a refusal or a silent close,
        // last_refusal holds what came (nullopt if nothing did) and token keeps its old value.
        auto ack = recv_event_any({EV_HELLO_ACK, EV_AUTH_DENIED});
        if (!ack || (*ack)["event"] != EV_HELLO_ACK) {
            last_refusal = ack;
            return std::nullopt;
        }
        // A missing session_token yields an empty token. expect_no_secret skips empty strings, so
        // that cannot match every line.
        token = (*ack)["payload"].value("session_token", "");
        return ack;
    }
    // Uses recv's default five-second timeout for each message. It returns nullopt as soon as one
    // recv fails.
    std::optional<Json> recv_event_any(const std::vector<std::string>& events) {
        for (;;) {
            auto m = recv();
            if (!m) return m;
            for (const auto& e : events)
                if (m->value("event", "") == e) return m;
        }
    }
    // An "OPEN" carrying `with_token` (none: no "auth" member); its msg_id.
    std::string open(const std::optional<std::string>& with_token) {
        // The payload is fixed, and the msg_id comes from make_hub_message. nullopt leaves out
        // "auth" entirely, which is the "no token at all" case in the session test.
        Json m =
            make_hub_message("OPEN", Json::object({{"master_ticket", 7}, {"symbol", "EURUSD"}}));
        if (with_token) m["auth"] = Json::object({{"session_token", *with_token}});
        send(m);
        return m["msg_id"];
    }
    std::string token;
    std::optional<Json> last_refusal;

  private:
    std::shared_ptr<Socket> sock_;
};

// Security with the test accounts and a HELLO deadline; every other field keeps its default.
HubSecurity with_accounts(double hello_timeout_s = 5.0) {
    HubSecurity sec;
    sec.accounts = accounts();
    sec.hello_timeout_s = hello_timeout_s;
    return sec;
}

// Log lines never carry a key or a token.
void expect_no_secret(const Lines& lines, const std::vector<std::string>& secrets) {
    // An empty string is skipped because find("") matches at position 0 of every line, which would
    // report a secret everywhere.
    for (const auto& line : lines.all()) {
        for (const auto& s : secrets) {
            if (s.empty()) continue;
            EXPECT_EQ(line.find(s), std::string::npos) << "secret in: " << line;
        }
    }
}

// alice and desk are masters, and follower (tap's key) subscribes to desk-1. desk sends three
// OPENs, with alice's token, with no token, and with its own token, and only the third may reach
// follower.
TEST(HubSession, EventsPassOnlyWithTheSenderConnectionsOwnToken) {
    Hub hub(with_accounts());
    Conn alice(hub.port()), desk(hub.port()), follower(hub.port());
    ASSERT_TRUE(alice.hello(MASTER_KEY, "MASTER"));
    ASSERT_TRUE(desk.hello(DESK_KEY, "MASTER", {{"master_id", "desk-1"}}));
    ASSERT_TRUE(follower.hello(TAP_KEY, "SLAVE"));
    // The session token issued on HELLO_ACK is checked to be 32 characters, and distinct per
    // connection.
    ASSERT_EQ(alice.token.size(), 32u);
    EXPECT_NE(alice.token, desk.token);
    follower.send(make_hub_message(EV_SUBSCRIBE, Json::object({{"master_id", "desk-1"}})));
    auto sub = follower.recv_event(EV_SUBSCRIBE_ACK);
    ASSERT_TRUE(sub);
    EXPECT_EQ((*sub)["payload"]["ok"], true);

    desk.open(alice.token);   // a token stolen from another connection
    desk.open(std::nullopt);  // no token at all
    // Frames from one connection are handled in order, so the good OPEN arriving first at follower
    // shows the earlier two were dropped, not delayed.
    const std::string good = desk.open(desk.token);
    auto got = follower.recv_event("OPEN");
    ASSERT_TRUE(got);
    EXPECT_EQ((*got)["msg_id"], good);                       // the first two never arrived
    EXPECT_EQ((*got)["auth"]["session_token"], desk.token);  // relayed as sent

    // Two drops within one second: one warning.
    EXPECT_TRUE(hub.lines->wait_for("WARNING | dropped OPEN @ "));
    // Only the stolen token gives a mismatch line, and the two drops share one rate-limited
    // warning.
    EXPECT_EQ(hub.lines->count("session token does not match"), 1u);
    EXPECT_EQ(hub.lines->count("WARNING | dropped OPEN"), 1u);
    expect_no_secret(*hub.lines,
                     {MASTER_KEY, DESK_KEY, TAP_KEY, alice.token, desk.token, follower.token});
}

// Each case uses a fresh connection: an unknown key, bob's slave key asking for MASTER, and desk
// asking for a master id outside its list. Each must see AUTH_DENIED with the reason, then a
// close, then a log line naming the reason.
TEST(HubSession, RefusedHelloIsAnsweredWithItsReasonThenClosed) {
    Hub hub(with_accounts());
    struct Case {
        std::string key, role;
        Json extra;
        std::string reason;
    } cases[] = {
        {"not-a-key", "MASTER", Json::object(), "unknown key"},
        {SLAVE_KEY, "MASTER", Json::object(), "role not allowed"},
        {DESK_KEY, "MASTER", {{"master_id", "501@Demo-1"}}, "master id not allowed"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.reason);
        Conn peer(hub.port());
        // hello returns nullopt on refusal, leaving the AUTH_DENIED message in last_refusal.
        EXPECT_FALSE(peer.hello(c.key, c.role, c.extra));
        ASSERT_TRUE(peer.last_refusal);
        EXPECT_EQ((*peer.last_refusal)["event"], EV_AUTH_DENIED);
        EXPECT_EQ((*peer.last_refusal)["payload"]["reason"], c.reason);
        EXPECT_TRUE(peer.closed_by_hub());
        EXPECT_TRUE(hub.lines->wait_for("(auth_denied: " + c.reason + ")"));
    }
    // Nobody was registered: the masters list is empty for a valid session.
    Conn tap(hub.port());
    // tap may follow any master, so an empty masters list proves none of the refused HELLOs
    // registered anything.
    ASSERT_TRUE(tap.hello(TAP_KEY, "SLAVE"));
    tap.send(make_hub_message(EV_MASTERS_LIST_REQUEST, Json::object()));
    auto list = tap.recv_event(EV_MASTERS_LIST_RESPONSE);
    ASSERT_TRUE(list);
    EXPECT_TRUE((*list)["payload"]["masters"].empty());
    expect_no_secret(*hub.lines, {SLAVE_KEY, DESK_KEY, "not-a-key", tap.token});
}

TEST(HubSession, WithoutAHelloFirstAndInTimeTheConnectionCloses) {
    // A 0.3 s HELLO deadline. silent sends nothing, while chatty sends a heartbeat first, and each
    // is closed with its own reason.
    Hub hub(with_accounts(0.3));
    Conn silent(hub.port());
    Conn chatty(hub.port());
    chatty.send(make_hub_message(EV_HEARTBEAT, Json::object()));
    EXPECT_TRUE(chatty.closed_by_hub());
    EXPECT_TRUE(hub.lines->wait_for("(auth: first message not HELLO)"));
    EXPECT_TRUE(silent.closed_by_hub());
    EXPECT_TRUE(hub.lines->wait_for("(hello_timeout)"));
    // A session is not subject to the deadline.
    Conn slave(hub.port());
    ASSERT_TRUE(slave.hello(SLAVE_KEY, "SLAVE"));
    // 1.5 s is five times the deadline; false here means the read timed out with the connection
    // still open.
    EXPECT_FALSE(slave.closed_by_hub(1.5));
}

// desk registers first and so becomes the default master. bob and bob_v1 share bob's key (bob_v1
// with protocol version 1), which may follow only 501@Demo-1, and tap may follow anything.
TEST(HubSession, SlavesGetOnlyTheMastersTheirAccountMayFollow) {
    Hub hub(with_accounts());
    Conn desk(hub.port());
    ASSERT_TRUE(desk.hello(DESK_KEY, "MASTER", {{"master_id", "desk-1"}}));  // the default master
    Conn bob(hub.port()), bob_v1(hub.port()), tap(hub.port());
    ASSERT_TRUE(bob.hello(SLAVE_KEY, "SLAVE"));
    ASSERT_TRUE(bob_v1.hello(SLAVE_KEY, "SLAVE", Json::object(), 1));
    ASSERT_TRUE(tap.hello(TAP_KEY, "SLAVE"));
    bob.send(make_hub_message(EV_SUBSCRIBE, Json::object({{"master_id", "desk-1"}})));
    auto refused = bob.recv_event(EV_SUBSCRIBE_ACK);
    ASSERT_TRUE(refused);
    EXPECT_EQ((*refused)["payload"]["ok"], false);
    // The refusal is an ack with ok false and msg "not allowed", not a closed connection.
    EXPECT_EQ((*refused)["payload"]["msg"], "not allowed");

    // bob and bob_v1 follow desk-1 by default (the room's rule) but may not receive it.
    const std::string first = desk.open(desk.token);
    auto at_tap = tap.recv_event("OPEN");
    ASSERT_TRUE(at_tap);
    // Only tap is checked for the first OPEN here; bob's turn comes below.
    EXPECT_EQ((*at_tap)["msg_id"], first);
    // alice's master id is bob's to follow.
    Conn alice(hub.port());
    ASSERT_TRUE(alice.hello(MASTER_KEY, "MASTER"));
    bob.send(make_hub_message(EV_SUBSCRIBE, Json::object({{"master_id", "501@Demo-1"}})));
    ASSERT_TRUE(bob.recv_event(EV_SUBSCRIBE_ACK));
    // alice has no master_id in her HELLO, so bob's subscription to 501@Demo-1 is what routes this
    // OPEN to him.
    const std::string second = alice.open(alice.token);
    auto at_bob = bob.recv_event("OPEN");
    ASSERT_TRUE(at_bob);
    // recv_event would have returned desk's earlier OPEN had it been queued to bob, so getting
    // `second` first shows it never was.
    EXPECT_EQ((*at_bob)["msg_id"], second);  // desk-1's event never reached bob
    // bob_v1 never subscribed to alice and may not receive desk-1, so nothing arrives within 0.5
    // s.
    EXPECT_FALSE(bob_v1.recv_event("OPEN", 0.5));
}

TEST(HubSession, KeptSnapshotsReachOnlySlavesThatMayFollowTheirMaster) {
    Hub hub(with_accounts());
    Conn desk(hub.port());
    ASSERT_TRUE(desk.hello(DESK_KEY, "MASTER", {{"master_id", "desk-1"}}));  // the default master
    // A snapshot from the default master, authenticated with desk's own token, for the hub to keep
    // and hand to slaves that join later.
    Json snap = make_hub_message(EV_SNAPSHOT, Json::object({{"seq", 1}, {"positions", Json::array()}}));
    snap["auth"] = Json::object({{"session_token", desk.token}});
    desk.send(snap);
    // A slave that may follow any master gets the kept snapshot right after its HELLO_ACK (which
    // also shows the hub has kept it) ...
    Conn tap(hub.port());
    ASSERT_TRUE(tap.hello(TAP_KEY, "SLAVE"));
    // recv_event skips anything else, so the snapshot need not be the very first message after the
    // ack.
    auto at_tap = tap.recv_event(EV_SNAPSHOT);
    ASSERT_TRUE(at_tap);
    EXPECT_EQ((*at_tap)["msg_id"], snap["msg_id"]);
    // ... one whose account may not follow desk-1 follows it by the room's rule, but gets nothing.
    Conn bob(hub.port());
    ASSERT_TRUE(bob.hello(SLAVE_KEY, "SLAVE"));
    // bob's account is limited to 501@Demo-1, so the kept desk-1 snapshot is withheld within the
    // 0.5 s wait.
    EXPECT_FALSE(bob.recv_event(EV_SNAPSHOT, 0.5));
}

TEST(HubSession, ReloadedAccountsCloseTheSessionsTheyNoLongerAllow) {
    Hub hub(with_accounts());
    Conn alice(hub.port()), bob(hub.port());
    ASSERT_TRUE(alice.hello(MASTER_KEY, "MASTER"));
    ASSERT_TRUE(bob.hello(SLAVE_KEY, "SLAVE"));
    // The reload drops alice's account while the hub runs. Her open session must be closed with
    // the "account changed" reason, bob's must stay, and her key must then be refused.
    hub.server().set_accounts(accounts(/*with_alice=*/false));
    EXPECT_TRUE(alice.closed_by_hub());
    EXPECT_TRUE(hub.lines->wait_for("(auth: account changed)"));
    EXPECT_FALSE(bob.closed_by_hub(0.5));
    Conn again(hub.port());
    EXPECT_FALSE(again.hello(MASTER_KEY, "MASTER"));
}

TEST(HubLimits, AFloodingPeerIsClosedWhileTheOthersGoOn) {
    // No accounts are set, so HELLOs without a key are accepted; only the 200 messages-per-second
    // limit applies.
    HubSecurity sec;
    sec.limits.messages_per_s = 200;
    Hub hub(sec);
    Conn master(hub.port()), slave(hub.port()), flooder(hub.port());
    master.send(make_hub_message(EV_HELLO, Json::object({{"role", "MASTER"}, {"master_id", "m"}})));
    ASSERT_TRUE(master.recv_event(EV_HELLO_ACK));
    slave.send(make_hub_message(EV_HELLO, Json::object({{"role", "SLAVE"}})));
    ASSERT_TRUE(slave.recv_event(EV_HELLO_ACK));

    // Atomic because the flood thread reads it while the test thread clears it.
    std::atomic<bool> flooding{true};
    std::thread flood([&] {
        try {
            const std::string frame =
                encode_frame(make_hub_message(EV_HEARTBEAT_ACK, Json::object()));
            std::string burst;
            // One buffer of 100 frames, so each send_raw pushes 100 messages and the limit is
            // crossed within a few sends.
            for (int i = 0; i < 100; ++i) burst += frame;
            while (flooding) flooder.send_raw(burst);
        } catch (const Error&) {
        }
    });
    EXPECT_TRUE(hub.lines->wait_for("(limit: messages per second)"));
    flooding = false;
    flood.join();
    // Drains whatever the hub sent before closing, until the close itself.
    EXPECT_TRUE(flooder.closed_by_hub());
    // The master and the slave were never touched.
    for (int i = 0; i < 20; ++i) {
        const std::string id = master.open(std::nullopt);
        std::optional<Json> got;
        do {
            // Skips heartbeats and any other kind until the OPEN.
            got = slave.recv();
        } while (got && (*got)["event"] != "OPEN");
        ASSERT_TRUE(got) << i;
        EXPECT_EQ((*got)["msg_id"], id);
    }
    // Exactly one limit line: only the flooder was ever limited.
    EXPECT_EQ(hub.lines->count("limit:"), 1u);
}

TEST(HubLimits, ConnectionsThatNeverSayHelloStayBoundedAndGo) {
    ServerConfig cfg;
    // Twenty slots, with a 0.5 s HELLO deadline, against 60 connections that never send anything.
    cfg.max_clients = 20;
    Hub hub(with_accounts(0.5), cfg);
    std::vector<std::unique_ptr<Conn>> idle;
    for (int i = 0; i < 60; ++i) {
        try {
            // A connect the hub refuses may throw; such a connection is simply not kept.
            idle.push_back(std::make_unique<Conn>(hub.port()));
        } catch (const Error&) {
        }
    }
    // The hub holds at most max_clients of them, and each for the HELLO deadline only.
    EXPECT_TRUE(hub.lines->wait_for("client rejected (max_clients)", 40));
    // Read after the first rejection line, so the bound holds at a moment when the hub is full.
    EXPECT_LE(hub.server().client_meta_snapshot().size(), 20u);
    EXPECT_TRUE(hub.lines->wait_for("(hello_timeout)", 20));
    EXPECT_TRUE(wait_until([&] { return hub.server().client_meta_snapshot().empty(); }, 10s));
    // Exactly 20 timeout lines: only admitted connections reach the deadline, and the rejected
    // ones never do.
    EXPECT_EQ(hub.lines->count("(hello_timeout)"), 20u);
    Conn late(hub.port());
    // A key-holding slave can still register once the idle ones are gone, so the slots were freed.
    EXPECT_TRUE(late.hello(SLAVE_KEY, "SLAVE"));
}

// ---- TLS ----

#ifndef KESTRUNE_NO_TLS

class HubTls : public ::testing::Test {
  protected:
    // Members are built in declaration order, so dir exists before the two CAs write into it, and
    // good is issued only after ca is built.
    kestrune::testutil::TempDir dir;
    TestCa ca{dir.path() / "ca"};
    TestCa other_ca{dir.path() / "other"};
    TestCa::Files good = ca.issue("hub", "DNS:localhost,IP:127.0.0.1");

    HubSecurity tls(const TestCa::Files& f) {
        HubSecurity sec = with_accounts();
        sec.tls_cert_file = f.cert;
        sec.tls_key_file = f.key;
        // A 2 s handshake limit, which the silent connection in
        // PlaintextGarbageAndCutRecordsCostOnlyTheirConnection runs into.
        sec.tls_handshake_timeout_s = 2.0;
        return sec;
    }
    // Trusts the test CA's file only, so a certificate from other_ca fails to verify.
    TlsClientConfig client() const { return TlsClientConfig{ca.ca_file(), ""}; }
};

TEST_F(HubTls, SessionsRunOverTlsWithTheHubsCertificateChecked) {
    Hub hub(tls(good));
    Conn master(hub.port(), client());
    ASSERT_TRUE(master.hello(MASTER_KEY, "MASTER"));

    // The slave through TCPClient, as the applications use it, naming the hub "localhost".
    ClientConfig cc;
    cc.host = "localhost";
    cc.port = hub.port();
    cc.tls = true;
    cc.tls_ca_file = ca.ca_file();
    // got is declared before slave, so it outlives the client whose callbacks write into it.
    Lines got;
    std::unique_ptr<TCPClient> slave;
    slave = std::make_unique<TCPClient>(
        cc,
        [&](const Json& m) {
            got.add(m.value("event", ""));
            if (m.value("event", "") == EV_HEARTBEAT) return;
        },
        [&](const std::string& s) {
            got.add("status " + s);
            // The HELLO is sent from the status callback. connect() is called only after slave is
            // assigned, so the pointer is set by the time "connected" is reported.
            if (s == "connected") {
                Json h = make_hub_message(EV_HELLO, Json::object({{"role", "SLAVE"}}));
                h["auth"] = Json::object({{"account_key", SLAVE_KEY}});
                slave->send(h);
            }
        });
    slave->connect();
    ASSERT_TRUE(got.wait_exact(EV_HELLO_ACK));
    master.open(master.token);
    EXPECT_TRUE(got.wait_exact("OPEN"));
    // Shuts the client down before the locals it captured go away.
    slave->shutdown(10.0);
    expect_no_secret(*hub.lines, {MASTER_KEY, SLAVE_KEY, master.token});
}

// Far more than the sockets hold, sent while the slaves do not read: the hub's TLS writes stop
// part-way and go on with the same bytes once the slaves read, and every event arrives whole and
// in order.
TEST_F(HubTls, WritesThatStopPartWayGoOnWithEveryEventInOrder) {
    constexpr int READERS = 2;
    // 1500 frames of about 8 KiB each, roughly 12 MiB per slave, far more than the socket buffers
    // hold.
    constexpr int EVENTS = 1500;  // about 8 KiB each: 12 MiB per slave
    HubSecurity sec = tls(good);
    // Zeroed peer limits and out_queue_max; the test expects no connection to be dropped under
    // this load.
    sec.limits = PeerLimitsConfig{0, 0, 0};
    ServerConfig cfg;
    cfg.out_queue_max = 0;
    Hub hub(sec, cfg);
    Conn master(hub.port(), client());
    ASSERT_TRUE(master.hello(MASTER_KEY, "MASTER"));
    std::vector<std::unique_ptr<Conn>> slaves;
    for (int r = 0; r < READERS; ++r) {
        slaves.push_back(std::make_unique<Conn>(hub.port(), client()));
        ASSERT_TRUE(slaves.back()->hello(TAP_KEY, "SLAVE"));
    }
    const std::string pad(8 * 1024, 'p');
    std::string bytes;
    for (int i = 0; i < EVENTS; ++i) {
        Json m = make_hub_message("OPEN", Json::object({{"master_ticket", i}, {"comment", pad}}));
        m["auth"] = Json::object({{"session_token", master.token}});
        bytes += encode_frame(m);
    }
    // A sanitizer build takes a while to read 12 MiB: the master waits as long as it takes.
    master.set_timeout(60.0);
    std::string send_error;
    // The send runs on its own thread because it blocks while the slaves are not reading. Its
    // error text is checked only after join.
    std::thread sender([&] {
        try {
            master.send_raw(bytes);
        } catch (const std::exception& e) {
            send_error = e.what();
        }
    });
    // Gives the hub time to fill the slaves' sockets, so its TLS writes stop part-way before
    // anyone reads.
    std::this_thread::sleep_for(500ms);
    std::vector<int> received(READERS, 0);
    std::vector<std::thread> readers;
    for (int r = 0; r < READERS; ++r) {
        // Each reader owns received[r] until join. It stops at the first missing event or at one
        // whose ticket or padding differs, so the count says how far order and content held.
        readers.emplace_back([&, r] {
            while (received[r] < EVENTS) {
                auto m = slaves[r]->recv_event("OPEN", 30.0);
                if (!m || (*m)["payload"]["master_ticket"] != received[r] ||
                    (*m)["payload"]["comment"] != pad)
                    break;
                ++received[r];
            }
        });
    }
    for (auto& t : readers) t.join();
    sender.join();
    EXPECT_EQ(send_error, "");
    for (int r = 0; r < READERS; ++r) EXPECT_EQ(received[r], EVENTS) << "slave " << r;
    EXPECT_EQ(hub.lines->count("client disconnected"), 0u);
}

// A client that writes on after the hub has closed its TLS connection gets an error, and its
// process goes on (a write to a closed connection must not raise SIGPIPE).
TEST_F(HubTls, WritingToAClosedConnectionIsAnErrorNotTheEndOfTheProcess) {
    // The refused client keeps writing 64 KiB chunks, up to 200 of them, until a send throws
    // Error. Ending this test at all shows the process was not killed by the write.
    Hub hub(tls(good));
    Conn refused(hub.port(), client());
    ASSERT_FALSE(refused.hello("not-a-key", "SLAVE"));
    ASSERT_TRUE(refused.closed_by_hub());
    const std::string chunk(64 * 1024, 'x');
    bool failed = false;
    for (int i = 0; i < 200 && !failed; ++i) {
        try {
            refused.send_raw(chunk);
        } catch (const Error&) {
            failed = true;
        }
    }
    EXPECT_TRUE(failed);
}

TEST_F(HubTls, RefusedCertificatesAreOneClearLineAndANewDial) {
    // Issued with both validity offsets negative, a window already over, so verification reports
    // an expired certificate.
    const TestCa::Files expired = ca.issue("expired", "DNS:localhost,IP:127.0.0.1", -7200, -3600);
    struct Case {
        const char* what;
        TestCa::Files server;
        std::string ca_file;
        std::string name;
        std::string reason;
    } cases[] = {
        {"wrong host name", good, ca.ca_file(), "hub.invalid", "hostname mismatch"},
        {"expired", expired, ca.ca_file(), "", "certificate has expired"},
        {"unknown CA", good, other_ca.ca_file(), "", "unable to get local issuer certificate"},
        {"system store", good, "", "", "unable to get local issuer certificate"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Hub hub(tls(c.server));
        ClientConfig cc;
        cc.host = "127.0.0.1";
        cc.port = hub.port();
        cc.tls = true;
        cc.tls_ca_file = c.ca_file;
        cc.tls_server_name = c.name;
        // Equal minimum and maximum reconnect delays of 0.05 s make the client re-dial almost at
        // once after each refused handshake.
        cc.reconnect_min_s = 0.05;
        cc.reconnect_max_s = 0.05;
        auto log_lines = std::make_shared<Lines>();
        Lines statuses;
        TCPClient client(
            cc, [](const Json&) {}, [&](const std::string& s) { statuses.add(s); },
            kestrune::testing::capture_logger(log_lines));
        client.connect();
        EXPECT_TRUE(statuses.wait_for(
            "disconnected: tls handshake failed: certificate verify failed: " + c.reason, 2))
            << (statuses.size() ? statuses.all().back() : std::string());
        // "connected" is also a substring of every "disconnected: ..." line, so the two counts are
        // equal only if no plain "connected" status ever appeared.
        EXPECT_EQ(statuses.count("connected"),
                  statuses.count("disconnected: "));  // never "connected"
        EXPECT_TRUE(log_lines->has("WARNING | disconnected: tls handshake failed"));
        client.shutdown(10.0);
        // Each refused handshake leaves the hub running.
        EXPECT_TRUE(hub.server().running());
    }
}

TEST_F(HubTls, PlaintextGarbageAndCutRecordsCostOnlyTheirConnection) {
    // The good session is set up first, and each bad connection below lives in its own block, so
    // it closes at the block's end.
    Hub hub(tls(good));
    Conn good_client(hub.port(), client());
    ASSERT_TRUE(good_client.hello(TAP_KEY, "SLAVE"));
    {
        Conn plain(hub.port());  // a HELLO frame where a TLS ClientHello belongs
        plain.send(make_hub_message(EV_HELLO, Json::object({{"role", "SLAVE"}})));
        EXPECT_TRUE(plain.closed_by_hub());
    }
    EXPECT_TRUE(hub.lines->wait_for("tls handshake failed"));
    {
        Conn garbage(hub.port());
        garbage.send_raw(std::string(300, '\xff'));
        EXPECT_TRUE(garbage.closed_by_hub());
    }
    {
        // A handshake record announcing 16 KiB, of which 10 bytes come before the close.
        Conn cut(hub.port());
        cut.send_raw(std::string("\x16\x03\x01\x40\x00", 5) + std::string(10, '\x01'));
    }
    {
        // A finished handshake, then half of an application record.
        asio::io_context io;
        asio::ssl::context ctx(asio::ssl::context::tls_client);
        ctx.load_verify_file(ca.ca_file());
        asio::ssl::stream<asio::ip::tcp::socket> stream(io, ctx);
        stream.next_layer().connect(
            {asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(hub.port())});
        stream.handshake(asio::ssl::stream_base::client);
        const std::string half = std::string("\x17\x03\x03\x00\x40", 5) + std::string(10, '\x02');
        asio::write(stream.next_layer(), asio::buffer(half));
    }
    {
        // A silent connection that never finishes its handshake is closed at the time limit.
        Conn silent(hub.port());
        // Five seconds exceeds the 2 s handshake limit from tls(), so the hub closes first.
        EXPECT_TRUE(silent.closed_by_hub(5.0));
    }
    EXPECT_TRUE(hub.lines->wait_for("tls handshake timed out"));
    // The good session never noticed.
    good_client.send(make_hub_message(EV_MASTERS_LIST_REQUEST, Json::object()));
    // A masters-list round trip on the good session shows it survived every bad connection.
    EXPECT_TRUE(good_client.recv_event(EV_MASTERS_LIST_RESPONSE));
    EXPECT_TRUE(hub.server().running());
}

TEST(HubPlain, ATlsClientHelloCostsOnlyItsConnection) {
    // A hub with default security and no TLS, so a TLS ClientHello arrives where a frame is
    // expected.
    Hub hub(HubSecurity{});
    Conn plain(hub.port());
    plain.send(make_hub_message(EV_HELLO, Json::object({{"role", "SLAVE"}})));
    ASSERT_TRUE(plain.recv_event(EV_HELLO_ACK));
    try {
        // The Conn constructor runs the handshake, so the failure throws here, and the error names
        // it.
        Conn tls(hub.port(), TlsClientConfig{});
        ADD_FAILURE() << "a plaintext hub finished a TLS handshake";
    } catch (const Error& e) {
        EXPECT_NE(std::string(e.what()).find("tls handshake failed"), std::string::npos)
            << e.what();
    }
    EXPECT_TRUE(hub.lines->wait_for("client loop error"));
    plain.send(make_hub_message(EV_MASTERS_LIST_REQUEST, Json::object()));
    // The plain session opened before the failed handshake is still served.
    EXPECT_TRUE(plain.recv_event(EV_MASTERS_LIST_RESPONSE));
}

#else  // a build without TLS (Windows for now)

// In a build without TLS, both the hub given certificate files and a client asked for TLS must
// fail with the same message.
TEST(HubWithoutTls, EveryWayIntoTlsRefusesWithOneMessage) {
    EXPECT_FALSE(tls_available());
    HubSecurity sec = with_accounts();
    sec.tls_cert_file = "hub.pem";
    sec.tls_key_file = "hub.key";
    try {
        Hub refused(sec);
        ADD_FAILURE() << "a hub without TLS took certificate files";
    } catch (const ValueError& e) {
        EXPECT_STREQ(e.what(), "TLS is not available in this build");
    }
    // A client asked for TLS gives up at its handshake in the same words; plain sessions go on.
    Hub hub(HubSecurity{});
    try {
        Conn tls(hub.port(), TlsClientConfig{});
        ADD_FAILURE() << "a TLS handshake without TLS";
    } catch (const OSError& e) {
        // The client's error is an OSError carrying the handshake prefix in front of the shared
        // message.
        EXPECT_STREQ(e.what(), "tls handshake failed: TLS is not available in this build");
    }
    Conn plain(hub.port());
    plain.send(make_hub_message(EV_HELLO, Json::object({{"role", "SLAVE"}})));
    EXPECT_TRUE(plain.recv_event(EV_HELLO_ACK));
}

#endif

}  // namespace
