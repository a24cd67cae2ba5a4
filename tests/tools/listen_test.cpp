// kestrune-listen run as its own process against a hub in this process.
#include "core/utils.h"
#include "process.h"
#include "transport/hub_test_support.h"
#include "transport/async_tcp_server.h"
#include "transport/tcp_server.h"

#include <gtest/gtest.h>

namespace kestrune::testing {
namespace {

// Each test gets an in-process TCPServer on a free loopback port. Its log lines are collected in
// `logs`.
class ListenToolTest : public ::testing::Test {
protected:
    void SetUp() override {
        ServerConfig cfg;
        cfg.host = "127.0.0.1";
        cfg.port = 0;
        server = std::make_unique<TCPServer>(cfg, StatusHandler{}, capture_logger(logs));
        server->start();
    }
    // The port is read after start(), because port 0 was configured and only bound_port() gives
    // the real one.
    std::string endpoint() const { return "127.0.0.1:" + std::to_string(server->bound_port()); }

    std::shared_ptr<Lines> logs = std::make_shared<Lines>();
    std::unique_ptr<TCPServer> server;
};

TEST_F(ListenToolTest, PrintsEveryTradingEventAsOneCompactLine) {
    ChildProcess tap({bin("kestrune-listen"), endpoint(), "--master-id", "501@Demo-1"});
    ASSERT_TRUE(tap.started());
    // This waits until the tool reports its registration. Only then can the hub's client list hold
    // exactly the tool, with its app name.
    ASSERT_TRUE(tap.err_has("registered as SLAVE")) << tap.err_text();
    const auto meta = server->client_meta_snapshot();
    ASSERT_EQ(meta.size(), 1u);
    EXPECT_EQ(meta[0]["app"], "kestrune-listen");

    Peer master(server->bound_port());
    master.send(message("HELLO", Json::object({{"role", "MASTER"}})));
    ASSERT_TRUE(master.recv_event("HELLO_ACK"));

    // Only trading events reach standard output, byte for byte as relayed.
    const Json open = json_parse(
        R"({"version":2,"event":"OPEN","ts":"2024-01-01T00:00:00Z","msg_id":"m-1","source":"MASTER","payload":{"master_ticket":1,"symbol":"EURUSD","volume":1.0,"comment":"é\n"}})");
    // The NOTICE goes first. Because the first line printed must be the OPEN, the NOTICE must not
    // have been printed.
    master.send(message("NOTICE", Json::object(), "n-1"));
    master.send(open);
    EXPECT_EQ(tap.out_line(), json_dump(open));

    // SIGINT is a normal stop: exit 0.
    tap.signal(SIGINT);
    EXPECT_EQ(tap.wait(), 0) << tap.err_text();
    EXPECT_NE(tap.err_text().find("connected"), std::string::npos);
}

TEST_F(ListenToolTest, SendsTheProtocolVersionAndSubscribesOnlyWhenAsked) {
    // Without options, the HELLO carries version 2 and there is no SUBSCRIBE. "--proto 1" leaves
    // out the version field. A --master-id adds a SUBSCRIBE for that id.
    const struct {
        std::vector<std::string> extra;
        bool has_version;
        bool subscribes;
    } cases[] = {
        {{}, true, false},
        {{"--proto", "1"}, false, false},
        {{"--proto", "2", "--master-id", "m"}, true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.extra.size());
        // A bare listener stands in for the hub, so the test sees every frame the tool sends and
        // writes the answers itself.
        auto hub = Listener::listen("127.0.0.1", 0);
        std::vector<std::string> argv{bin("kestrune-listen"), "127.0.0.1:" + std::to_string(hub->local_port())};
        argv.insert(argv.end(), c.extra.begin(), c.extra.end());
        ChildProcess tap(argv);
        std::shared_ptr<Socket> conn;
        // accept() is polled in 0.1 s steps until the tool connects; after that, each read waits
        // at most 5 s.
        ASSERT_TRUE(wait_until([&] { return (conn = hub->accept(0.1)) != nullptr; }));
        conn->set_timeout(5.0);
        const Json hello = recv_frame(*conn);
        EXPECT_EQ(hello["event"], "HELLO");
        EXPECT_EQ(hello["payload"]["role"], "SLAVE");
        EXPECT_EQ(hello.contains("version"), c.has_version);
        if (c.has_version) {
            EXPECT_EQ(hello["version"], 2);
        }
        // This hand-made HELLO_ACK is the only acknowledgement the tool gets.
        send_frame(*conn, json_parse(R"({"version":2,"event":"HELLO_ACK","payload":{"role":"SLAVE"}})"));
        // Messages are handled one at a time in arrival order: once this event is printed,
        // whatever the tool answers to HELLO_ACK is on the wire.
        const Json open = json_parse(R"({"version":2,"event":"OPEN","payload":{"master_ticket":1}})");
        send_frame(*conn, open);
        EXPECT_EQ(tap.out_line(), json_dump(open)) << tap.err_text();
        if (c.subscribes) {
            const Json sub = recv_frame(*conn);
            EXPECT_EQ(sub["event"], "SUBSCRIBE");
            EXPECT_EQ(sub["payload"], json_parse(R"({"master_id":"m"})"));
        }
        EXPECT_TRUE(tap.err_has("registered as SLAVE"));
        tap.signal(SIGTERM);
        EXPECT_EQ(tap.wait(), 0) << tap.err_text();
        // Nothing more came before the end of the connection.
        std::string after = "(nothing)";
        // After the tool exits, the next read must fail with "socket closed". Any frame that
        // arrived instead would show up as its JSON text and fail the comparison.
        try {
            after = json_dump(recv_frame(*conn));
        } catch (const ConnectionError& e) {
            after = e.what();
        }
        EXPECT_EQ(after, "socket closed");
    }
}

// An AsyncTCPServer runs in this process. No master has registered yet, so the tool's first
// SUBSCRIBE is refused.
TEST(ListenToolSubscribeTest, AMasterThatRegistersLaterIsFollowedAllTheSame) {
    ServerConfig cfg;
    cfg.host = "127.0.0.1";
    cfg.port = 0;
    AsyncTCPServer hub(cfg);
    hub.start();
    // bound_port() is polled until nonzero, because it can read 0 until the server has bound.
    ASSERT_TRUE(wait_until([&] { return hub.bound_port() > 0; }));
    ChildProcess tap({bin("kestrune-listen"), "127.0.0.1:" + std::to_string(hub.bound_port()), "--master-id",
                      "501@Demo-1"});
    // The tool reports the refusal and the 1 s wait before it asks again.
    ASSERT_TRUE(tap.err_has("subscription refused; asking again in 1 s")) << tap.err_text();

    // The master registers after the refusal: a later attempt succeeds, and events flow.
    Peer master(hub.bound_port());
    master.send(message("HELLO", Json::object({{"role", "MASTER"}, {"master_id", "501@Demo-1"}})));
    ASSERT_TRUE(master.recv_event("HELLO_ACK"));
    // The text "ok":true in standard error marks the accepted subscription. The OPEN is sent only
    // after that.
    ASSERT_TRUE(tap.err_has(R"("ok":true)")) << tap.err_text();
    const Json open = json_parse(
        R"({"version":2,"event":"OPEN","ts":"2024-01-01T00:00:00Z","msg_id":"m-9","source":"MASTER","payload":{"master_ticket":9,"symbol":"EURUSD"}})");
    master.send(open);
    EXPECT_EQ(tap.out_line(), json_dump(open));
    tap.signal(SIGTERM);
    EXPECT_EQ(tap.wait(), 0) << tap.err_text();
}

TEST(ListenToolArgsTest, RefusesBadCommandLines) {
    // Cases: no endpoint, no port, a port that is not a number, an unknown protocol, two
    // endpoints, ports above 65535, and port 0. Each must exit 2 with the usage text.
    const std::vector<std::vector<std::string>> cases = {
        {}, {"localhost"}, {"localhost:x"}, {"localhost:5005", "--proto", "3"}, {"a:1", "b:2"},
        {"localhost:70000"}, {"localhost:111155"}, {"localhost:0"},
    };
    for (const auto& args : cases) {
        std::vector<std::string> argv{bin("kestrune-listen")};
        argv.insert(argv.end(), args.begin(), args.end());
        SCOPED_TRACE(argv.size());
        ChildProcess tap(argv);
        EXPECT_EQ(tap.wait(), 2);
        EXPECT_NE(tap.err_text().find("usage: kestrune-listen"), std::string::npos);
    }
}

}  // namespace
}  // namespace kestrune::testing
