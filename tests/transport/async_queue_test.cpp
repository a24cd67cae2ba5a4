// OutQueue and OutFrame: the outbound side of an event-loop hub connection, without a socket.
#include "transport/frame.h"
#include "transport/out_queue.h"

#include <gtest/gtest.h>

using namespace kestrune;

namespace {

OutFramePtr frame(int n) {
    return make_out_frame(Json{{"n", n}});
}

TEST(AsyncOutQueue, CapacityCountsWaitingFramesNotTheOneBeingWritten) {
    OutQueue q(2);
    EXPECT_TRUE(q.push(frame(1)));
    EXPECT_TRUE(q.push(frame(2)));
    EXPECT_FALSE(q.push(frame(3)));  // full
    EXPECT_EQ(q.refused(), 1u);

    // The writer takes both in one batch: the first is being written, the second still waits,
    // so one more fits, as if the writer had taken only the first.
    ASSERT_EQ(q.take(64).size(), 2u);
    EXPECT_TRUE(q.push(frame(3)));
    EXPECT_FALSE(q.push(frame(4)));
    EXPECT_EQ(q.size(), 3u);  // capacity + the one being written, never more

    q.done();
    EXPECT_EQ(q.size(), 1u);
    const auto next = q.take(64);
    ASSERT_EQ(next.size(), 1u);
    EXPECT_EQ(next[0]->bytes, encode_frame(Json{{"n", 3}}));
}

TEST(AsyncOutQueue, ZeroOrLessHasNoLimit) {
    for (int cap : {0, -1}) {
        OutQueue q(cap);
        for (int i = 0; i < 10000; ++i) ASSERT_TRUE(q.push(frame(i)));
        EXPECT_EQ(q.refused(), 0u);
    }
}

TEST(AsyncOutQueue, BatchesKeepOrderAndStopAtAFrameThatCannotBeSent) {
    Json big = Json::object();
    big["p"] = std::string(MAX_FRAME_BYTES, 'x');  // over the limit once framed
    const OutFramePtr bad = make_out_frame(big);
    EXPECT_TRUE(bad->bytes.empty());
    EXPECT_EQ(bad->error, "frame too large: " + std::to_string(MAX_FRAME_BYTES + 8) + " bytes");

    OutQueue q(0);
    q.push(frame(1));
    q.push(frame(2));
    q.push(bad);
    q.push(frame(3));
    auto b1 = q.take(64);
    ASSERT_EQ(b1.size(), 2u);         // the good frames before it
    EXPECT_TRUE(q.take(64).empty());  // nothing more while a batch is in flight
    q.done();
    auto b2 = q.take(64);
    ASSERT_EQ(b2.size(), 1u);  // then the bad one alone
    EXPECT_EQ(b2[0], bad);

    OutQueue small(0);
    for (int i = 0; i < 5; ++i) small.push(frame(i));
    EXPECT_EQ(small.take(3).size(), 3u);
}

TEST(AsyncOutQueue, ClearDropsEverythingButABatchInFlightStaysValid) {
    OutQueue q(0);
    q.push(frame(1));
    q.push(frame(2));
    const auto batch = q.take(64);
    q.clear();
    EXPECT_EQ(q.size(), 0u);
    EXPECT_FALSE(q.has_waiting());
    EXPECT_EQ(batch[1]->bytes, encode_frame(Json{{"n", 2}}));
    q.done();  // harmless after clear
    EXPECT_EQ(q.size(), 0u);
}

}  // namespace
