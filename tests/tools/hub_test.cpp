// kestrune-hub run as its own process, with clients on loopback.
#include "core/utils.h"
#include "process.h"
#include "transport/hub_test_support.h"

#include <gtest/gtest.h>

namespace kestrune::testing {
namespace {

TEST(HubToolTest, RelaysAndStopsCleanlyOnEitherSignal) {
    // Each signal gets its own hub, so both are tested from a fresh start.
    for (int sig : {SIGTERM, SIGINT}) {
        SCOPED_TRACE(sig);
        // Port 0: the hub binds a free port and names it, so no port changes hands on the way.
        ChildProcess hub({bin("kestrune-hub"), "--engine", "threaded", "--host", "127.0.0.1",
                          "--port", "0", "--max-clients", "10", "--socket-timeout", "5"});
        ASSERT_TRUE(hub.started());
        const auto listening = hub.out_line();
        ASSERT_TRUE(listening) << hub.err_text();
        ASSERT_EQ(listening->rfind("listening 127.0.0.1:", 0), 0u) << *listening;
        const int port = std::stoi(listening->substr(std::string("listening 127.0.0.1:").size()));
        // Port 0 was requested, so a positive number shows the hub reported the port it actually
        // bound.
        ASSERT_GT(port, 0);

        Peer master(port), slave(port);
        master.send(message("HELLO", Json::object({{"role", "MASTER"}})));
        ASSERT_TRUE(master.recv_event("HELLO_ACK"));
        slave.send(message("HELLO", Json::object({{"role", "SLAVE"}})));
        ASSERT_TRUE(slave.recv_event("HELLO_ACK"));
        const Json open = message("OPEN", Json::object({{"master_ticket", 7}, {"symbol", "EURUSD"}}), uuid4());
        master.send(open);
        // No heartbeat option is given here, so the first frame the slave gets must be the OPEN
        // itself.
        auto got = slave.recv();
        ASSERT_TRUE(got);
        EXPECT_EQ(*got, open);

        hub.signal(sig);
        EXPECT_EQ(hub.out_line(), "stopped");
        EXPECT_EQ(hub.wait(), 0) << hub.err_text();
        // After the hub stops, the slave's socket must see the connection closed by the hub.
        EXPECT_TRUE(slave.closed_by_peer());
        const std::string err = hub.err_text();
        EXPECT_NE(err.find("listening on 127.0.0.1:" + std::to_string(port)), std::string::npos) << err;
        EXPECT_NE(err.find("server stopped"), std::string::npos) << err;
    }
}

TEST(HubToolTest, RefusesBadCommandLinesAndBusyPorts) {
    // Each row gives the arguments, the expected exit code and a piece of text standard error must
    // contain.
    const struct {
        std::vector<std::string> args;
        int code;
        const char* err;
    } cases[] = {
        {{"--port", "abc"}, 2, "invalid value for --port: abc"},
        {{"--port", "70000"}, 2, "invalid value for --port"},
        {{"--socket-timeout", "-1"}, 2, "invalid value for --socket-timeout"},
        {{"--engine", "fast"}, 2, "invalid value for --engine: fast"},
        {{"--bogus"}, 2, "unknown option: --bogus"},
        {{"--host"}, 2, "--host needs a value"},
    };
    for (const auto& c : cases) {
        // The hub binary is always the first argument, followed by the arguments of the row. The
        // trace shows the last argument, so a failure points to its row.
        std::vector<std::string> argv{bin("kestrune-hub")};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        SCOPED_TRACE(argv.back());
        ChildProcess hub(argv);
        EXPECT_EQ(hub.wait(), c.code);
        EXPECT_NE(hub.err_text().find(c.err), std::string::npos) << hub.err_text();
    }

    // A port held by this process makes the threaded engine fail to bind: exit 1, with the tool's
    // name as the message prefix.
    auto busy = Listener::listen("127.0.0.1", 0);
    ChildProcess hub({bin("kestrune-hub"), "--engine", "threaded", "--host", "127.0.0.1", "--port",
                      std::to_string(busy->local_port())});
    EXPECT_EQ(hub.wait(), 1);
    EXPECT_NE(hub.err_text().find("kestrune-hub: "), std::string::npos);
}

}  // namespace
}  // namespace kestrune::testing
