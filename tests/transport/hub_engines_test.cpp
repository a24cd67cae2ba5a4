// What both hub servers must do alike, run once against each engine (the threaded TCPServer and
// the event-loop AsyncTCPServer) over real loopback connections: relaying, the duplicate check
// and its key rule, refusal of a message too large to relay, the empty "event", numbers kept
// as they came, and peer text cut in log lines.
#include "core/json.h"
#include "core/utils.h"
#include "hub_test_support.h"
#include "transport/async_tcp_server.h"
#include "transport/messages.h"
#include "transport/tcp_server.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace kestrune::testing {
namespace {

enum class Engine { threaded, event_loop };

std::string engine_name(const ::testing::TestParamInfo<Engine>& info) {
    return info.param == Engine::threaded ? "Threaded" : "EventLoop";
}

std::string frame_of_text(const std::string& text) {
    const auto n = static_cast<std::uint32_t>(text.size());
    std::string f{static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8),
                  static_cast<char>(n)};
    return f + text;
}

class HubEngines : public ::testing::TestWithParam<Engine> {
  protected:
    std::shared_ptr<Lines> logs = std::make_shared<Lines>();
    std::shared_ptr<Lines> statuses = std::make_shared<Lines>();
    std::unique_ptr<TCPServer> threaded;
    std::unique_ptr<AsyncTCPServer> event_loop;
    int port = 0;

    void SetUp() override {
        ServerConfig cfg;
        cfg.host = "127.0.0.1";
        cfg.port = 0;
        auto status = [s = statuses](const std::string& t) { s->add(t); };
        if (GetParam() == Engine::threaded) {
            threaded = std::make_unique<TCPServer>(cfg, status, capture_logger(logs));
            threaded->start();
            port = threaded->bound_port();
        } else {
            // Heartbeats and expiry far beyond the test's length.
            cfg.heartbeat_interval_s = 60.0;
            cfg.client_ttl_s = 120.0;
            event_loop = std::make_unique<AsyncTCPServer>(cfg, status, capture_logger(logs));
            event_loop->start();
            ASSERT_TRUE(statuses->wait_for("listening 127.0.0.1:"));
            port = event_loop->bound_port();
        }
        ASSERT_NE(port, 0);
    }

    void TearDown() override {
        if (event_loop) {
            event_loop->stop();
            EXPECT_TRUE(event_loop->wait_ended(10.0));
        }
        threaded.reset();
    }

    std::unique_ptr<Peer> join(const std::string& role) {
        auto p = std::make_unique<Peer>(port);
        Json payload = Json::object({{"role", role}});
        if (role == "MASTER") payload["master_id"] = "M1";
        p->send(message("HELLO", payload, uuid4()));
        EXPECT_TRUE(p->recv_event("HELLO_ACK").has_value()) << role;
        return p;
    }

    // A master and two slaves, registered in that order.
    void three() {
        master = join("MASTER");
        s1 = join("SLAVE");
        s2 = join("SLAVE");
    }

    // The next message that is not a heartbeat.
    static std::optional<Json> next(Peer& p) {
        for (;;) {
            auto m = p.recv();
            if (!m || member_or_null(*m, "event") != "HEARTBEAT") return m;
        }
    }

    // A trading event that every slave must receive next, as a marker that all before it was
    // handled (frames from one connection are handled in order).
    void expect_marker_at_slaves() {
        const Json marker = message("OPEN", Json::object({{"marker", true}}), uuid4());
        master->send(marker);
        for (Peer* s : {s1.get(), s2.get()}) {
            auto got = next(*s);
            ASSERT_TRUE(got.has_value());
            EXPECT_EQ((*got)["msg_id"], marker["msg_id"]) << json_dump(*got).substr(0, 200);
        }
    }

    std::unique_ptr<Peer> master, s1, s2;
};

TEST_P(HubEngines, MessageTooLargeToRelayIsRefusedOnceAndEveryoneStays) {
    three();
    // 400,000 numbers written "1e5" (1.6 MB) become "100000.0" (3.6 MB) when written again.
    std::string items;
    for (int i = 0; i < 400000; ++i) items += i ? ",1e5" : "1e5";
    const std::string text = R"({"event":"OPEN","msg_id":"big-1","payload":{"v":[)" + items + "]}}";
    ASSERT_LT(text.size(), MAX_FRAME_BYTES);
    master->send_raw(frame_of_text(text));
    ASSERT_TRUE(logs->wait_for("WARNING | relay failed: frame too large: "));
    expect_marker_at_slaves();
    EXPECT_EQ(logs->count("relay failed"), 1u);
    EXPECT_EQ(logs->count("client disconnected"), 0u);
}

TEST_P(HubEngines, RepeatedIdsAreDroppedWhateverTheirLength) {
    three();
    // A 1 MB id is kept as its digest, yet still recognised; 5 and "5" stay apart.
    const std::string long_id(1 << 20, 'q');
    for (const Json& id : {Json(long_id), Json(5), Json("5")}) {
        Json e = message("OPEN", Json::object({{"n", 1}}));
        e["msg_id"] = id;
        master->send(e);
        master->send(e);
        for (Peer* s : {s1.get(), s2.get()}) {
            auto got = next(*s);
            ASSERT_TRUE(got.has_value());
            EXPECT_EQ((*got)["msg_id"], id);
        }
    }
    expect_marker_at_slaves();
    EXPECT_EQ(logs->count("dup drop msg_id="), 3u);
    // The long id is cut in the log line, with a mark that says how long it was.
    EXPECT_TRUE(logs->has("dup drop msg_id=" + std::string(200, 'q') + "...[cut, 1048576 bytes]"));
}

