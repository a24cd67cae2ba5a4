// RegistryRoom: the event-loop hub's decisions, without sockets. The fixture names connections
// by short names (each a connection's address text as well, unless a case gives another) and
// exposes verbs (connect, hello, send, close) so that each case reads as the sequence of events
// it is about. The room itself knows connections by ConnId only.
#include "core/errors.h"
#include "transport/registry_room.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <utility>
#include <vector>

using namespace kestrune;

namespace {

using Keys = std::vector<std::string>;

class AsyncRoom : public ::testing::Test {
  protected:
    RegistryRoom room;
    double now = 1000.0;
    ConnId next_id = 1;
    std::map<std::string, ConnId> ids;    // the test's name -> the connection's id
    std::map<ConnId, std::string> names;  // and back

    // A new connection `name` from `addr` (its name when empty), with an id of its own as the
    // server gives it: a name used again names the newer connection.
    ConnId connect(const std::string& name, const std::string& addr = {}) {
        const ConnId conn = next_id++;
        ids[name] = conn;
        names[conn] = name;
        EXPECT_EQ(room.admit(conn, addr.empty() ? name : addr, now, 200),
                  RegistryRoom::Admit::admitted);
        return conn;
    }

    ConnId id(const std::string& name) const { return ids.at(name); }

    Keys named(const std::vector<ConnId>& conns) const {
        Keys out;
        for (const ConnId c : conns)
            out.push_back(names.count(c) ? names.at(c) : "#" + std::to_string(c));
        return out;
    }

    std::pair<std::string, std::string> entry(std::size_t i) const {
        const auto& [master_id, owner] = room.masters().at(i);
        return {master_id, named({owner}).front()};
    }

    static Json msg(const std::string& event, Json payload = Json::object(), Json version = 2) {
        Json m = Json::object();
        if (!version.is_null()) m["version"] = version;
        m["event"] = event;
        m["payload"] = std::move(payload);
        return m;
    }

    RoomAction send(const std::string& name, const Json& m) {
        return room.on_message(id(name), m.value("event", std::string()), m);
    }

    // A master with an explicit id, or (id empty) with the given account.
    Json master(const std::string& key, const std::string& id) {
        connect(key);
        Json p = {{"role", "MASTER"}, {"master_id", id}};
        return *send(key, msg("HELLO", p)).reply;
    }

    Json slave(const std::string& key, int version) {
        connect(key);
        return *send(key, msg("HELLO", {{"role", "SLAVE"}}, version)).reply;
    }

    Keys route(const std::string& from) {
        return named(send(from, msg("OPEN", {{"master_ticket", 1}})).targets);
    }

