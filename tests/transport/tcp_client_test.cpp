#include "transport/tcp_client.h"

#include "hub_test_support.h"

#include <gtest/gtest.h>

#include <atomic>
#include <deque>
#include <map>
#include <thread>

namespace kestrune::testing {
namespace {

// A hub stand-in: accepts on 127.0.0.1 and hands each connection to the test (or closes it at
// once).
class FakeHub {
public:
    // Accepting with a 0.05 s wait lets the loop see `stop_` within that time. The accepted
    // counter and the queue are touched only under `m_`, because the test thread reads them.
    explicit FakeHub(bool close_on_accept = false) : listener_(Listener::listen("127.0.0.1", 0)), close_(close_on_accept) {
        thread_ = std::thread([this] {
            while (!stop_.load()) {
                std::shared_ptr<Socket> s;
                try {
                    s = listener_->accept(0.05);
                } catch (const Error&) {
                    // Closing the listener makes `accept` throw, which is how the destructor ends
                    // this thread.
                    return;
                }
                if (!s) continue;
                s->set_timeout(5.0);
                std::lock_guard lock(m_);
                ++accepted_;
                if (close_) {
                    s->close();
                } else {
                    pending_.push_back(s);
                }
            }
        });
    }
    // The flag comes first, so that when closing the listener breaks `accept`, the loop exits
    // instead of retrying. The join must come last, because the thread still uses `listener_`.
    ~FakeHub() {
        stop_.store(true);
        listener_->close();
        thread_.join();
    }
    int port() const { return listener_->local_port(); }
    int accepted() const {
        std::lock_guard lock(m_);
        return accepted_;
    }
    // Returns null when `wait_until` gives up before any connection is queued. Callers assert on
    // that.
    std::shared_ptr<Socket> next_connection() {
        std::shared_ptr<Socket> s;
        wait_until([&] {
            std::lock_guard lock(m_);
            if (pending_.empty()) return false;
            s = pending_.front();
            pending_.pop_front();
            return true;
        });
        return s;
    }

private:
    std::unique_ptr<Listener> listener_;
    bool close_;
    std::atomic<bool> stop_{false};
    mutable std::mutex m_;
    int accepted_ = 0;
    std::deque<std::shared_ptr<Socket>> pending_;
    std::thread thread_;
};

// The callbacks capture the `Lines` by shared pointer, so they stay valid for as long as the
// client's threads hold them.
class ClientTest : public ::testing::Test {
protected:
    std::shared_ptr<Lines> logs = std::make_shared<Lines>();
    std::shared_ptr<Lines> statuses = std::make_shared<Lines>();
    std::shared_ptr<Lines> received = std::make_shared<Lines>();
    std::vector<double> pauses;
    std::mutex pauses_m;

    ClientConfig config(int port, double timeout_s = 5.0) {
        ClientConfig cfg;
        cfg.host = "127.0.0.1";
        cfg.port = port;
        cfg.socket_timeout_s = timeout_s;
        return cfg;
    }

    std::unique_ptr<TCPClient> make_client(ClientConfig cfg, FrameHandler on_message = {}) {
        // The default handler records each message as its JSON dump, in arrival order.
        if (!on_message) on_message = [r = received](const Json& m) { r->add(json_dump(m)); };
        return std::make_unique<TCPClient>(std::move(cfg), std::move(on_message),
                                           [s = statuses](const std::string& t) { s->add(t); }, capture_logger(logs));
    }

