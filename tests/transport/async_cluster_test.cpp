// What the event-loop hub asks of its cluster link, seen through a link that records the calls:
// which masters it follows (and stops following), what it publishes, and what it does with
// messages and announcements that the link hands in. No NATS needed.
#include "core/utils.h"
#include "transport/async_tcp_server.h"
#include "transport/cluster_link.h"
#include "transport/cluster_wire.h"
#include "transport/frame.h"
#include "transport/hub_test_support.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <thread>

namespace kestrune::testing {
namespace {

class RecordingLink : public ClusterLink {
  public:
    struct State {
        std::mutex m;
        std::condition_variable cv;
        Handlers handlers;
        std::vector<std::set<std::string>> follows;
        std::vector<std::pair<std::string, std::string>> published;  // master id, bytes
        std::vector<std::string> announcements;
    };
    explicit RecordingLink(std::shared_ptr<State> s) : s_(std::move(s)) {}
    void start(Handlers h) override {
        std::lock_guard l(s_->m);
        s_->handlers = std::move(h);
        s_->cv.notify_all();
    }
    void stop() override {
        std::lock_guard l(s_->m);
        s_->handlers = {};
    }
    void publish(const std::string& id, OutFramePtr f) override {
        std::lock_guard l(s_->m);
        s_->published.emplace_back(id, f->bytes);
        s_->cv.notify_all();
    }
    void follow(std::set<std::string> ids) override {
        std::lock_guard l(s_->m);
        s_->follows.push_back(std::move(ids));
        s_->cv.notify_all();
    }
    void announce(std::string bytes) override {
        std::lock_guard l(s_->m);
        s_->announcements.push_back(std::move(bytes));
        s_->cv.notify_all();
    }

  private:
    std::shared_ptr<State> s_;
};

class AsyncClusterTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ServerConfig cfg;
        cfg.host = "127.0.0.1";
        cfg.port = 0;
        cfg.heartbeat_interval_s = 5;
        server_ = std::make_unique<AsyncTCPServer>(cfg);
        server_->set_cluster(std::make_unique<RecordingLink>(link_));
        server_->start();
        for (int i = 0; i < 500 && server_->bound_port() == 0; ++i)
            std::this_thread::sleep_for(10ms);
        ASSERT_NE(server_->bound_port(), 0);
        // The port is published before the link is started: nothing may come in through it
        // before then.
        ASSERT_TRUE(until([](RecordingLink::State& s) { return static_cast<bool>(s.handlers.on_master_message); }));
    }
    int port() const { return server_->bound_port(); }

    // Waits until `pred` holds over the recorded calls.
    bool until(const std::function<bool(RecordingLink::State&)>& pred) {
        std::unique_lock l(link_->m);
        return link_->cv.wait_for(l, 5s, [&] { return pred(*link_); });
    }
    // What another hub says through the link (handed in on a thread of its own, as NATS does).
    void from_cluster(const std::string& master_id, const std::string& bytes) {
        ClusterLink::Handlers h;
        {
            std::lock_guard l(link_->m);
            h = link_->handlers;
        }
        std::thread([&] { h.on_master_message(master_id, bytes); }).join();
    }
    void announcement(const HubAnnouncement& a) {
        ClusterLink::Handlers h;
        {
            std::lock_guard l(link_->m);
            h = link_->handlers;
        }
        std::thread([&] { h.on_announcement(encode_announcement(a)); }).join();
    }

    std::shared_ptr<RecordingLink::State> link_ = std::make_shared<RecordingLink::State>();
    std::unique_ptr<AsyncTCPServer> server_;
};

Json hello(const std::string& role, const std::string& master_id = {}) {
    Json p = Json::object({{"role", role}});
    if (!master_id.empty()) p["master_id"] = master_id;
    return message("HELLO", p, uuid4());
}

TEST_F(AsyncClusterTest, FollowsWhatItsSlavesFollowAndLetsGoWhenTheLastLeaves) {
    announcement({"hub-a", {{"R1", 7, "S", "127.0.0.1:9"}}, false});
    auto slave = std::make_unique<Peer>(port());
    slave->send(hello("SLAVE"));
    ASSERT_TRUE(slave->recv_event("HELLO_ACK"));
    slave->send(message("SUBSCRIBE", Json::object({{"master_id", "R1"}}), uuid4()));
    const auto ack = slave->recv_event("SUBSCRIBE_ACK");
    ASSERT_TRUE(ack);
    EXPECT_EQ((*ack)["payload"]["ok"], true) << ack->dump();
    EXPECT_TRUE(until([](auto& s) {
        return !s.follows.empty() && s.follows.back() == std::set<std::string>{"R1"};
    }));

    // A second follower changes nothing; the last one leaving ends the subscription.
    Peer other(port());
    other.send(hello("SLAVE"));
    ASSERT_TRUE(other.recv_event("HELLO_ACK"));
    other.send(message("SUBSCRIBE", Json::object({{"master_id", "R1"}}), uuid4()));
    ASSERT_TRUE(other.recv_event("SUBSCRIBE_ACK"));
    slave.reset();
    other.close();
    EXPECT_TRUE(until([](auto& s) { return !s.follows.empty() && s.follows.back().empty(); }));
    std::lock_guard l(link_->m);
    EXPECT_EQ(std::count(link_->follows.begin(), link_->follows.end(), std::set<std::string>{"R1"}),
              1);
}

