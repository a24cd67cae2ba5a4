/*
 * Runs the TCP hub on a loopback port the system picks and drives it through real client sockets,
 * checking its status texts, log lines and what each peer receives. The ServerTest fixture starts
 * one server per test, gathers status and log lines, and hands out Client connections. Those
 * connections are either held without registering (connect) or registered with a HELLO whose
 * acknowledgement has been read (join). Most checks use expect_next, which compares msg_ids, so a
 * stray message that arrives first fails the test as surely as a missing one.
 */
#include "transport/tcp_server.h"

#include "hub_test_support.h"
#include "core/utils.h"
#include "transport/messages.h"

#include <gtest/gtest.h>

#include <cstring>

namespace kestrune::testing {
namespace {

// Builds a HELLO message whose payload always has `role`, and has `account` only when one is
// given, so a null account leaves the key out rather than sending it as null.
Json hello(const std::string& role, Json account = nullptr, std::optional<std::string> msg_id = {}) {
    Json payload = Json::object();
    payload["role"] = role;
    if (!account.is_null()) payload["account"] = std::move(account);
    return message("HELLO", std::move(payload), std::move(msg_id));
}

// One test connection: the Peer socket plus what the test has learned about it from the server
// side.
struct Client {
    std::unique_ptr<Peer> peer;
    std::string addr;  // as the server sees it
    Json ack;          // payload of its HELLO_ACK (null when it has not registered)

    // Forwards to the Peer, so tests write c->send(...) rather than c.peer->send(...).
    Peer* operator->() { return peer.get(); }
};

class ServerTest : public ::testing::Test {
protected:
    // Both line stores are shared pointers so the lambdas handed to the server keep them alive for
    // as long as the server holds those lambdas.
    std::shared_ptr<Lines> logs = std::make_shared<Lines>();
    std::shared_ptr<Lines> statuses = std::make_shared<Lines>();
    std::unique_ptr<TCPServer> server;
    int next_id = 0;

    // Port 0 makes the system choose a free port; tests read the port actually chosen from
    // bound_port().
    void start(int max_clients = 200, double socket_timeout_s = 10.0) {
        ServerConfig cfg;
        cfg.host = "127.0.0.1";
        cfg.port = 0;
        cfg.max_clients = max_clients;
        cfg.socket_timeout_s = socket_timeout_s;
        server = std::make_unique<TCPServer>(cfg, [s = statuses](const std::string& t) { s->add(t); },
                                             capture_logger(logs));
        server->start();
    }

    // A held connection, not registered.
    Client connect() {
        // The new connection is found by waiting for the server's client count to grow by one and
        // then taking the last entry, which assumes clients() lists the newest connection last and
        // that no other connection arrives meanwhile.
        const std::size_t before = server->clients().size();
        Client c{std::make_unique<Peer>(server->bound_port()), {}, nullptr};
        EXPECT_TRUE(wait_until([&] { return server->clients().size() == before + 1; }));
        c.addr = server->clients().back().text();
        return c;
    }

    // A connection registered with `role`; its HELLO_ACK payload in `ack`.
    Client join(const std::string& role, Json account = nullptr) {
        Client c = connect();
        c->send(hello(role, std::move(account)));
        auto ack = c->recv_event("HELLO_ACK");
        EXPECT_TRUE(ack.has_value());
        // `ack` stays null if no HELLO_ACK came; the EXPECT above has already recorded that
        // failure.
        if (ack) c.ack = (*ack)["payload"];
        return c;
    }

    // Each call gets a fresh master_ticket from next_id and a fresh msg_id from uuid4(), so the
    // hub's repeat filter never drops two events built by the same test.
    Json event(const std::string& ev) { return message(ev, Json::object({{"master_ticket", ++next_id}, {"symbol", "EURUSD"}}), uuid4()); }