TEST_P(HubEngines, EmptyEventOfAnyTypeIsRelayedAndANonEmptyOneEndsTheSender) {
    three();
    for (const char* event : {"0", "false", "[]", "{}"}) {
        const std::string id = uuid4();
        s1->send_raw(
            frame_of_text(std::string(R"({"event":)") + event + R"(,"msg_id":")" + id + R"("})"));
        // An unknown kind goes to every other connection.
        for (Peer* p : {master.get(), s2.get()}) {
            auto got = next(*p);
            ASSERT_TRUE(got.has_value()) << event;
            EXPECT_EQ((*got)["msg_id"], id) << event;
        }
    }
    EXPECT_EQ(logs->count("client disconnected"), 0u);
    s2->send_raw(frame_of_text(R"({"event":7})"));
    EXPECT_TRUE(s2->closed_by_peer() || !s2->recv().has_value());
    EXPECT_TRUE(logs->wait_for("\"event\" is not text"));
}

TEST_P(HubEngines, RelayedNumbersKeepEveryValue) {
    three();
    const std::string text =
        R"({"event":"OPEN","msg_id":"n-1","payload":{"big":123456789012345678901234567890,)"
        R"("neg":-98765432109876543210987654321,"inf":1E400,"ninf":-1e999,"tiny":1e-400,)"
        R"("u64":18446744073709551615,"d":0.1,"long":)" +
        std::string(400, '7') + "}}";
    master->send_raw(frame_of_text(text));
    for (Peer* s : {s1.get(), s2.get()}) {
        auto got = next(*s);
        ASSERT_TRUE(got.has_value());
        EXPECT_EQ(
            json_dump((*got)["payload"]),
            R"({"big":123456789012345678901234567890,"neg":-98765432109876543210987654321,)"
            R"("inf":Infinity,"ninf":-Infinity,"tiny":0.0,"u64":18446744073709551615,"d":0.1,"long":)" +
                std::string(400, '7') + "}");
    }
    EXPECT_EQ(logs->count("client disconnected"), 0u);
}

// Whatever form a trading event came in, the slaves receive it as the hub's writer writes it;
// an event already in that form (the event-loop hub then relays the bytes as they came) arrives
// byte for byte. Each row is followed by the marker, so a row relayed wrongly shows as itself.
TEST_P(HubEngines, TradingEventsArriveInTheWritersFormWhateverFormTheyCameIn) {
    three();
    struct Row {
        std::string sent;
        std::string received;
    };
    const std::string written =
        "{\"event\":\"OPEN\",\"msg_id\":\"w-1\",\"source\":\"caf\xC3\xA9\","
        "\"payload\":{\"t\":\"a\\\"b\\n\\u0001\",\"v\":0.1,\"big\":123456789012345678901234567890,"
        "\"x\":NaN,\"e\":1e-05,\"l\":[],\"o\":{}}}";
    const Row rows[] = {
        {written, written},
        {R"({"event":"close","msg_id":"w-2","payload":{"v":1e5}})",
         R"({"event":"close","msg_id":"w-2","payload":{"v":100000.0}})"},
        {R"({ "event" : "BE", "msg_id" : "w-3" })", R"({"event":"BE","msg_id":"w-3"})"},
        {R"({"event":"MODIFY_SLTP","msg_id":"w-4","sl":1,"sl":2})",
         R"({"event":"MODIFY_SLTP","msg_id":"w-4","sl":2})"},
        {R"({"event":"PARTIAL_CLOSE","msg_id":"w-5","t":"A\/"})",
         R"({"event":"PARTIAL_CLOSE","msg_id":"w-5","t":"A/"})"},
        {R"({"event":"OPEN","msg_id":"w-6","p":{"v":1E400,"n":-0}})",
         R"({"event":"OPEN","msg_id":"w-6","p":{"v":Infinity,"n":0}})"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.sent);
        master->send_raw(frame_of_text(row.sent));
        for (Peer* s : {s1.get(), s2.get()}) {
            std::optional<std::string> got;
            do {
                got = s->recv_payload();
            } while (got && got->find("\"HEARTBEAT\"") != std::string::npos);
            ASSERT_TRUE(got.has_value());
            EXPECT_EQ(*got, row.received);
        }
    }
    expect_marker_at_slaves();
    EXPECT_EQ(logs->count("client disconnected"), 0u);
}

TEST_P(HubEngines, PeerTextInLogLinesIsCutWithAMark) {
    three();
    const std::string name(1 << 20, 'E');  // a 1 MiB event name
    Json e = message(name, Json::object(), uuid4());
    e["source"] = std::string(5000, 'S');
    s1->send(e);
    ASSERT_TRUE(next(*s2).has_value());
    const std::string line = "INFO | rx " + std::string(200, 'E') +
                             "...[cut, 1048576 bytes] from " + std::string(200, 'S') +
                             "...[cut, 5000 bytes] @ ";
    EXPECT_TRUE(logs->wait_for(line));
    for (const auto& l : logs->all()) EXPECT_LT(l.size(), 2000u) << l.substr(0, 100);
}

INSTANTIATE_TEST_SUITE_P(Both, HubEngines, ::testing::Values(Engine::threaded, Engine::event_loop),
                         engine_name);

}  // namespace
}  // namespace kestrune::testing