TEST_F(AsyncClusterTest, PublishesAMastersRoutedMessagesOnlyWithTheBytesItRelays) {
    Peer master(port()), stranger(port());
    master.send(hello("MASTER", "M1"));
    ASSERT_TRUE(master.recv_event("HELLO_ACK"));
    stranger.send(hello("SLAVE"));
    ASSERT_TRUE(stranger.recv_event("HELLO_ACK"));
    // Announced as this hub's master.
    EXPECT_TRUE(until([](auto& s) {
        return !s.announcements.empty() &&
               s.announcements.back().find("\"M1\"") != std::string::npos;
    }));

    stranger.send(
        message("OPEN", Json::object({{"master_ticket", 1}}), uuid4()));  // not a master: dropped
    const Json open = message("OPEN", Json::object({{"master_ticket", 2}}), uuid4());
    master.send(open);
    master.send(message("NOTE", Json::object(), uuid4()));  // not routed by master id: stays here
    const Json snap = message("SNAPSHOT", Json::object({{"positions", Json::array()}}), uuid4());
    master.send(snap);
    ASSERT_TRUE(until([](auto& s) { return s.published.size() >= 2; }));
    std::this_thread::sleep_for(100ms);
    std::lock_guard l(link_->m);
    ASSERT_EQ(link_->published.size(), 2u);
    EXPECT_EQ(link_->published[0], std::make_pair(std::string("M1"), encode_frame(open)));
    EXPECT_EQ(link_->published[1], std::make_pair(std::string("M1"), encode_frame(snap)));
}

TEST_F(AsyncClusterTest, RelaysWhatComesFromTheClusterAsItCameAndKeepsTheSnapshot) {
    announcement({"hub-a", {{"R1", 7, "S", "127.0.0.1:9"}}, false});
    Peer slave(port());
    slave.send(hello("SLAVE"));
    ASSERT_TRUE(slave.recv_event("HELLO_ACK"));
    slave.send(message("SUBSCRIBE", Json::object({{"master_id", "R1"}}), uuid4()));
    ASSERT_TRUE(slave.recv_event("SUBSCRIBE_ACK"));

    // Written by another hub's encoder: members in its order, kept as they came.
    const std::string bytes = encode_frame(
        message("OPEN", Json::object({{"symbol", "EURUSD"}, {"master_ticket", 5}}), uuid4()));
    from_cluster("R1", bytes);
    from_cluster("R1", bytes);  // a repeat
    from_cluster("OTHER",
                 encode_frame(message("OPEN", Json::object(), uuid4())));  // followed by none
    const Json snap = message("SNAPSHOT", Json::object({{"positions", Json::array()}}), uuid4());
    from_cluster("R1", encode_frame(snap));
    const auto got = slave.recv_event("OPEN");
    ASSERT_TRUE(got);
    EXPECT_EQ(encode_frame(*got), bytes);
    EXPECT_EQ(slave.recv_event("SNAPSHOT"), snap);  // the repeat and OTHER's event never came

    Peer late(port());
    late.send(hello("SLAVE"));
    ASSERT_TRUE(late.recv_event("HELLO_ACK"));
    late.send(message("SUBSCRIBE", Json::object({{"master_id", "R1"}}), uuid4()));
    ASSERT_TRUE(late.recv_event("SUBSCRIBE_ACK"));
    EXPECT_EQ(late.recv_event("SNAPSHOT"), snap);

    // The hub that held R1 says it holds none: R1 leaves the list, and its snapshot goes.
    announcement({"hub-a", {}, false});
    Peer third(port());
    third.send(hello("SLAVE"));
    ASSERT_TRUE(third.recv_event("HELLO_ACK"));
    third.send(message("MASTERS_LIST_REQUEST", Json::object(), uuid4()));
    const auto list = third.recv_event("MASTERS_LIST_RESPONSE");
    ASSERT_TRUE(list);
    EXPECT_TRUE((*list)["payload"]["masters"].empty()) << list->dump();
    third.send(message("SUBSCRIBE", Json::object({{"master_id", "R1"}}), uuid4()));
    const auto refused = third.recv_event("SUBSCRIBE_ACK");
    ASSERT_TRUE(refused);
    EXPECT_EQ((*refused)["payload"]["ok"], false);
}

}  // namespace
}  // namespace kestrune::testing