    // The next message `c` receives is `expected` (by msg_id): nothing else came before it.
    static void expect_next(Client& c, const Json& expected) {
        // Reads a single message only, so anything queued before `expected` is what gets compared
        // and the check fails.
        auto got = c->recv();
        ASSERT_TRUE(got.has_value()) << c.addr;
        EXPECT_EQ((*got)["msg_id"], expected["msg_id"]) << c.addr << " got " << json_dump(*got);
    }
};

TEST_F(ServerTest, StartReportsListeningAndStopEmptiesClientsAtOnce) {
    start();
    // Port 0 configured: the status names the port the system chose.
    const std::string where = "127.0.0.1:" + std::to_string(server->bound_port());
    EXPECT_EQ(statuses->all(), std::vector<std::string>{"listening " + where});
    EXPECT_TRUE(logs->has("INFO | listening on " + where));
    // `a` registers and `b` only connects, which is why the metadata snapshot below holds one
    // entry while two connections are open.
    Client a = join("SLAVE");
    Client b = connect();
    EXPECT_TRUE(logs->wait_for("INFO | client connected " + a.addr));
    EXPECT_EQ(server->client_meta_snapshot().size(), 1u);

    const int port = server->bound_port();
    server->stop();
    EXPECT_TRUE(server->clients().empty());
    EXPECT_EQ(statuses->all().back(), "stopped");
    EXPECT_TRUE(logs->has("INFO | server stopped"));
    EXPECT_TRUE(a->closed_by_peer());
    EXPECT_TRUE(b->closed_by_peer());
    // Unlike clients(), the metadata snapshot is only waited on, not required to be empty at once.
    EXPECT_TRUE(wait_until([&] { return server->client_meta_snapshot().empty(); }));
    // The port is closed. (Wine closes a listening socket a moment after the call returns.)
    EXPECT_TRUE(wait_until([&] {
        try {
            // Constructing a Peer connects; the loop ends once that connect throws OSError.
            Peer late{port};
            return false;
        } catch (const OSError&) {
            return true;
        }
    }));
}

TEST_F(ServerTest, FirstMasterIsActiveAndASecondOneIsIgnored) {
    start();
    // The role is sent in lower case; the ack and the log show it upper-cased.
    Client m1 = join("master", Json::object({{"login", 501}, {"server", "Demo-1"}, {"trade_mode", 0}, {"leverage", 100}}));
    EXPECT_EQ(m1.ack, Json::parse(R"({"role":"MASTER","active_master":")" + m1.addr + "\"}"));
    EXPECT_TRUE(logs->has("INFO | registered MASTER @ " + m1.addr + " login=501 server=Demo-1 mode=0 leverage=100"));
    EXPECT_TRUE(logs->wait_for("INFO | HELLO acknowledged -> " + m1.addr + " role=MASTER"));

    Client m2 = join("MASTER");
    EXPECT_EQ(m2.ack["role"], "SECONDARY_MASTER");
    EXPECT_EQ(m2.ack["active_master"], m1.addr);
    EXPECT_TRUE(logs->has("INFO | registered SECONDARY_MASTER @ " + m2.addr + " login=null server=null mode=null leverage=null"));

    Client s = join("SLAVE");
    const Json ignored = event("OPEN");
    // The secondary's event is sent first, so if the hub relayed it, it would reach the slave
    // ahead of `relayed` and expect_next would fail.
    m2->send(ignored);
    const Json relayed = event("OPEN");
    m1->send(relayed);
    expect_next(s, relayed);
    EXPECT_TRUE(logs->wait_for("INFO | ignored OPEN from non-active sender role=SECONDARY_MASTER @ " + m2.addr));