    Json list() { return room._masters_list()["payload"]; }
};

TEST_F(AsyncRoom, MasterAccountGivesIdAndIsTheFirstDefault) {
    connect("m:1");
    const Json ack =
        *send("m:1", msg("HELLO",
                         {{"role", "MASTER"}, {"account", {{"login", 501}, {"server", "Demo-1"}}}}))
             .reply;
    EXPECT_EQ(ack["event"], "HELLO_ACK");
    EXPECT_EQ(
        ack["payload"].dump(),
        R"({"role":"MASTER","master_id":"501@Demo-1","default_master_id":"501@Demo-1","hub_caps":["registry","subscribe","rooms","heartbeat","resync"]})");
    // A slave is told the default, and its own master_id is null.
    const Json sack = slave("s:1", 2);
    EXPECT_EQ(sack["payload"]["master_id"], nullptr);
    EXPECT_EQ(sack["payload"]["default_master_id"], "501@Demo-1");
}

TEST_F(AsyncRoom, MakeMasterIdRules) {
    struct Case {
        const char* payload;
        const char* id;
    } cases[] = {
        {R"({"master_id":"A","trader_id":"T","id":"I"})", "A"},
        {R"({"master_id":"","trader_id":"T"})", "T"},
        {R"({"master_id":0,"trader_id":null,"id":77})", "77"},
        {R"({"id":12.5})", "12.5"},
        {R"({"account":{"login":501,"server":"Demo-1"}})", "501@Demo-1"},
        {R"({"account":{"login":"501","server":"Demo-1"}})", "501@Demo-1"},
        {R"({"account":{"login":0,"server":"Demo-1"}})", "master@1.2.3.4:5"},
        {R"({"account":{"login":501,"server":""}})", "master@1.2.3.4:5"},
        {R"({"account":[1,2]})", "master@1.2.3.4:5"},
        {R"({"master_id":true})", "true"},
        {R"({})", "master@1.2.3.4:5"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.payload);
        EXPECT_EQ(RegistryRoom::_make_master_id(Json::parse(c.payload), "1.2.3.4:5"), c.id);
    }
}

TEST_F(AsyncRoom, DefaultPassesInRegistryOrderAsMastersClose) {
    master("a:1", "A");
    master("b:1", "B");
    master("c:1", "C");
    EXPECT_EQ(room.default_master_id(), "A");
    room.remove(id("a:1"));
    EXPECT_EQ(room.default_master_id(), "B");
    room.remove(id("b:1"));
    EXPECT_EQ(room.default_master_id(), "C");
    room.remove(id("c:1"));
    EXPECT_EQ(room.default_master_id(), std::nullopt);
    EXPECT_EQ(list().dump(), R"({"masters":[],"default_master_id":null})");
}

TEST_F(AsyncRoom, SecondConnectionTakesTheIdOver) {
    master("a:1", "A");
    master("b:1", "B");
    master("a:2", "A");  // same id, new connection
    ASSERT_EQ(room.masters().size(), 2u);
    EXPECT_EQ(entry(0), std::make_pair(std::string("A"), std::string("a:2")));  // kept its place
    // The first connection closing changes nothing.
    room.remove(id("a:1"));
    EXPECT_EQ(entry(0).second, "a:2");
    EXPECT_EQ(room.default_master_id(), "A");
    // A repeated HELLO from the owner keeps its place and the default.
    master("b:2", "B");
    send("a:2", msg("HELLO", {{"role", "MASTER"}, {"master_id", "A"}}));
    EXPECT_EQ(room.masters()[0].first, "A");
    EXPECT_EQ(room.default_master_id(), "A");
}

TEST_F(AsyncRoom, ANewIdOrRoleGivesUpTheEntryOwnedBefore) {
    master("a:1", "A");
    master("b:1", "B");
    slave("s:1", 2);  // follows A
    // a:1 registers again as a slave: A leaves the registry as if a:1 had closed.
    send("a:1", msg("HELLO", {{"role", "SLAVE"}}));
    EXPECT_EQ(room.default_master_id(), "B");
    EXPECT_EQ(
        list().dump(),
        R"({"masters":[{"master_id":"B","login":null,"server":null,"addr":"b:1"}],"default_master_id":"B"})");
    EXPECT_EQ(send("s:1", msg("SUBSCRIBE", {{"master_id", "A"}})).reply->at("payload")["msg"],
              "master not found");

    // A flood of "HELLO"s with ever new ids keeps one entry per connection.
    for (int i = 0; i < 1000; ++i)
        send("b:1", msg("HELLO", {{"role", "MASTER"}, {"master_id", "B" + std::to_string(i)}}));
    ASSERT_EQ(room.masters().size(), 1u);
    EXPECT_EQ(room.masters()[0].first, "B999");
    EXPECT_EQ(room.default_master_id(), "B999");

    // An id that another connection took over is not given up by the first one.
    master("c:1", "C");
    master("c:2", "C");
    send("c:1", msg("HELLO", {{"role", "SLAVE"}}));
    EXPECT_EQ(entry(room.masters().size() - 1),
              std::make_pair(std::string("C"), std::string("c:2")));
}

TEST_F(AsyncRoom, WhoReceivesTradingEvents) {
    // Protocol-1 slave before any master: follows none, gets whichever master is the default.
    slave("v1early:1", 1);
    // Protocol-2 slave before any master: nothing until it subscribes.
    slave("v2early:1", 2);
    master("a:1", "A");
    // Protocol-1 slave while A is the default: follows A for good.
    slave("v1late:1", 1);
    // Protocol-2 slave while A is the default: follows A.
    slave("v2late:1", 2);
    master("b:1", "B");

    EXPECT_EQ(route("a:1"), (Keys{"v1early:1", "v1late:1", "v2late:1"}));
    EXPECT_EQ(route("b:1"), Keys{});

    room.remove(id("a:1"));  // B becomes the default
    EXPECT_EQ(route("b:1"), Keys{"v1early:1"});

    // A new HELLO of the protocol-1 slave follows the default of that moment.
    send("v1late:1", msg("HELLO", {{"role", "SLAVE"}}, 1));
    // A protocol-2 slave keeps its earlier choice (A, now gone) at a new HELLO.
    send("v2late:1", msg("HELLO", {{"role", "SLAVE"}}, 2));
    EXPECT_EQ(route("b:1"), (Keys{"v1early:1", "v1late:1"}));

    // After a SUBSCRIBE, any slave follows the subscribed master.
    send("v2early:1", msg("SUBSCRIBE", {{"master_id", "B"}}));
    EXPECT_EQ(route("b:1"), (Keys{"v1early:1", "v2early:1", "v1late:1"}));
}

TEST_F(AsyncRoom, WithoutCompatProtocol1SlavesThatFollowNoneGetNothing) {
    RegistryRoom strict(false);
    strict.admit(1, "s:1", now, 10);
    strict.on_message(1, "HELLO", msg("HELLO", {{"role", "SLAVE"}}, nullptr));
    strict.admit(2, "a:1", now, 10);
    strict.on_message(2, "HELLO", msg("HELLO", {{"role", "MASTER"}, {"master_id", "A"}}));
    EXPECT_TRUE(strict.on_message(2, "OPEN", msg("OPEN")).targets.empty());
}

TEST_F(AsyncRoom, TradingEventsFromAnyoneButAMasterAreDropped) {
    master("a:1", "A");
    slave("s:1", 2);
    slave("s:2", 2);
    connect("u:1");
    for (const char* from : {"s:1", "u:1"}) {
        SCOPED_TRACE(from);
        const RoomAction a = send(from, msg("OPEN"));
        EXPECT_TRUE(a.targets.empty());
        EXPECT_FALSE(a.reply);
    }
    // The sender itself never receives its own event, whatever it follows.
    EXPECT_EQ(route("a:1"), (Keys{"s:1", "s:2"}));
}

TEST_F(AsyncRoom, OtherKindsGoToEveryOtherConnection) {
    master("a:1", "A");
    slave("s:1", 2);
    connect("u:1");
    for (const char* kind : {"HEARTBEAT_ACK", "SOMETHING", ""}) {
        SCOPED_TRACE(kind);
        const RoomAction a = room.on_message(id("s:1"), kind, msg(kind));
        EXPECT_EQ(named(a.targets), (Keys{"a:1", "u:1"}));
        EXPECT_FALSE(a.reply);
    }
}

TEST_F(AsyncRoom, ControlRepliesGoToTheSenderOnly) {
    connect("u:1");
    const RoomAction hb = send("u:1", msg("HEARTBEAT"));
    EXPECT_TRUE(hb.targets.empty());
    EXPECT_EQ(hb.reply->at("event"), "HEARTBEAT_ACK");
    EXPECT_EQ(hb.reply->at("payload").dump(), R"({"ok":true})");
    const RoomAction ml = send("u:1", msg("MASTERS_LIST_REQUEST", nullptr));
    EXPECT_EQ(ml.reply->at("payload").dump(), R"({"masters":[],"default_master_id":null})");
}

TEST_F(AsyncRoom, SubscribeAnswers) {
    master("a:1", "A");
    slave("s:1", 2);
    connect("u:1");
    struct Case {
        const char* from;
        const char* payload;
        const char* answer;
    } cases[] = {
        {"u:1", R"({"master_id":"A"})", R"({"ok":false,"msg":"only slaves can subscribe"})"},
        {"a:1", R"({"master_id":"A"})", R"({"ok":false,"msg":"only slaves can subscribe"})"},
        {"s:1", R"({"master_id":"Z"})", R"({"ok":false,"master_id":"Z","msg":"master not found"})"},
        {"s:1", R"({"master_id":""})", R"({"ok":false,"master_id":null,"msg":"master not found"})"},
        {"s:1", R"({"master_id":0})", R"({"ok":false,"master_id":null,"msg":"master not found"})"},
        {"s:1", R"({"master_id":5})", R"({"ok":false,"master_id":5,"msg":"master not found"})"},
        {"s:1", R"("A")", R"({"ok":false,"master_id":null,"msg":"master not found"})"},
        {"s:1", R"({"master_id":"A"})", R"({"ok":true,"master_id":"A","msg":""})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.payload);
        const RoomAction a = send(c.from, msg("SUBSCRIBE", Json::parse(c.payload)));
        EXPECT_EQ(a.reply->at("event"), "SUBSCRIBE_ACK");
        EXPECT_EQ(a.reply->at("payload").dump(), c.answer);
    }
    // A failed SUBSCRIBE keeps the earlier choice.
    master("b:1", "B");
    send("s:1", msg("SUBSCRIBE", {{"master_id", "nope"}}));
    EXPECT_EQ(route("a:1"), Keys{"s:1"});
}

TEST_F(AsyncRoom, HelloThatCannotBeReadChangesNothing) {
    connect("x:1");
    struct Case {
        const char* hello;
    } cases[] = {
        {R"({"event":"HELLO","payload":{"role":5,"master_id":"X"}})"},
        {R"({"event":"HELLO","payload":{"role":"","client_type":["MASTER"]}})"},
        {R"({"event":"HELLO","version":"two","payload":{"role":"MASTER","master_id":"X"}})"},
        {R"({"event":"HELLO","version":[2],"payload":{"role":"MASTER","master_id":"X"}})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.hello);
        EXPECT_THROW(send("x:1", Json::parse(c.hello)), ValueError);
        EXPECT_TRUE(room.masters().empty());
        EXPECT_EQ(room.sender_role(id("x:1")), "UNKNOWN");
    }
}

TEST_F(AsyncRoom, HelloMetaAndVersions) {
    struct Case {
        const char* hello;
        const char* meta;  // snapshot of the record afterwards
    } cases[] = {
        // Missing version counts as 1; role from client_type, upper-cased.
        {R"({"event":"HELLO","payload":{"client_type":"slave","x":1}})",
         R"({"client_type":"slave","x":1,"protocol_v":1,"role":"SLAVE","addr":"k:1","selected_master_id":null})"},
        // Members already in the payload keep their place.
        {R"({"event":"HELLO","version":"  3 ","payload":{"role":"slave","protocol_v":9}})",
         R"({"role":"SLAVE","protocol_v":3,"addr":"k:1","selected_master_id":null})"},
        {R"({"event":"HELLO","version":2.9,"payload":[1]})",
         R"({"protocol_v":2,"role":"UNKNOWN","addr":"k:1","selected_master_id":null})"},
        {R"({"event":"HELLO","version":true})",
         R"({"protocol_v":1,"role":"UNKNOWN","addr":"k:1","selected_master_id":null})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.hello);
        RegistryRoom r;
        r.admit(7, "k:1", now, 10);
        r.on_message(7, "HELLO", Json::parse(c.hello));
        EXPECT_EQ(r.meta_snapshot().at(0).dump(), c.meta);
    }
}

TEST_F(AsyncRoom, RegistrationLogLine) {
    connect("m:1");
    EXPECT_EQ(
        send("m:1", msg("HELLO", {{"role", "master"}, {"account", {{"login", 501}}}})).log_line,
        "registered MASTER @ m:1 login=501 server=null proto_v=2 master_id=master@m:1");
    connect("s:1");
    EXPECT_EQ(send("s:1", msg("HELLO", {{"role", "SLAVE"}}, nullptr)).log_line,
              "registered SLAVE @ s:1 login=null server=null proto_v=1 master_id=null");
}

TEST_F(AsyncRoom, SnapshotBeforeAnyHello) {
    connect("1.2.3.4:5");
    EXPECT_EQ(
        room.meta_snapshot().at(0).dump(),
        R"({"role":"UNKNOWN","account":{},"protocol_v":1,"addr":"1.2.3.4:5","selected_master_id":null})");
}

TEST_F(AsyncRoom, AdmissionStopsAtMaxClients) {
    RegistryRoom r;
    EXPECT_EQ(r.admit(1, "a:1", now, 2), RegistryRoom::Admit::admitted);
    EXPECT_EQ(r.admit(1, "b:1", now, 2),
              RegistryRoom::Admit::duplicate);  // an id is one connection
    EXPECT_EQ(r.admit(2, "b:1", now, 2), RegistryRoom::Admit::admitted);
    EXPECT_EQ(r.admit(3, "c:1", now, 2), RegistryRoom::Admit::full);
    r.remove(1);
    EXPECT_EQ(r.admit(3, "c:1", now, 2), RegistryRoom::Admit::admitted);
    EXPECT_EQ(r.ids(), (std::vector<ConnId>{2, 3}));
    EXPECT_EQ(r.find(3)->addr, "c:1");
}

TEST_F(AsyncRoom, ExpiryLooksAtTheLaterOfReceiveAndSend) {
    connect("quiet:1");
    connect("rx:1");
    connect("tx:1");
    room.note_rx(id("rx:1"), now + 15);
    room.note_tx(id("tx:1"), now + 15);
    EXPECT_EQ(named(room.expired(now + 20, 20.0)), Keys{});  // exactly the limit is not over it
    EXPECT_EQ(named(room.expired(now + 20.5, 20.0)), Keys{"quiet:1"});
    EXPECT_EQ(named(room.expired(now + 36, 20.0)), (Keys{"quiet:1", "rx:1", "tx:1"}));
    // A record whose times are all zero never expires.
    connect("zero:1");
    room.note_rx(id("zero:1"), 0.0);
    room.note_tx(id("zero:1"), 0.0);
    EXPECT_EQ(room.expired(now + 1e6, 20.0).size(), 3u);
}

TEST_F(AsyncRoom, AFrameForAClosedConnectionRegistersNothing) {
    // The server discards such frames; the room refuses them as well, and answers nobody.
    const ConnId gone = connect("gone:1");
    room.remove(gone);
    const RoomAction a =
        room._register(gone, msg("HELLO", {{"role", "MASTER"}, {"master_id", "G"}}));
    EXPECT_FALSE(a.reply);
    EXPECT_TRUE(a.log_line.empty());
    EXPECT_TRUE(room.masters().empty());
    EXPECT_EQ(room.default_master_id(), std::nullopt);
}

// ---- snapshots (resync) ----

Json snapshot_msg(int seq) {
    Json m = Json::object();
    m["version"] = 2;
    m["event"] = "SNAPSHOT";
    m["source"] = "MASTER";
    m["payload"] = {{"seq", seq}, {"positions", Json::array()}};
    return m;
}

TEST_F(AsyncRoom, SnapshotsGoToFollowersAndTheLastIsKeptForNewcomers) {
    master("m:1", "A");
    master("m:2", "B");
    slave("s:a", 2);  // follows the default, A
    connect("s:b");
    send("s:b", msg("HELLO", {{"role", "SLAVE"}}));
    send("s:b", msg("SUBSCRIBE", {{"master_id", "B"}}));
    connect("u:1");  // never registers

    // Routed like a trading event: to the sender's followers only.
    EXPECT_EQ(named(send("m:1", snapshot_msg(1)).targets), Keys{"s:a"});
    EXPECT_EQ(named(send("m:2", snapshot_msg(1)).targets), Keys{"s:b"});
    const RoomAction newer = send("m:1", snapshot_msg(2));
    EXPECT_EQ(named(newer.targets), Keys{"s:a"});
    EXPECT_FALSE(newer.reply || newer.then);
    ASSERT_NE(room.last_snapshot("A"), nullptr);
    EXPECT_EQ((*room.last_snapshot("A"))["payload"]["seq"], 2);  // the latest only, per master
    EXPECT_EQ((*room.last_snapshot("B"))["payload"]["seq"], 1);

    // A slave that registers (default master) or subscribes gets the kept one after its answer.
    connect("s:c");
    const RoomAction hello = send("s:c", msg("HELLO", {{"role", "SLAVE"}}));
    EXPECT_EQ(hello.reply->at("event"), "HELLO_ACK");
    ASSERT_TRUE(hello.then);
    EXPECT_EQ((*hello.then)["payload"]["seq"], 2);
    const RoomAction sub = send("s:c", msg("SUBSCRIBE", {{"master_id", "B"}}));
    EXPECT_EQ(sub.reply->at("payload")["ok"], true);
    ASSERT_TRUE(sub.then);
    EXPECT_EQ(*sub.then, *room.last_snapshot("B"));
    // A refused subscription, and a master's own "HELLO", get none.
    EXPECT_FALSE(send("s:c", msg("SUBSCRIBE", {{"master_id", "Z"}})).then);
    EXPECT_FALSE(send("m:1", msg("HELLO", {{"role", "MASTER"}, {"master_id", "A"}})).then);

    // From a slave or an unregistered peer: dropped, nothing kept.
    for (const char* from : {"s:a", "u:1"}) {
        SCOPED_TRACE(from);
        const RoomAction a = send(from, snapshot_msg(9));
        EXPECT_TRUE(a.targets.empty());
        EXPECT_FALSE(a.reply || a.then);
    }
    EXPECT_EQ((*room.last_snapshot("A"))["payload"]["seq"], 2);

    // Dropped when the master leaves, and when another connection takes its id over.
    room.remove(id("m:1"));
    EXPECT_EQ(room.last_snapshot("A"), nullptr);
    master("m:3", "B");
    EXPECT_EQ(room.last_snapshot("B"), nullptr);
    // The connection that lost the id speaks for it no more.
    EXPECT_TRUE(send("m:2", snapshot_msg(5)).targets.empty());
    EXPECT_EQ(room.last_snapshot("B"), nullptr);
    connect("s:d");
    EXPECT_FALSE(send("s:d", msg("HELLO", {{"role", "SLAVE"}})).then);
}

TEST_F(AsyncRoom, WithoutResyncTheFourCapsAndSnapshotsAreAnyOtherKind) {
    room.set_resync(false);
    const Json ack = master("m:1", "A");
    EXPECT_EQ(ack["payload"]["hub_caps"].dump(), R"(["registry","subscribe","rooms","heartbeat"])");
    slave("s:a", 2);
    connect("u:1");
    EXPECT_EQ(named(send("m:1", snapshot_msg(1)).targets), (Keys{"s:a", "u:1"}));
    EXPECT_EQ(room.last_snapshot("A"), nullptr);
    connect("s:b");
    EXPECT_FALSE(send("s:b", msg("HELLO", {{"role", "SLAVE"}})).then);
}

// ---- one connection, one identity ----

TEST_F(AsyncRoom, ConnectionFromTheAddressOfAnEndedOneIsAnotherConnection) {
    // A master reconnects from the address of its ended connection before that one's clean-up
    // has run; both derive the same id "master@{addr}". The late clean-up of the ended one
    // leaves the newer one, the registry entry it took over, its snapshot and its followers.
    const std::string addr = "127.0.0.1:5000";
    const std::string master_id = "master@" + addr;
    connect("old", addr);
    send("old", msg("HELLO", {{"role", "MASTER"}}));
    slave("s", 2);
    connect("new", addr);  // admitted: same address text, another connection
    send("new", msg("HELLO", {{"role", "MASTER"}}));
    EXPECT_EQ(named(send("new", snapshot_msg(7)).targets), Keys{"s"});
    room.note_rx(id("new"), now + 30);

    // The ended connection's late steps: its traffic noted, its record removed (twice over).
    room.note_rx(id("old"), now + 5);
    ASSERT_TRUE(room.remove(id("old")));
    EXPECT_FALSE(room.remove(id("old")));
    room.note_tx(id("old"), now + 40);

    EXPECT_EQ(named(room.ids()), (Keys{"s", "new"}));
    EXPECT_EQ(room.find(id("new"))->addr, addr);
    EXPECT_EQ(room.sender_role(id("new")), "MASTER");
    ASSERT_EQ(room.masters().size(), 1u);
    EXPECT_EQ(entry(0), std::make_pair(master_id, std::string("new")));
    EXPECT_EQ(room.default_master_id(), master_id);
    ASSERT_NE(room.last_snapshot(master_id), nullptr);
    EXPECT_EQ((*room.last_snapshot(master_id))["payload"]["seq"], 7);
    EXPECT_EQ(route("new"), Keys{"s"});
    EXPECT_EQ(named(room.expired(now + 45, 20.0)),
              Keys{"s"});  // the newer one's own traffic counts
    EXPECT_EQ(list()["masters"].size(), 1u);
    EXPECT_EQ(list()["masters"][0]["addr"], addr);
}

TEST_F(AsyncRoom, ConnectionsWithTheSameAddressTextAreServedApart) {
    // "unknown:0" is the text of every peer whose address cannot be read.
    master("m", "A");
    connect("s1", "unknown:0");
    connect("s2", "unknown:0");
    send("s1", msg("HELLO", {{"role", "SLAVE"}}));
    send("s2", msg("HELLO", {{"role", "SLAVE"}}, 1));
    EXPECT_EQ(route("m"), (Keys{"s1", "s2"}));
    // A reply goes to its sender only; a relay from one reaches the other.
    EXPECT_EQ(named(room.on_message(id("s1"), "SOMETHING", msg("SOMETHING")).targets),
              (Keys{"m", "s2"}));
    EXPECT_EQ(room.meta_snapshot().at(2)["protocol_v"], 1);

    room.remove(id("s1"));
    EXPECT_EQ(route("m"), Keys{"s2"});
    EXPECT_EQ(room.find(id("s2"))->protocol_v, 1);
}

}  // namespace
