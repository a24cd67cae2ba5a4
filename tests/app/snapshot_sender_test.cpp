// When the master sends its position snapshots: only toward a hub with "resync", at once after
// each acknowledgement, after ticks with events at most once a second (a change inside the gap
// stays due), every ten seconds otherwise; the payload's members in their wire order.
#include "app/snapshot_sender.h"

#include <gtest/gtest.h>

namespace kestrune {
namespace {

const Json RESYNC_CAPS = Json::array({"registry", "subscribe", "rooms", "heartbeat", "resync"});
const Json PLAIN_CAPS = Json::array({"registry", "subscribe", "rooms", "heartbeat"});

PositionSnapshot one_position() {
    PositionSnapshot s;
    s.insert_or_assign(7, PositionInfo{7, "EURUSD", 1.0, "SELL", 1.1, 1.2, 0.0, 0, "", 1700000000});
    return s;
}

TEST(SnapshotSender, SendsOnlyTowardAHubWithResyncAndOnlyWhenDue) {
    SnapshotSender s;
    const PositionSnapshot p = one_position();
    EXPECT_FALSE(s.after_tick(p, true, 100.0));  // no acknowledgement yet
    s.on_hello_ack(PLAIN_CAPS);
    EXPECT_FALSE(s.after_tick(p, true, 100.0));
    s.on_hello_ack(Json());
    EXPECT_FALSE(s.after_tick(p, true, 100.0));

    s.on_hello_ack(RESYNC_CAPS);
    struct Step {
        double at;
        bool events;
        std::int64_t seq;  // 0: nothing sent
    } steps[] = {
        {100.0, false, 1},                     // due at once after the acknowledgement
        {100.5, true, 0},                      // events inside the gap: due, but not yet
        {100.9, false, 0}, {101.0, false, 2},  // the gap is over: the change goes out without new
                                               // events
        {101.5, false, 0}, {105.0, true, 3},  {114.9, false, 0},
        {115.0, false, 4},  // ten seconds without events
    };
    for (const Step& st : steps) {
        SCOPED_TRACE(st.at);
        const auto got = s.after_tick(p, st.events, st.at);
        if (st.seq == 0) {
            EXPECT_FALSE(got);
        } else {
            ASSERT_TRUE(got);
            EXPECT_EQ((*got)["seq"], st.seq);
        }
    }
    // A failed send is due again after the gap; a new acknowledgement at once, seq going on.
    s.send_failed();
    EXPECT_FALSE(s.after_tick(p, false, 115.5));
    EXPECT_EQ((*s.after_tick(p, false, 116.0))["seq"], 5);
    s.on_connection_change();
    EXPECT_FALSE(s.after_tick(p, true, 200.0));
    s.on_hello_ack(RESYNC_CAPS);
    EXPECT_EQ((*s.after_tick(p, false, 200.1))["seq"], 6);
}

TEST(SnapshotSender, PayloadMembersInWireOrder) {
    EXPECT_EQ(json_dump(SnapshotSender::payload(3, one_position())),
              R"({"seq":3,"positions":[{"master_ticket":7,"symbol":"EURUSD","type":"SELL",)"
              R"("volume":1.0,"price_open":1.1,"sl":1.2,"tp":0.0,"time":1700000000}]})");
    EXPECT_EQ(json_dump(SnapshotSender::payload(1, PositionSnapshot{})),
              R"({"seq":1,"positions":[]})");
}

}  // namespace
}  // namespace kestrune