    // Records every pause instead of waiting; stops `client` after `limit` pauses.
    void record_pauses(TCPClient& client, std::size_t limit) {
        // Called on the client's thread instead of sleeping. At `limit` it calls `stop`, so the
        // run ends inside that pause and no further dial is made.
        client.set_pause_function([this, &client, limit](double seconds) {
            std::lock_guard lock(pauses_m);
            pauses.push_back(seconds);
            if (pauses.size() >= limit) client.stop();
        });
    }
};

TEST_F(ClientTest, NoHubListeningRepeatsWithGrowingPausesUpToTheCeiling) {
    const ClosedPort closed;
    const int port = closed.port();
    auto client = make_client(config(port));
    record_pauses(*client, 7);
    client->connect();
    ASSERT_TRUE(statuses->wait_for("stopped"));

    // The pause starts at 1.0 and grows by a factor of 1.7 (1.7, 2.89, 4.913, 8.3521), then the
    // next value, about 14.2, is capped at 10.0.
    const std::vector<double> expected{1.0, 1.7, 2.89, 4.913, 8.3521, 10.0, 10.0};
    ASSERT_EQ(pauses.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) EXPECT_NEAR(pauses[i], expected[i], 1e-9) << i;

    const auto s = statuses->all();
    // Seven failed dials each add "connecting" and "disconnected: …" (14 lines), and the stop in
    // the seventh pause adds "stopped".
    ASSERT_EQ(s.size(), 15u);
    for (std::size_t i = 0; i < 14; i += 2) {
        EXPECT_EQ(s[i], "connecting");
        EXPECT_EQ(s[i + 1].rfind("disconnected: ", 0), 0u) << s[i + 1];
    }
    EXPECT_EQ(s.back(), "stopped");
    EXPECT_EQ(logs->count("INFO | connecting to 127.0.0.1:" + std::to_string(port) + " ..."), 7u);
    EXPECT_EQ(logs->count("WARNING | disconnected: "), 7u);
    EXPECT_TRUE(wait_until([&] { return !client->running(); }));
}

TEST_F(ClientTest, EverySuccessfulDialResetsThePause) {
    FakeHub hub(/*close_on_accept=*/true);
    auto client = make_client(config(hub.port()));
    record_pauses(*client, 4);
    client->connect();
    ASSERT_TRUE(statuses->wait_for("stopped"));

    // Each dial succeeds before the hub closes it, so the pause never grows past the first 1.0.
    EXPECT_EQ(pauses, std::vector<double>(4, 1.0));
    const auto s = statuses->all();
    ASSERT_GE(s.size(), 4u);
    EXPECT_EQ(s[0], "connecting");
    EXPECT_EQ(s[1], "connected");
    EXPECT_EQ(s[2], "disconnected: socket closed");
    EXPECT_EQ(statuses->count_exact("connected"), 4u);
}

TEST_F(ClientTest, SeveralHubsAreDialledInTurnAndThePauseComesAfterEachFailedRound) {
    const ClosedPort down1, down2;
    FakeHub up;
    // Two hubs that refuse, then one that takes the connection and closes it at once.
    ClientConfig cfg = config(down1.port());
    cfg.more_hubs = {{"127.0.0.1", down2.port()}, {"127.0.0.1", up.port()}};
    auto client = make_client(cfg);
    record_pauses(*client, 2);
    client->connect();
    // The pause comes only after every hub in the list has failed, so the third hub is reached
    // within the first round.
    ASSERT_TRUE(up.next_connection());  // reached without a pause
    {
        std::lock_guard lock(pauses_m);
        EXPECT_TRUE(pauses.empty());
    }
    EXPECT_EQ(logs->count("INFO | connecting to 127.0.0.1:" + std::to_string(down2.port()) + " ..."), 1u);
    client->shutdown(5.0);
}

// Two pauses are expected, but the third pause stops the client, so three rounds of two dials take
// place.
TEST_F(ClientTest, AllHubsDownPauseOncePerRound) {
    const ClosedPort down1, down2;
    ClientConfig cfg = config(down1.port());
    cfg.more_hubs = {{"127.0.0.1", down2.port()}};
    auto client = make_client(cfg);
    record_pauses(*client, 3);
    client->connect();
    ASSERT_TRUE(statuses->wait_for("stopped"));
    const std::vector<double> expected{1.0, 1.7, 2.89};
    ASSERT_EQ(pauses.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) EXPECT_NEAR(pauses[i], expected[i], 1e-9) << i;
    // Each round dials both, in order.
    EXPECT_EQ(logs->count("INFO | connecting to 127.0.0.1:" + std::to_string(down1.port()) + " ..."), 3u);
    EXPECT_EQ(logs->count("INFO | connecting to 127.0.0.1:" + std::to_string(down2.port()) + " ..."), 3u);
}

// `send` reports false when there is no connection, and `stop` without a prior `connect` emits no
// status.
TEST_F(ClientTest, SendWithoutConnectionIsFalseAndLogsNothing) {
    const ClosedPort closed;
    auto client = make_client(config(closed.port()));
    EXPECT_FALSE(client->send(message("OPEN")));
    client->stop();
    EXPECT_FALSE(client->send(message("OPEN")));
    EXPECT_EQ(logs->size(), 0u);
    EXPECT_EQ(statuses->size(), 0u);  // stop before connect, twice: harmless and silent
}

// With `reconnect` off, the thread makes one attempt, reports the failure, and ends with
// "stopped".
TEST_F(ClientTest, WithoutReconnectOneFailureEndsTheThread) {
    const ClosedPort closed;
    auto cfg = config(closed.port());
    cfg.reconnect = false;
    auto client = make_client(cfg);
    client->connect();
    ASSERT_TRUE(statuses->wait_for("stopped"));
    EXPECT_TRUE(wait_until([&] { return !client->running(); }));
    const auto s = statuses->all();
    ASSERT_EQ(s.size(), 3u);
    EXPECT_EQ(s[0], "connecting");
    EXPECT_EQ(s[1].rfind("disconnected: ", 0), 0u);
    EXPECT_EQ(s[2], "stopped");
}

TEST_F(ClientTest, ReceivesMessagesInOrderAndIsConnectedDuringTheConnectedStatus) {
    FakeHub hub;
    std::atomic<bool> connected_in_callback{false};
    std::unique_ptr<TCPClient> client;
    client = std::make_unique<TCPClient>(
        config(hub.port()), [r = received](const Json& m) { r->add(m.value("event", "")); },
        [&](const std::string& t) {
            // `is_connected` must already be true when the "connected" status is delivered, so a
            // status handler can send at once.
            if (t == "connected") connected_in_callback = client->is_connected();
            statuses->add(t);
        },
        capture_logger(logs));
    client->connect();
    // Only one connection reaches the hub, which `accepted() == 1` confirms at the end.
    client->connect();  // a second call while the thread lives starts nothing
    auto peer = hub.next_connection();
    ASSERT_TRUE(peer);
    for (const char* ev : {"A", "B", "C"}) send_frame(*peer, message(ev));
    ASSERT_TRUE(wait_until([&] { return received->size() == 3; }));
    EXPECT_EQ(received->all(), (std::vector<std::string>{"A", "B", "C"}));
    EXPECT_TRUE(connected_in_callback.load());
    EXPECT_TRUE(logs->has("INFO | connected"));

    client->stop();
    ASSERT_TRUE(statuses->wait_for("stopped"));
    ASSERT_TRUE(wait_until([&] { return !client->running(); }));
    EXPECT_EQ(statuses->count_exact("connecting"), 1u);
    EXPECT_EQ(statuses->count_exact("stopped"), 1u);
    EXPECT_EQ(hub.accepted(), 1);
}

TEST_F(ClientTest, StopWhileConnectedEndsTheReadAtOnce) {
    FakeHub hub;
    auto client = make_client(config(hub.port(), /*timeout_s=*/60.0));
    client->connect();
    ASSERT_TRUE(statuses->wait_exact("connected"));
    auto peer = hub.next_connection();
    client->stop();
    client->stop();
    // `stop` clears the connected state before it returns, not when the reader thread notices.
    EXPECT_FALSE(client->is_connected());
    // Far sooner than the 60 s read time-out.
    ASSERT_TRUE(statuses->wait_for("stopped", 1, 5s));
    // The closed socket fails the pending read ("disconnected: socket closed"), unless the reader
    // sees the stop flag first, between two reads; both end with one "stopped".
    const auto s = statuses->all();
    const std::vector<std::string> read_failed{"connecting", "connected", "disconnected: socket closed", "stopped"};
    const std::vector<std::string> flag_seen{"connecting", "connected", "stopped"};
    EXPECT_TRUE(s == read_failed || s == flag_seen) << ::testing::PrintToString(s);
    // The hub sees the connection end.
    char b;
    EXPECT_EQ(peer->recv_some(&b, 1), 0u);
}

TEST_F(ClientTest, OversizeSendFailsAndDropsTheConnection) {
    FakeHub hub;
    auto client = make_client(config(hub.port()));
    client->set_pause_function([](double) {});
    client->connect();
    ASSERT_TRUE(statuses->wait_exact("connected"));
    auto first = hub.next_connection();

    // The blob alone is `MAX_FRAME_BYTES` long, so with the envelope the frame is over the limit.
    // `n` is the dumped size the warning reports.
    Json big = message("OPEN", Json::object({{"blob", std::string(MAX_FRAME_BYTES, 'x')}}));
    const std::size_t n = json_dump(big).size();
    EXPECT_FALSE(client->send(big));
    EXPECT_TRUE(logs->has("WARNING | send failed: frame too large: " + std::to_string(n) + " bytes"));
    // A refused send drops the connection. The no-op pause lets the client redial at once, giving
    // a second "connected".
    EXPECT_TRUE(statuses->wait_for("disconnected: socket closed"));
    ASSERT_TRUE(statuses->wait_exact("connected", 2));
    // Nothing of the refused message reached the hub: it sees only the end of the first connection.
    char b;
    // Zero bytes means end of stream, with no partial frame sent before it.
    EXPECT_EQ(first->recv_some(&b, 1), 0u);
    // The new connection works.
    auto second = hub.next_connection();
    ASSERT_TRUE(wait_until([&] { return client->is_connected(); }));
    EXPECT_TRUE(client->send(message("CLOSE")));
    EXPECT_EQ(recv_frame(*second).value("event", ""), "CLOSE");
}

TEST_F(ClientTest, FailingMessageHandlerDropsTheConnectionAndTheNextOneDelivers) {
    FakeHub hub;
    auto client = make_client(config(hub.port()), [r = received](const Json& m) {
        if (m.value("event", "") == "BOOM") throw RuntimeError("handler failed");
        r->add(m.value("event", ""));
    });
    client->set_pause_function([](double) {});
    client->connect();
    auto first = hub.next_connection();
    ASSERT_TRUE(first);
    send_frame(*first, message("BOOM"));
    send_frame(*first, message("LOST"));  // never offered: the connection ends with BOOM
    // The handler's exception text becomes the disconnect reason, and the client reconnects.
    ASSERT_TRUE(statuses->wait_for("disconnected: handler failed"));
    EXPECT_TRUE(logs->wait_for("WARNING | disconnected: handler failed"));
    auto second = hub.next_connection();
    ASSERT_TRUE(second);
    send_frame(*second, message("AFTER"));
    ASSERT_TRUE(wait_until([&] { return received->size() == 1; }));
    // The only message recorded is AFTER: BOOM threw before it was recorded and LOST was never
    // offered.
    EXPECT_EQ(received->all(), std::vector<std::string>{"AFTER"});
}

TEST_F(ClientTest, StatusHandlerFailuresAreSwallowed) {
    FakeHub hub;
    TCPClient client(
        config(hub.port()), [r = received](const Json& m) { r->add(m.value("event", "")); },
        [](const std::string&) { throw RuntimeError("status handler failed"); }, capture_logger(logs));
    client.connect();
    auto peer = hub.next_connection();
    ASSERT_TRUE(peer);
    send_frame(*peer, message("A"));
    ASSERT_TRUE(wait_until([&] { return received->size() == 1; }));
    // Statuses that throw neither end the connection nor stop delivery.
    EXPECT_FALSE(logs->has("disconnected"));
}

TEST_F(ClientTest, ConcurrentSendsPutWholeFramesOnTheWire) {
    FakeHub hub;
    auto client = make_client(config(hub.port()));
    client->connect();
    auto peer = hub.next_connection();
    ASSERT_TRUE(peer);
    ASSERT_TRUE(wait_until([&] { return client->is_connected(); }));

    constexpr int THREADS = 6, EACH = 150;
    std::vector<std::thread> senders;
    for (int t = 0; t < THREADS; ++t) {
        senders.emplace_back([&, t] {
            for (int i = 0; i < EACH; ++i) {
                // Sizes vary so that frames of different threads would tear if writes overlapped.
                Json m = message("OPEN", Json::object({{"t", t}, {"i", i}, {"pad", std::string((i * 977) % 20000, 'p')}}));
                EXPECT_TRUE(client->send(m));
            }
        });
    }
    // For each thread, `next` holds the index expected next. Every frame must arrive whole and in
    // its thread's sending order, though threads may interleave.
    std::map<int, int> next;
    for (int n = 0; n < THREADS * EACH; ++n) {
        const Json m = recv_frame(*peer);
        const int t = m["payload"]["t"], i = m["payload"]["i"];
        EXPECT_EQ(i, next[t]++) << "thread " << t;
    }
    for (auto& s : senders) s.join();
}

TEST_F(ClientTest, FrameInterruptedByReadTimeOutIsResumedWhole) {
    FakeHub hub;
    std::atomic<std::int64_t> first_done_ns{0};
    // A 0.05 s read time-out fires many times while the peer stalls.
    auto client = make_client(config(hub.port(), /*timeout_s=*/0.05), [&, r = received](const Json& m) {
        r->add(json_dump(m));
        // Records when the first message was handed over, which is when the reader goes back to
        // waiting on the partial frame.
        if (r->size() == 1) first_done_ns = std::chrono::steady_clock::now().time_since_epoch().count();
    });
    client->connect();
    auto peer = hub.next_connection();
    ASSERT_TRUE(peer);
    // A whole frame and the start of the next in one write: once the first is delivered, the
    // reader holds 7 bytes of the second (its header and 3 bytes of payload) and waits for more.
    const std::string split = encode_frame(message("SPLIT", Json::object({{"k", "v"}})));
    const std::string both = encode_frame(message("FIRST")) + split.substr(0, 7);
    peer->send_all(both.data(), both.size());
    ASSERT_TRUE(wait_until([&] { return first_done_ns.load() != 0; }));
    // The peer stalls mid-frame for ten of the client's read time-outs, counted from the
    // moment the reader went back to reading.
    const std::chrono::steady_clock::time_point back(std::chrono::steady_clock::duration(first_done_ns.load()));
    std::this_thread::sleep_until(back + 500ms);
    peer->send_all(split.data() + 7, split.size() - 7);
    send_frame(*peer, message("NEXT"));
    ASSERT_TRUE(wait_until([&] { return received->size() == 3; }));
    // Only two statuses appear, so the time-outs mid-frame did not drop the connection, and the
    // seven buffered bytes were kept for the rest of the frame.
    EXPECT_EQ(statuses->all(), (std::vector<std::string>{"connecting", "connected"}));
    const auto got = received->all();
    EXPECT_EQ(json_parse(got[1])["payload"]["k"], "v");
    EXPECT_EQ(json_parse(got[2])["event"], "NEXT");
}

TEST_F(ClientTest, ConnectAfterStopIsNeverLost) {
    FakeHub hub;
    auto cfg = config(hub.port());
    cfg.reconnect_min_s = 0.01;
    auto client = make_client(cfg);
    for (int round = 1; round <= 5; ++round) {
        client->connect();
        // A `connect` that follows `stop` at once must still start a fresh connection each round.
        // The short minimum pause keeps the rounds quick.
        ASSERT_TRUE(statuses->wait_exact("connected", round)) << round;
        client->stop();
    }
    client->connect();
    ASSERT_TRUE(statuses->wait_exact("connected", 6));
    EXPECT_TRUE(wait_until([&] { return client->is_connected(); }));
}

TEST_F(ClientTest, ShutdownCutsAPauseShortAndWaitsForTheThread) {
    const ClosedPort closed;
    auto cfg = config(closed.port());
    cfg.reconnect_min_s = 600.0;
    auto client = make_client(cfg);
    client->connect();
    ASSERT_TRUE(statuses->wait_for("disconnected: "));
    // `shutdown` returns true once the thread has ended within 10 s, even though the pause was 600
    // s.
    EXPECT_TRUE(client->shutdown(10.0));
    EXPECT_FALSE(client->running());
    EXPECT_EQ(statuses->all().back(), "stopped");
    // One "connecting" means the cut pause did not lead to a second dial.
    EXPECT_EQ(statuses->count_exact("connecting"), 1u);  // the pause ended without a dial
}

TEST_F(ClientTest, DestroyedClientCallsNoCallbackAgain) {
    FakeHub hub;
    auto client = make_client(config(hub.port()));
    client->connect();
    auto peer = hub.next_connection();
    ASSERT_TRUE(peer);
    ASSERT_TRUE(statuses->wait_exact("connected"));
    // Destroying the client closes its connection and stops its thread. After that, no callback
    // may fire, even for a frame sent later.
    client.reset();
    const std::size_t seen = statuses->size();
    send_frame(*peer, message("LATE"));
    char b;
    EXPECT_EQ(peer->recv_some(&b, 1), 0u);  // the connection ended
    EXPECT_EQ(statuses->size(), seen);
    EXPECT_EQ(received->size(), 0u);
}

}  // namespace
}  // namespace kestrune::testing