    // The active master stays active after a repeated HELLO, and only its events reach the slave.
    m1->send(hello("MASTER"));
    auto again = m1->recv_event("HELLO_ACK");
    ASSERT_TRUE(again);
    EXPECT_EQ((*again)["payload"]["role"], "MASTER");
    m2->send(event("CLOSE"));
    ASSERT_TRUE(logs->wait_for(
        "INFO | ignored CLOSE from non-active sender role=SECONDARY_MASTER @ " + m2.addr));
    const Json after = event("CLOSE");
    m1->send(after);
    expect_next(s, after);
}

TEST_F(ServerTest, NoPromotionWhenTheActiveMasterLeaves) {
    start();
    Client m1 = join("MASTER");
    Client m2 = join("MASTER");
    Client s = join("SLAVE");
    m1->close();
    // Two metadata entries left (the secondary master and the slave) means the hub has dropped the
    // closed master.
    ASSERT_TRUE(wait_until([&] { return server->client_meta_snapshot().size() == 2; }));

    const Json still_ignored = event("CLOSE");
    m2->send(still_ignored);
    ASSERT_TRUE(logs->wait_for("ignored CLOSE from non-active sender role=SECONDARY_MASTER @ " + m2.addr));

    // A new HELLO makes it active.
    m2->send(hello("MASTER"));
    auto ack = m2->recv_event("HELLO_ACK");
    ASSERT_TRUE(ack);
    EXPECT_EQ((*ack)["payload"]["role"], "MASTER");
    EXPECT_EQ((*ack)["payload"]["active_master"], m2.addr);
    const Json relayed = event("CLOSE");
    m2->send(relayed);
    expect_next(s, relayed);
}

TEST_F(ServerTest, ActiveMasterIsAConnectionNotARole) {
    // A later HELLO of the active master under another role keeps it active: its events still
    // reach the slaves, and the waiting master stays secondary until the first one ends.
    start();
    Client m1 = join("MASTER");
    Client m2 = join("MASTER");
    Client s = join("SLAVE");
    for (const Json& payload :
         {Json::object({{"role", "OBSERVER"}}), Json::object({{"rol", "MASTER"}})}) {
        SCOPED_TRACE(json_dump(payload));
        m1->send(message("HELLO", payload));
        auto ack = m1->recv_event("HELLO_ACK");
        ASSERT_TRUE(ack);
        EXPECT_EQ((*ack)["payload"]["active_master"], m1.addr);
        m2->send(hello("MASTER"));
        ack = m2->recv_event("HELLO_ACK");
        ASSERT_TRUE(ack);
        EXPECT_EQ((*ack)["payload"]["role"], "SECONDARY_MASTER");
        EXPECT_EQ((*ack)["payload"]["active_master"], m1.addr);

        const std::string ignored_line =
            "ignored OPEN from non-active sender role=SECONDARY_MASTER @ " + m2.addr;
        // wait_for is given the count before sending, so on the second pass it waits for a new
        // ignored line instead of matching the first pass's.
        const std::size_t ignored_before = logs->count(ignored_line);
        m2->send(event("OPEN"));
        ASSERT_TRUE(logs->wait_for(ignored_line, ignored_before + 1));
        const Json relayed = event("OPEN");
        m1->send(relayed);
        expect_next(s, relayed);
    }
    EXPECT_EQ(logs->count("registered UNKNOWN @ " + m1.addr), 1u);
}

TEST_F(ServerTest, TradingEventsReachSlavesOnly) {
    start();
    Client m1 = join("MASTER");
    Client m2 = join("MASTER");  // secondary
    Client s1 = join("slave");
    // OBSERVER, the secondary master and the unregistered connection must not get trading events;
    // the marker below shows that none arrived ahead of it.
    Client other = join("OBSERVER");
    Client unregistered = connect();
    Client s2 = join("SLAVE");

    const Json from_unknown = event("OPEN");
    unregistered->send(from_unknown);
    ASSERT_TRUE(logs->wait_for("ignored OPEN from non-active sender role=UNKNOWN @ " + unregistered.addr));
    const Json from_slave = event("BE");
    s1->send(from_slave);
    ASSERT_TRUE(logs->wait_for("ignored BE from non-active sender role=SLAVE @ " + s1.addr));

    // The kind is compared upper-cased; the relayed message keeps its own letter case.
    Json lower = event("modify_sltp");
    // The slaves receive the message with the original "modify_sltp" event name.
    m1->send(lower);
    expect_next(s1, lower);
    expect_next(s2, lower);

    // Everybody but the sender gets a non-trading message, so it marks what each one got.
    const Json marker = message("HEARTBEAT", Json::object(), uuid4());
    s1->send(marker);
    // If the earlier OPEN, BE or modify_sltp had reached any of these, it would come before the
    // marker and fail here.
    expect_next(m1, marker);
    expect_next(m2, marker);
    expect_next(other, marker);
    expect_next(unregistered, marker);
    expect_next(s2, marker);
}

TEST_F(ServerTest, NonTradingMessagesReachEveryOtherConnection) {
    start();
    Client m = join("MASTER");
    Client s1 = join("SLAVE");
    Client s2 = join("SLAVE");
    Client unregistered = connect();
    // SUBSCRIBE is not a trading event, so it goes to every other connection, including the
    // unregistered one.
    const Json sub = message("SUBSCRIBE", Json::object({{"master_id", "x"}}), uuid4());
    s1->send(sub);
    expect_next(m, sub);
    expect_next(s2, sub);
    expect_next(unregistered, sub);
    // Not back to the sender: its next message is the one that follows.
    const Json next = message("ANYTHING", Json::object(), uuid4());
    s2->send(next);
    // s1 would read its own SUBSCRIBE back here if the hub echoed to the sender.
    expect_next(s1, next);
}

TEST_F(ServerTest, RepeatedMessageIdsAreDroppedAcrossConnections) {
    start();
    Client m1 = join("MASTER");
    Client s = join("SLAVE");
    const Json open = event("OPEN");
    m1->send(open);
    expect_next(s, open);

    // The master reconnects and sends the same event again: relayed once only.
    m1->close();
    // One entry left (the slave) means the first master is gone, so the new connection becomes the
    // active MASTER and its event is not ignored on role grounds.
    ASSERT_TRUE(wait_until([&] { return server->client_meta_snapshot().size() == 1; }));
    Client m2 = join("MASTER");
    EXPECT_EQ(m2.ack["role"], "MASTER");
    m2->send(open);
    // The drop is logged against the new connection although the msg_id was first seen on the old
    // one, so the hub keeps seen ids beyond a single connection.
    ASSERT_TRUE(logs->wait_for("dup drop msg_id=" + open["msg_id"].get<std::string>() + " ev=OPEN from MASTER"));

    // Messages without an id are never repetitions.
    Json no_id = event("CLOSE");
    no_id.erase("msg_id");
    m2->send(no_id);
    m2->send(no_id);
    // Both copies arrive, so a missing msg_id is never treated as a repeat.
    for (int i = 0; i < 2; ++i) {
        auto got = s->recv();
        ASSERT_TRUE(got);
        EXPECT_EQ((*got)["event"], "CLOSE");
    }
}

TEST_F(ServerTest, RepeatedHelloIsAnsweredEveryTime) {
    start();
    Client c = connect();
    for (int i = 0; i < 3; ++i) {
        // Every HELLO carries the same msg_id; each one is still answered and registered again, so
        // HELLO bypasses the repeat filter.
        c->send(hello("SLAVE", nullptr, "same-id"));
        auto ack = c->recv();
        ASSERT_TRUE(ack);
        EXPECT_EQ((*ack)["event"], "HELLO_ACK");
    }
    EXPECT_FALSE(logs->has("dup drop"));
    EXPECT_EQ(logs->count("registered SLAVE @ " + c.addr), 3u);
}

TEST_F(ServerTest, RegistrationMetadataKeepsMemberOrderAndItsPlace) {
    start();
    Client a = connect();
    // The peer-supplied "addr" is replaced by the real address in its existing position, and
    // "Slave" becomes "SLAVE" in place.
    a->send(message("HELLO", Json::parse(R"({"x":1,"addr":"spoofed","role":"Slave"})")));
    ASSERT_TRUE(a->recv_event("HELLO_ACK"));
    Client b = connect();
    // With no "role", "client_type" supplies the role; "role" and then "addr" are appended after
    // the sent members, and the null account is kept.
    b->send(message("HELLO", Json::parse(R"({"client_type":"slave","account":null})")));
    ASSERT_TRUE(b->recv_event("HELLO_ACK"));
    Client c = connect();
    // A null payload still registers, with role UNKNOWN and nothing but role and address.
    c->send(message("HELLO", nullptr));
    ASSERT_TRUE(c->recv_event("HELLO_ACK"));

    auto meta = server->client_meta_snapshot();
    ASSERT_EQ(meta.size(), 3u);
    EXPECT_EQ(json_dump(meta[0]), R"({"x":1,"addr":")" + a.addr + R"(","role":"SLAVE"})");
    EXPECT_EQ(json_dump(meta[1]), R"({"client_type":"slave","account":null,"role":"SLAVE","addr":")" + b.addr + "\"}");
    EXPECT_EQ(json_dump(meta[2]), R"({"role":"UNKNOWN","addr":")" + c.addr + "\"}");

    // A later HELLO replaces the metadata in its place.
    a->send(message("HELLO", Json::parse(R"({"role":"observer"})")));
    ASSERT_TRUE(a->recv_event("HELLO_ACK"));
    meta = server->client_meta_snapshot();
    ASSERT_EQ(meta.size(), 3u);
    // The old members, "x" among them, are gone; the entry is replaced whole but keeps index 0.
    EXPECT_EQ(json_dump(meta[0]), R"({"role":"OBSERVER","addr":")" + a.addr + "\"}");
}

