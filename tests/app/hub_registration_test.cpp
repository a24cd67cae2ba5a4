#include "app/hub_registration.h"

#include "fakes/manual_scheduler.h"

#include <gtest/gtest.h>

namespace kestrune {
namespace {

// The registration over a scripted connection: `connected` and `send_ok` say what the client
// would answer; every HELLO attempt is recorded with the clock.
class RegistrationTest : public ::testing::Test {
protected:
    RegistrationTest()
        : reg({[this] { return connected; },
               [this] {
                   attempts.push_back(clock.now());
                   return send_ok;
               }},
              clock, get_logger("registration-test")) {}

    test::ManualScheduler clock;
    bool connected = false;
    bool send_ok = true;
    std::vector<std::int64_t> attempts;
    HubRegistration reg;
};

TEST_F(RegistrationTest, HelloAtOnceThenEveryTwoSecondsUntilAck) {
    connected = true;
    reg.on_connected();
    clock.advance(6500);
    EXPECT_EQ(attempts, (std::vector<std::int64_t>{0, 2000, 4000, 6000}));
    reg.on_hello_ack(std::nullopt);
    EXPECT_TRUE(reg.hello_acked());
    clock.advance(10000);
    EXPECT_EQ(attempts.size(), 4u);
    EXPECT_EQ(clock.pending(), 0u);  // the cycle ended at its first firing after the ACK
}

TEST_F(RegistrationTest, WaitsForTheConnectionEvery250ms) {
    reg.on_connected();  // reported, but the socket is gone again already
    clock.advance(1000);
    EXPECT_TRUE(attempts.empty());
    connected = true;
    clock.advance(250);
    ASSERT_EQ(attempts.size(), 1u);
    EXPECT_EQ(attempts[0], 1250);
}

TEST_F(RegistrationTest, RepeatsOnlyWhileConnectedAndAfterAFailedSend) {
    connected = true;
    send_ok = false;
    reg.on_connected();
    connected = false;
    clock.advance(4000);  // two repeats due, none sent: no socket
    EXPECT_EQ(attempts.size(), 1u);
    connected = true;
    clock.advance(2000);
    EXPECT_EQ(attempts, (std::vector<std::int64_t>{0, 6000}));
}

TEST_F(RegistrationTest, ReconnectionClearsTheAckAndOnlyOneCycleRepeats) {
    connected = true;
    reg.on_connected();
    reg.on_hello_ack(std::string("tok"));
    clock.advance(2000);
    attempts.clear();

    reg.on_connected();
    EXPECT_FALSE(reg.hello_acked());
    clock.advance(500);
    reg.on_connected();  // a second reconnection before any acknowledgement
    clock.advance(6000);
    // One HELLO per connection, then repeats of the newest cycle only.
    EXPECT_EQ(attempts, (std::vector<std::int64_t>{2000, 2500, 4500, 6500, 8500}));
    EXPECT_EQ(reg.session_token(), "tok");
}

TEST_F(RegistrationTest, TokenKeptUnlessANewNonEmptyOneArrives) {
    EXPECT_FALSE(reg.session_token());
    reg.on_hello_ack(std::nullopt);
    EXPECT_FALSE(reg.session_token());
    reg.on_hello_ack(std::string("a"));
    reg.on_hello_ack(std::string(""));
    reg.on_hello_ack(std::nullopt);
    EXPECT_EQ(reg.session_token(), "a");
    reg.on_hello_ack(std::string("b"));
    EXPECT_EQ(reg.session_token(), "b");
}

TEST(StartChecks, FirstFailingCheckWins) {
    struct Case {
        bool mt5, client, acked;
        const char* title;
        const char* text;
    };
    const Case cases[] = {
        {false, false, false, "MT5", "Connect MT5 first."},
        {false, true, true, "MT5", "Connect MT5 first."},
        {true, false, true, "HUB", "Connect HUB first."},
        {true, true, false, "HUB", "Waiting for HELLO_ACK from HUB. Click Connect HUB and wait a moment."},
        {true, true, true, nullptr, nullptr},
    };
    for (const auto& c : cases) {
        const auto r = start_refusal(c.mt5, c.client, c.acked);
        if (c.title == nullptr) {
            EXPECT_FALSE(r);
            continue;
        }
        ASSERT_TRUE(r);
        EXPECT_STREQ(r->title, c.title);
        EXPECT_STREQ(r->text, c.text);
    }
}

}  // namespace
}  // namespace kestrune
