#include "transport/socket.h"

#include "hub_test_support.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace kestrune::testing {
namespace {

// A reader that takes a few bytes now and then keeps every single send making progress; the
// writer's time-out still ends the whole write.
TEST(SocketTest, SendTimeOutBoundsTheWholeWriteAgainstATrickleReader) {
    auto listener = Listener::listen("127.0.0.1", 0);
    auto writer = Socket::connect("127.0.0.1", listener->local_port(), 5.0);
    std::shared_ptr<Socket> reader;
    ASSERT_TRUE(wait_until([&] { return (reader = listener->accept(0.1)) != nullptr; }));
    writer->set_timeout(0.3);

    std::atomic<bool> done{false};
    std::thread trickle([&] {
        char buf[1024];
        reader->set_timeout(0.02);
        while (!done.load()) {
            try {
                reader->recv_some(buf, sizeof buf);
            } catch (const TimeoutError&) {
            }
            std::this_thread::sleep_for(5ms);  // the peer's own slow pace
        }
    });
    const std::string big(64u << 20, 'x');
    const auto start = std::chrono::steady_clock::now();
    EXPECT_THROW(writer->send_all(big.data(), big.size()), TimeoutError);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
    done.store(true);
    trickle.join();
}

}  // namespace
}  // namespace kestrune::testing