TEST_F(ServerTest, MaxClientsRejectsTheNextConnectionUntilOneLeaves) {
    start(/*max_clients=*/200);
    std::vector<std::unique_ptr<Peer>> peers;
    // Raw Peers, not Clients, so this 200-connection setup does not wait on the server once per
    // connect; the 30 s allowance below covers them all.
    for (int i = 0; i < 200; ++i) peers.push_back(std::make_unique<Peer>(server->bound_port()));
    ASSERT_TRUE(wait_until([&] { return server->clients().size() == 200; }, 30s));

    // The 201st connection is accepted and closed straight away, not left pending.
    Peer rejected(server->bound_port());
    EXPECT_TRUE(rejected.closed_by_peer());
    EXPECT_TRUE(logs->wait_for("WARNING | client rejected (max_clients)"));

    peers.front()->close();
    ASSERT_TRUE(wait_until([&] { return server->clients().size() == 199; }));
    // Once a slot is free, a new connection registers normally and the count is back at the limit.
    Client late = join("SLAVE");
    EXPECT_EQ(late.ack["role"], "SLAVE");
    EXPECT_EQ(server->clients().size(), 200u);
}

TEST_F(ServerTest, SlaveThatStopsReadingIsDroppedAndTheOthersGoOn) {
    // The hub gives up on a write after 5 s: a reader that a loaded machine leaves unscheduled
    // for a moment is not taken for one that stopped reading. Its own side waits longer still,
    // as does the master, whose bytes the hub does not read while a write to the stuck slave
    // waits.
    start(200, /*socket_timeout_s=*/5.0);
    Client m = join("MASTER");
    Client stuck = join("SLAVE");
    Client reader = join("SLAVE");
    m->socket().set_timeout(60.0);
    reader->socket().set_timeout(60.0);
    // Three connections here; after the stuck slave is dropped the count should be held - 1.
    const std::size_t held = server->clients().size();

    // Big events fill the stuck slave's socket buffers; the reader drains its own.
    constexpr int N = 120;
    std::vector<std::string> ids;
    for (int i = 0; i < N; ++i) ids.push_back(uuid4());
    // The reader thread checks that it gets all N events in order, so dropping the stuck slave
    // must not lose or reorder messages for the others.
    std::thread drain([&] {
        for (int i = 0; i < N; ++i) {
            auto got = reader->recv();
            ASSERT_TRUE(got) << i;
            EXPECT_EQ((*got)["msg_id"], ids[static_cast<std::size_t>(i)]);
        }
    });
    for (int i = 0; i < N; ++i) {
        // Each event carries 200000 bytes of padding, about 24 MB over N = 120 events, far more
        // than the stuck slave's socket buffers hold, so one of the hub's writes to it must wait
        // out the 5 s timeout.
        Json e = message("OPEN", Json::object({{"pad", std::string(200000, 'z')}}), ids[static_cast<std::size_t>(i)]);
        m->send(e);
    }
    drain.join();
    EXPECT_TRUE(wait_until([&] { return server->clients().size() == held - 1; }));
    // The metadata keeps the master and the reader only.
    EXPECT_TRUE(wait_until([&] { return server->client_meta_snapshot().size() == 2; }));
}

