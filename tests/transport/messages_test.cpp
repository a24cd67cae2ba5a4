/*
 * Checks how the hub reads fields of incoming messages, how it builds its own messages, and how
 * its duplicate table works. The reading tests (`hello_role`, `message_kind`,
 * `hello_protocol_version`, `dedup_key`) drive a table of JSON inputs, each with the value
 * expected or `ValueError`, which is the case where the connection ends. Builders are checked by
 * dumping each message and matching the text against one regular expression, so both field order
 * and payload text are fixed. `DuplicateTable` is driven with explicit times, so window edges,
 * purging and eviction can be traced second by second.
 */
#include "transport/messages.h"

#include "core/errors.h"
#include "transport/duplicate_table.h"

#include <gtest/gtest.h>

#include <regex>

namespace kestrune {
namespace {

// `hello_role` upper-cases `role`, falls back to `client_type` when `role` is empty, null or
// false, and answers `UNKNOWN` when neither says anything.
TEST(MessagesTest, HelloRoleReading) {
    struct Case {
        const char* payload;
        const char* role;  // nullptr: the connection ends
    };
    // Only ASCII letters are upper-cased, so "sécond" keeps its é. A non-empty value that is not
    // text, such as 5 or `["x"]`, throws even when it is the fallback field.
    const Case cases[] = {
        {R"({"role":"master"})", "MASTER"},
        {R"({"client_type":"slave"})", "SLAVE"},
        {R"({"role":"","client_type":"Slave"})", "SLAVE"},
        {R"({"role":null,"client_type":null})", "UNKNOWN"},
        {R"({"role":false,"client_type":0})", "UNKNOWN"},
        {R"({})", "UNKNOWN"},
        {R"({"role":"sécond"})", "SéCOND"},
        {R"({"role":5})", nullptr},
        {R"({"role":"","client_type":["x"]})", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.payload);
        const Json payload = json_parse(c.payload);
        if (c.role) {
            EXPECT_EQ(hello_role(payload), c.role);
        } else {
            // `ValueError` stands for a hello the hub refuses, ending that connection.
            EXPECT_THROW(hello_role(payload), ValueError);
        }
    }
}

// `message_kind` follows the role rule: it upper-cases text, and a missing or null event is the
// empty name.
TEST(MessagesTest, KindAndPayloadReading) {
    EXPECT_EQ(message_kind(json_parse(R"({"event":"open"})")), "OPEN");
    EXPECT_EQ(message_kind(json_parse(R"({"event":null})")), "");
    EXPECT_EQ(message_kind(json_parse(R"({})")), "");
    // An empty value of another type is the empty name too; only a value that says something
    // and is not text ends the connection.
    for (const char* empty : {R"({"event":0})", R"({"event":false})", R"({"event":[]})", R"({"event":{}})",
                              R"({"event":0.0})"}) {
        EXPECT_EQ(message_kind(json_parse(empty)), "") << empty;
    }
    for (const char* bad : {R"({"event":1})", R"({"event":true})", R"({"event":["OPEN"]})", R"({"event":{"a":1}})"}) {
        EXPECT_THROW(message_kind(json_parse(bad)), ValueError) << bad;
    }
    // Matching is exact and case-sensitive against upper-case names.
    EXPECT_TRUE(is_trading_event("PARTIAL_CLOSE"));
    EXPECT_FALSE(is_trading_event("partial_close"));  // callers upper-case first
    EXPECT_FALSE(is_trading_event("HELLO"));

    // A missing or null payload reads as an empty object. A payload that is present but not an
    // object gives nothing rather than throwing.
    EXPECT_EQ(*message_payload(json_parse(R"({"payload":null})")), Json::object());
    EXPECT_EQ(*message_payload(json_parse(R"({})")), Json::object());
    EXPECT_EQ(*message_payload(json_parse(R"({"payload":{"a":1}})")), json_parse(R"({"a":1})"));
    EXPECT_FALSE(message_payload(json_parse(R"({"payload":[1]})")).has_value());
    // A hello whose `account` is not an object yields an empty object.
    EXPECT_EQ(hello_account(json_parse(R"({"account":"x"})")), Json::object());
}

TEST(MessagesTest, ProtocolVersionReading) {
    struct Case {
        const char* msg;
        long long version;  // -999: the connection ends
    };
    // An absent or empty version, including 0 and `true`, means version 1. Numbers are cut toward
    // zero (2.9 → 2, -1.5 → -1), and text is trimmed before an integer parse (" 3 " → 3). Text
    // like "2.0", arrays, NaN and values too large for the integer throw.
    const Case cases[] = {
        {R"({})", 1},           {R"({"version":null})", 1}, {R"({"version":0})", 1},
        {R"({"version":""})", 1}, {R"({"version":true})", 1}, {R"({"version":2})", 2},
        {R"({"version":2.9})", 2}, {R"({"version":-1.5})", -1}, {R"({"version":" 3 "})", 3},
        {R"({"version":"x"})", -999}, {R"({"version":"2.0"})", -999}, {R"({"version":[2]})", -999},
        {R"({"version":NaN})", -999}, {R"({"version":1e300})", -999},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.msg);
        const Json msg = json_parse(c.msg);
        if (c.version == -999) {
            EXPECT_THROW(hello_protocol_version(msg), ValueError);
        } else {
            EXPECT_EQ(hello_protocol_version(msg), c.version);
        }
    }
}

// `dedup_key` returns no key for an empty id (missing, "" or 0), and such messages are never
// deduplicated.
TEST(MessagesTest, DedupKeysTellIdsApart) {
    EXPECT_FALSE(dedup_key(json_parse(R"({})")));
    EXPECT_FALSE(dedup_key(json_parse(R"({"msg_id":""})")));
    EXPECT_FALSE(dedup_key(json_parse(R"({"msg_id":0})")));
    // The key records the id's JSON type, so the number 5 and the text "5" stay distinct.
    EXPECT_NE(*dedup_key(json_parse(R"({"msg_id":5})")), *dedup_key(json_parse(R"({"msg_id":"5"})")));
    EXPECT_EQ(*dedup_key(json_parse(R"({"msg_id":"a"})")), *dedup_key(json_parse(R"({"msg_id":"a","x":1})")));
}

TEST(MessagesTest, HubMessagesHaveTheEnvelopeInOrder) {
    // The dump must list `version`, `event`, `ts`, `msg_id` and `payload` in that order, with no
    // other top-level field. `ts` must be a UTC second-precision timestamp and `msg_id` a
    // lower-case version-4 UUID. Group 1 captures the event and group 2 the payload text.
    const std::regex envelope(
        R"re(\{"version":2,"event":"([A-Z_]+)","ts":"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ","msg_id":"[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}","payload":(.*)\})re");
    struct Case {
        Json msg;
        const char* event;
        std::string payload;  // empty: not compared
    };
    // Payload strings are compared as text, so key order inside the payload is fixed too, and
    // absent values must appear as explicit nulls.
    const Case cases[] = {
        {make_hello_ack_threaded("SECONDARY_MASTER", std::string("1.2.3.4:5")), "HELLO_ACK",
         R"({"role":"SECONDARY_MASTER","active_master":"1.2.3.4:5"})"},
        {make_hello_ack_threaded("SLAVE", std::nullopt), "HELLO_ACK", R"({"role":"SLAVE","active_master":null})"},
        {make_hello_ack_registry("MASTER", std::string("501@Demo-1"), std::nullopt), "HELLO_ACK",
         R"({"role":"MASTER","master_id":"501@Demo-1","default_master_id":null,"hub_caps":["registry","subscribe","rooms","heartbeat"]})"},
        {make_heartbeat(), "HEARTBEAT", ""},
        {make_heartbeat_ack(), "HEARTBEAT_ACK", R"({"ok":true})"},
        {make_masters_list_response(Json::array({make_master_entry("m", 501, nullptr, "1.2.3.4:5")}), std::string("m")),
         "MASTERS_LIST_RESPONSE",
         R"({"masters":[{"master_id":"m","login":501,"server":null,"addr":"1.2.3.4:5"}],"default_master_id":"m"})"},
        {make_masters_list_response(Json::array(), std::nullopt), "MASTERS_LIST_RESPONSE",
         R"({"masters":[],"default_master_id":null})"},
        {make_subscribe_refusal(), "SUBSCRIBE_ACK", R"({"ok":false,"msg":"only slaves can subscribe"})"},
        {make_subscribe_result(false, nullptr), "SUBSCRIBE_ACK", R"({"ok":false,"master_id":null,"msg":"master not found"})"},
        {make_subscribe_result(true, "m"), "SUBSCRIBE_ACK", R"({"ok":true,"master_id":"m","msg":""})"},
    };
    for (const auto& c : cases) {
        const std::string text = json_dump(c.msg);
        SCOPED_TRACE(text);
        std::smatch m;
        ASSERT_TRUE(std::regex_match(text, m, envelope));
        EXPECT_EQ(m[1], c.event);
        // The heartbeat's payload is left out because its `server_ts` changes on each call.
        if (!c.payload.empty()) {
            EXPECT_EQ(m[2], c.payload);
        }
    }
    // Each message gets a fresh id, even two built back to back.
    EXPECT_NE(make_heartbeat_ack()["msg_id"], make_heartbeat_ack()["msg_id"]);
    const Json hb = make_heartbeat();
    EXPECT_TRUE(hb["payload"]["server_ts"].is_string());
}

TEST(DuplicateTableTest, WindowIsThirtySecondsAndPurgedOnLookup) {
    DuplicateTable t;
    // Trace: "a" is first seen at 1000, so 1010 and 1030 (30 s, inclusive) repeat. At 1030.5 it is
    // 30.5 s old, so it is purged and stored anew with that time. "b" (1030) is 29 s old at 1059.
    // That leaves two entries.
    EXPECT_FALSE(t.purge_and_seen("a", 1000.0));
    EXPECT_TRUE(t.purge_and_seen("a", 1010.0));
    EXPECT_TRUE(t.purge_and_seen("a", 1030.0));    // exactly 30 s: still seen
    EXPECT_FALSE(t.purge_and_seen("b", 1030.0));
    EXPECT_FALSE(t.purge_and_seen("a", 1030.5));   // more than 30 s after it was first seen
    EXPECT_TRUE(t.purge_and_seen("b", 1059.0));
    EXPECT_EQ(t.size(), 2u);
    // Entries go only when something is looked up.
    t.purge(2000.0);
    EXPECT_EQ(t.size(), 0u);
    // A repetition does not renew the first-seen time.
    EXPECT_FALSE(t.purge_and_seen("c", 3000.0));
    EXPECT_TRUE(t.purge_and_seen("c", 3029.0));
    EXPECT_FALSE(t.purge_and_seen("c", 3031.0));
}

TEST(DuplicateTableTest, LongIdsAreKeptAsTheirDigestAndStillTellApart) {
    const std::string mb(1 << 20, 'x');
    Json a = Json::object({{"msg_id", mb}});
    Json b = Json::object({{"msg_id", mb + "y"}});
    const auto ka = DuplicateTable::key_of(a);
    ASSERT_TRUE(ka);
    // However long the id, its stored key stays within 65 characters. An id one byte longer still
    // gets a different key.
    EXPECT_LE(ka->size(), 65u);
    EXPECT_NE(*ka, *DuplicateTable::key_of(b));
    // Ids of this system (36 characters) stay as they are.
    EXPECT_EQ(*DuplicateTable::key_of(Json::object({{"msg_id", std::string(36, 'a')}})), "s" + std::string(36, 'a'));
    EXPECT_FALSE(DuplicateTable::key_of(Json::object({{"msg_id", nullptr}})));

    DuplicateTable t;
    EXPECT_FALSE(t.check(a, 100.0).repeated);
    EXPECT_TRUE(t.check(a, 101.0).repeated);
    EXPECT_FALSE(t.check(b, 101.0).repeated);
    // `check` stores only messages with a key, so the size counts "a" and "b" alone.
    EXPECT_FALSE(t.check(Json::object(), 101.0).repeated);  // no id: never looked up
    EXPECT_FALSE(t.check(Json::object(), 101.0).repeated);
    EXPECT_EQ(t.size(), 2u);
}

TEST(DuplicateTableTest, AFullTableEvictsTheOldestAndSaysOncePerRun) {
    DuplicateTable t(30.0, 3);
    auto msg = [](int i) { return Json::object({{"msg_id", "id-" + std::to_string(i)}}); };
    std::vector<bool> began;
    // Capacity 3, with insertions 1 ms apart. The fourth insertion (i = 3) evicts the oldest and
    // reports that eviction began. Insertions 4 and 5 evict too, but report nothing because the
    // run has already been announced.
    for (int i = 0; i < 6; ++i) began.push_back(t.check(msg(i), 10.0 + i * 0.001).eviction_began);
    EXPECT_EQ(began, (std::vector<bool>{false, false, false, true, false, false}));
    EXPECT_EQ(t.size(), 3u);
    EXPECT_EQ(t.evicted(), 3u);
    EXPECT_TRUE(t.check(msg(5), 11.0).repeated);   // the newest are held
    // msg(0) was evicted, so it counts as new. Storing it evicts another entry, bringing the total
    // to four.
    EXPECT_FALSE(t.check(msg(0), 11.0).repeated);  // the oldest went first (a fourth eviction)
    EXPECT_EQ(t.evicted(), 4u);
    // Once the window has emptied the table, the next run is announced again.
    EXPECT_FALSE(t.check(msg(10), 100.0).eviction_began);
    EXPECT_FALSE(t.check(msg(11), 100.0).eviction_began);
    EXPECT_FALSE(t.check(msg(12), 100.0).eviction_began);
    EXPECT_TRUE(t.check(msg(13), 100.0).eviction_began);
}

}  // namespace
}  // namespace kestrune
