/*
 * Tests that pin the exact wire text of the master's outgoing messages and how hub replies are
 * read. Event envelopes and HELLO are built with a fixed Stamp and compared as compact JSON,
 * member order included. HubMessage results are checked for kind, token, reason and problem text.
 * frame_text removes the frame header so the assertions compare only the JSON body.
 */
#include "app/master_messages.h"

#include "transport/frame.h"

#include <gtest/gtest.h>

namespace kestrune {
namespace {

// A fixed timestamp and message id, so that every built message can be compared byte for byte.
const Stamp STAMP{"2024-05-01T12:00:00Z", "11111111-2222-4333-8444-555555555555"};

// encode_frame puts FRAME_HEADER_BYTES of header in front of the JSON, and substr drops exactly
// that many.
std::string frame_text(const Json& msg) {
    const std::string frame = encode_frame(msg);
    return frame.substr(FRAME_HEADER_BYTES);
}

TEST(EventEnvelope, BytesWithoutAndWithToken) {
    Json payload = Json::object({{"master_ticket", 7}, {"symbol", "EURUSD"}});
    // With std::nullopt the envelope still carries session_token, written as null, and it has no
    // auth object.
    const std::string no_token = frame_text(
        build_event_envelope("CLOSE", payload, "sess-1", std::nullopt, STAMP));
    EXPECT_EQ(no_token,
              R"({"version":2,"event":"CLOSE","ts":"2024-05-01T12:00:00Z","msg_id":"11111111-2222-4333-8444-555555555555",)"
              R"("source":"MASTER","session_id":"sess-1","session_token":null,"payload":{"master_ticket":7,"symbol":"EURUSD"}})");

    // The whole frame is kept here because its header bytes are checked below.
    const std::string frame = encode_frame(build_event_envelope("CLOSE", payload, "sess-1", std::string("tök"), STAMP));
    const std::string with_token = frame.substr(FRAME_HEADER_BYTES);
    // A held token is written twice, at the top level and inside auth, and auth comes before
    // payload.
    EXPECT_EQ(with_token,
              R"({"version":2,"event":"CLOSE","ts":"2024-05-01T12:00:00Z","msg_id":"11111111-2222-4333-8444-555555555555",)"
              R"("source":"MASTER","session_id":"sess-1","session_token":"tök","auth":{"session_token":"tök"},)"
              R"("payload":{"master_ticket":7,"symbol":"EURUSD"}})");
    // Big-endian length of the UTF-8 payload.
    const std::size_t n = with_token.size();
    // Only bytes 2 and 3 are checked, as the high and low byte of the body's size in bytes: a
    // 300-byte body would give 0x01 and 0x2C. The non-ASCII token counts by its encoded bytes,
    // because std::string::size counts bytes.
    EXPECT_EQ(static_cast<unsigned char>(frame[2]), (n >> 8) & 0xFF);
    EXPECT_EQ(static_cast<unsigned char>(frame[3]), n & 0xFF);

    // A held but empty token is carried as such, without "auth".
    const Json empty = build_event_envelope("BE", payload, "s", std::string(), STAMP);
    // An engaged but empty optional is not treated like std::nullopt: the member holds "" rather
    // than null.
    EXPECT_EQ(empty["session_token"], "");
    EXPECT_FALSE(empty.contains("auth"));
}

// The key is trimmed the same way in all three places it appears. client_id comes from the account
// login, 501. Only the listed members of account and terminal are copied, in a fixed order, so
// balance and build do not appear.
TEST(Hello, ConnectedTerminalAndTrimmedKey) {
    HelloInputs in;
    in.session_id = "sess";
    in.account_key = "  key-1 ";
    in.device_fingerprint = std::string(64, 'a');
    in.app_build_id = "b1";
    in.pid = 4242;
    in.account = json_parse(R"({"login":501,"server":"Demo-1","name":"Demo","currency":"USD","leverage":100,"trade_mode":0,"company":"Demo Broker","balance":1.0})");
    in.terminal = json_parse(R"({"path":"/opt/t","community_account":false,"connected":true,"trade_allowed":true,"dlls_allowed":false,"build":1})");
    EXPECT_EQ(json_dump(build_hello(in, STAMP)),
              R"({"version":2,"event":"HELLO","ts":"2024-05-01T12:00:00Z","msg_id":"11111111-2222-4333-8444-555555555555",)"
              R"("source":"MASTER","session_id":"sess","account_key":"key-1","auth":{"account_key":"key-1"},)"
              R"("payload":{"role":"MASTER","client_id":501,"account_key":"key-1","device_fingerprint":")" +
                  std::string(64, 'a') +
                  R"(","session_id":"sess","app":"master_tk","app_build_id":"b1","pid":4242,)"
                  R"("account":{"login":501,"server":"Demo-1","name":"Demo","currency":"USD","leverage":100,"trade_mode":0,"company":"Demo Broker"},)"
                  R"("terminal":{"path":"/opt/t","community_account":false,"connected":true,"trade_allowed":true,"dlls_allowed":false}}})");
}