// One malformed input sent on a fresh connection, with the exact failure text the hub must log
// when closing it.
struct BadInput {
    const char* name;
    std::string bytes;
    const char* error;  // the failure in the "client disconnected" line
};

// Frames `text` as the hub reads it: a 4-byte big-endian length, then the bytes. For "[1,2]" the
// header is 00 00 00 05.
std::string frame_of_text(const std::string& text) {
    std::string f(4, '\0');
    const auto n = static_cast<std::uint32_t>(text.size());
    f[0] = static_cast<char>(n >> 24);
    f[1] = static_cast<char>(n >> 16);
    f[2] = static_cast<char>(n >> 8);
    f[3] = static_cast<char>(n);
    return f + text;
}

TEST_F(ServerTest, BadInputEndsOnlyItsOwnConnection) {
    start();
    Client m = join("MASTER");
    Client s = join("SLAVE");
    // The HTTP request line is not a frame; its first four bytes read as a length and are
    // rejected. Lengths 0 and 2^32-1 are both out of range.
    const std::vector<BadInput> cases = {
        {"garbage", "GET / HTTP/1.1\r\n\r\n", "invalid frame length: 1195725856"},
        {"length 0", std::string(4, '\0'), "invalid frame length: 0"},
        {"length 2^32-1", std::string(4, '\xFF'), "invalid frame length: 4294967295"},
        {"array payload", frame_of_text("[1,2]"),
         "invalid message: expected a JSON object, got array"},
        {"not json", frame_of_text("{oops"),
         "invalid JSON: Missing a name for object member. at offset 1"},
        {"event not text", frame_of_text(R"({"event":5})"),
         "invalid message: \"event\" is not text"},
        {"role not text", frame_of_text(R"({"event":"HELLO","payload":{"role":5}})"),
         "invalid HELLO: role is not text"},
        {"hello payload text", frame_of_text(R"({"event":"hello","payload":"x"})"),
         "invalid HELLO: payload is not an object"},
        {"closed mid-frame", frame_of_text(R"({"event":"OPEN"})").substr(0, 9), "socket closed"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Client bad = connect();
        bad->send_raw(c.bytes);
        // The mid-frame case keeps 9 of 20 bytes: the header announces 16 bytes of body but only 5
        // follow, so the hub is still reading when the peer closes.
        if (std::string(c.name) == "closed mid-frame") bad->close();
        EXPECT_TRUE(
            logs->wait_exact("INFO | client disconnected " + bad.addr + " (" + c.error + ")"));
        // Two connections remain (master and slave), so only the bad connection ended.
        ASSERT_TRUE(wait_until([&] { return server->clients().size() == 2; }));
        // The hub goes on: the master's events still reach the slave.
        const Json e = event("OPEN");
        m->send(e);
        expect_next(s, e);
    }
}

TEST_F(ServerTest, PeerTextCannotForgeLogLines) {
    start();
    Client c = connect();
    // Role, account values and source carry line breaks, an escape sequence and other control
    // text; each must appear escaped in the log.
    Json m = message("HELLO", Json::object({{"role", "slave\n2024-01-01 00:00:00,000 | ERROR | forged"},
                                            {"account", Json::object({{"login", "1\r\n"}, {"server", "a\x1b[2Jb"}})}}));
    m["source"] = "x\ny";
    c->send(m);
    ASSERT_TRUE(c->recv_event("HELLO_ACK"));
    // U+2028 in the event name and a newline in the msg_id are also escaped when the repeat is
    // logged.
    c->send(message("OPEN\u2028", Json::object(), "id\n1"));
    c->send(message("OPEN\u2028", Json::object(), "id\n1"));
    ASSERT_TRUE(logs->wait_for("dup drop msg_id=id\\n1 ev=OPEN\\u2028 from SLAVE\\n2024"));
    for (const auto& line : logs->all()) {
        EXPECT_EQ(line.find_first_of("\r\n\x1b"), std::string::npos) << line;
        EXPECT_EQ(line.find("\u2028"), std::string::npos) << line;
    }
    EXPECT_TRUE(logs->has("rx HELLO from x\\ny @ " + c.addr));
    // The role is upper-cased before escaping, so the escaped text shows the forged part in
    // capitals.
    EXPECT_TRUE(logs->has("registered SLAVE\\n2024-01-01 00:00:00,000 | ERROR | FORGED @ " + c.addr +
                          " login=1\\r\\n server=a\\x1b[2Jb mode=null"));
}

TEST_F(ServerTest, BroadcastFromTheOwnerSkipsTheExcludedAndDropsFailedWrites) {
    start();
    Client a = join("SLAVE");
    Client b = join("MASTER");
    const Json msg = message("NOTICE", Json::object(), uuid4());
    // The second argument names a connection to skip, so only `b` gets the first NOTICE.
    server->broadcast(msg, ClientAddress::parse(a.addr));
    expect_next(b, msg);
    const Json all = message("NOTICE", Json::object(), uuid4());
    server->broadcast(all);
    expect_next(a, all);
    expect_next(b, all);

    // Too large to frame: nobody gets it and nobody is dropped.
    server->broadcast(message("NOTICE", Json::object({{"blob", std::string(MAX_FRAME_BYTES, 'b')}})));
    EXPECT_TRUE(logs->has("WARNING | broadcast failed: frame too large: "));
    EXPECT_EQ(server->clients().size(), 2u);
}

TEST_F(ServerTest, StatusHandlerMayAskForThePortAndStopTheServer) {
    // The handler runs outside the server's lock: both calls used to wait on it for ever.
    ServerConfig cfg;
    cfg.host = "127.0.0.1";
    cfg.port = 0;
    // Set after construction but before start(), the only call in this test that makes the handler
    // run.
    TCPServer* self = nullptr;
    std::vector<std::string> seen;
    int port_seen = -1;
    TCPServer srv(cfg, [&](const std::string& text) {
        seen.push_back(text);
        if (text.rfind("listening ", 0) == 0) {
            // Both calls come from inside the status handler that start() invokes; the test only
            // finishes if neither waits on the server's lock.
            port_seen = self->bound_port();
            self->stop();
        }
    });
    self = &srv;
    srv.start();
    ASSERT_GT(port_seen, 0);
    EXPECT_EQ(seen, (std::vector<std::string>{"listening 127.0.0.1:" + std::to_string(port_seen), "stopped"}));
    // After stop() the server reports port 0.
    EXPECT_EQ(srv.bound_port(), 0);
}

TEST_F(ServerTest, StartFailsOnABusyPortWithoutStatus) {
    // Holds a listening socket on a system-chosen port so the server's bind to that port fails.
    auto busy = Listener::listen("127.0.0.1", 0);
    ServerConfig cfg;
    cfg.host = "127.0.0.1";
    cfg.port = busy->local_port();
    TCPServer s(cfg, [st = statuses](const std::string& t) { st->add(t); }, capture_logger(logs));
    EXPECT_THROW(s.start(), OSError);
    // A failed start emits no status text at all, not even "stopped".
    EXPECT_EQ(statuses->size(), 0u);
}

}  // namespace
}  // namespace kestrune::testing
