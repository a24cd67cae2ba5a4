// kestrune-hub with its default engine, the event-loop hub, run as its own process.
#include "core/utils.h"
#include "process.h"
#include "transport/hub_test_support.h"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>

namespace kestrune::testing {
namespace {

TEST(AsyncHubToolTest, DefaultEngineNamesThePortItChoseRelaysAndStops) {
    // A 0.05 s heartbeat makes the slave get a HEARTBEAT soon after the OPEN. --out-queue-max is
    // given here only to show that the option is accepted.
    ChildProcess hub({bin("kestrune-hub"), "--host", "127.0.0.1", "--port", "0", "--heartbeat",
                      "0.05", "--out-queue-max", "10"});
    ASSERT_TRUE(hub.started());
    const auto listening = hub.out_line();
    ASSERT_TRUE(listening) << hub.err_text();
    ASSERT_EQ(listening->rfind("listening 127.0.0.1:", 0), 0u) << *listening;
    // The port is parsed from the text after the prefix. Port 0 was asked for, so the result must
    // be nonzero.
    const int port = std::stoi(listening->substr(std::string("listening 127.0.0.1:").size()));
    ASSERT_NE(port, 0);

    Peer master(port), slave(port);
    // The master registers under the id "M".
    master.send(message("HELLO", Json::object({{"role", "MASTER"}, {"master_id", "M"}})));
    const auto ack = master.recv_event("HELLO_ACK");
    ASSERT_TRUE(ack);
    // The default engine offers five caps, including "resync". The comparison is on the dumped
    // text, so the order of the caps matters too.
    EXPECT_EQ((*ack)["payload"]["hub_caps"].dump(),  // the event-loop form
              R"(["registry","subscribe","rooms","heartbeat","resync"])");
    slave.send(message("HELLO", Json::object({{"role", "SLAVE"}})));
    ASSERT_TRUE(slave.recv_event("HELLO_ACK"));
    const Json open =
        message("OPEN", Json::object({{"master_ticket", 7}, {"symbol", "EURUSD"}}), uuid4());
    master.send(open);
    EXPECT_EQ(slave.recv_event("OPEN"), open);
    // This holds only because of the short heartbeat set on the command line.
    EXPECT_TRUE(slave.recv_event("HEARTBEAT"));

    hub.signal(SIGTERM);
    EXPECT_EQ(hub.out_line(), "stopped");
    EXPECT_EQ(hub.out_line(), "stopped");
    EXPECT_EQ(hub.wait(), 0);
    const std::string err = hub.err_text();
    // The "(async)" suffix in the log shows which engine served the connection.
    EXPECT_NE(err.find("listening on 127.0.0.1:" + std::to_string(port) + " (async)"),
              std::string::npos)
        << err;
    // "(server_stop)" in standard error is expected after SIGTERM.
    EXPECT_NE(err.find("(server_stop)"), std::string::npos) << err;
}

TEST(AsyncHubToolTest, NoResyncOffersTheFourCapsAndRelaysSnapshotsToEveryone) {
    // --no-resync removes "resync" from the caps and leaves the other four.
    ChildProcess hub({bin("kestrune-hub"), "--host", "127.0.0.1", "--port", "0", "--no-resync"});
    ASSERT_TRUE(hub.started());
    const auto listening = hub.out_line();
    ASSERT_TRUE(listening) << hub.err_text();
    const int port = std::stoi(listening->substr(std::string("listening 127.0.0.1:").size()));
    Peer master(port), other(port);
    master.send(message("HELLO", Json::object({{"role", "MASTER"}, {"master_id", "M"}})));
    const auto ack = master.recv_event("HELLO_ACK");
    ASSERT_TRUE(ack);
    EXPECT_EQ((*ack)["payload"]["hub_caps"].dump(),
              R"(["registry","subscribe","rooms","heartbeat"])");
    // The other connection is held by the hub (it has been answered) before the snapshot goes.
    other.send(message("MASTERS_LIST_REQUEST"));
    ASSERT_TRUE(other.recv_event("MASTERS_LIST_RESPONSE"));
    const Json snapshot = message("SNAPSHOT", Json::object({{"seq", 1}}), uuid4());
    master.send(snapshot);
    // An unknown kind to this hub: relayed to every other connection. Heartbeats may come
    // first; the wait as a whole is bounded.
    std::optional<Json> got;
    // Each recv() may return heartbeats, which are skipped. An empty recv() ends the loop early,
    // and the 10 s deadline bounds the whole wait.
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!got && std::chrono::steady_clock::now() < deadline) {
        auto m = other.recv();
        if (!m) break;
        if (m->value("event", "") == "SNAPSHOT") got = m;
    }
    // If no SNAPSHOT arrived, `got` is empty and the comparison fails.
    EXPECT_EQ(got, snapshot);
    hub.signal(SIGTERM);
    EXPECT_EQ(hub.wait(), 0);
}

TEST(AsyncHubToolTest, RefusesABusyPortAndAZeroHeartbeat) {
    // This listener holds a free port, so the hub cannot bind it. A bind failure gives exit 1,
    // while a bad argument gives 2.
    auto busy = Listener::listen("127.0.0.1", 0);
    ChildProcess hub(
        {bin("kestrune-hub"), "--host", "127.0.0.1", "--port", std::to_string(busy->local_port())});
    EXPECT_EQ(hub.wait(), 1);
    EXPECT_NE(hub.err_text().find("kestrune-hub: cannot listen on 127.0.0.1:"), std::string::npos)
        << hub.err_text();

    // A zero heartbeat is a bad argument: exit 2.
    ChildProcess zero({bin("kestrune-hub"), "--heartbeat", "0"});
    EXPECT_EQ(zero.wait(), 2);
    EXPECT_NE(zero.err_text().find("invalid value for --heartbeat"), std::string::npos)
        << zero.err_text();
}

}  // namespace
}  // namespace kestrune::testing