// A key that is blank after trimming becomes null. Absent account and terminal records still give
// objects that hold every listed member as null.
TEST(Hello, NoTerminalAndBlankKeyGiveNulls) {
    HelloInputs in;
    in.session_id = "sess";
    in.account_key = "   ";
    const Json hello = build_hello(in, STAMP);
    EXPECT_TRUE(hello["account_key"].is_null());
    EXPECT_TRUE(hello["auth"]["account_key"].is_null());
    const Json& p = hello["payload"];
    EXPECT_TRUE(p["account_key"].is_null());
    EXPECT_TRUE(p["client_id"].is_null());
    EXPECT_EQ(json_dump(p["account"]),
              R"({"login":null,"server":null,"name":null,"currency":null,"leverage":null,"trade_mode":null,"company":null})");
    EXPECT_EQ(json_dump(p["terminal"]),
              R"({"path":null,"community_account":null,"connected":null,"trade_allowed":null,"dlls_allowed":null})");
    // Login 0 is no client id.
    in.account = Json::object({{"login", 0}});
    EXPECT_TRUE(build_hello(in, STAMP)["payload"]["client_id"].is_null());
}

// Event names match without regard to case ("hello_ack", "Auth_Denied"). An empty session_token
// gives no token. An empty or missing reason becomes "denied". A non-object payload is ignored for
// HELLO_ACK but makes AUTH_DENIED malformed. A missing or empty event gives other.
TEST(HubMessages, Reading) {
    using K = HubMessage::Kind;
    struct Case {
        const char* msg;
        K kind;
        std::optional<std::string> token;
        std::string reason;
    };
    const Case cases[] = {
        {R"({"event":"HELLO_ACK","payload":{"role":"MASTER","session_token":"t1"}})", K::hello_ack, "t1", ""},
        {R"({"event":"hello_ack"})", K::hello_ack, std::nullopt, ""},
        {R"({"event":"HELLO_ACK","payload":{"session_token":""}})", K::hello_ack, std::nullopt, ""},
        {R"({"event":"HELLO_ACK","payload":[1]})", K::hello_ack, std::nullopt, ""},
        {R"({"event":"HELLO_ACK","payload":null})", K::hello_ack, std::nullopt, ""},
        {R"({"event":"AUTH_DENIED","payload":{"reason":"bad key"}})", K::auth_denied, std::nullopt, "bad key"},
        {R"({"event":"Auth_Denied"})", K::auth_denied, std::nullopt, "denied"},
        {R"({"event":"AUTH_DENIED","payload":{"reason":""}})", K::auth_denied, std::nullopt, "denied"},
        {R"({"event":"AUTH_DENIED","payload":{}})", K::auth_denied, std::nullopt, "denied"},
        {R"({"event":"HEARTBEAT","payload":{"server_ts":"x"}})", K::other, std::nullopt, ""},
        {R"({"event":""})", K::other, std::nullopt, ""},
        {R"({"event":0})", K::other, std::nullopt, ""},
        {R"({"payload":{}})", K::other, std::nullopt, ""},
        {R"({"event":5})", K::malformed, std::nullopt, ""},
        {R"({"event":["HELLO_ACK"]})", K::malformed, std::nullopt, ""},
        {R"({"event":"AUTH_DENIED","payload":"nope"})", K::malformed, std::nullopt, ""},
        {R"({"event":"AUTH_DENIED","payload":[1]})", K::malformed, std::nullopt, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.msg);
        const HubMessage m = read_hub_message(json_parse(c.msg));
        EXPECT_EQ(m.kind, c.kind);
        EXPECT_EQ(m.token, c.token);
        EXPECT_EQ(m.reason, c.reason);
        // The problem text is filled exactly when the kind is malformed.
        EXPECT_EQ(m.problem.empty(), c.kind != K::malformed);
    }
}

}  // namespace
}  // namespace kestrune
