/*
 * Checks detect_events, which compares two position snapshots keyed by ticket. It reports OPEN,
 * PARTIAL_CLOSE, MODIFY_SLTP, BE and CLOSE through a callback that receives a log line, the event
 * name and a JSON payload. A table of before and after snapshots fixes the event order, the volume
 * and break-even thresholds, and how NaN stops are treated. Further tests check two things:
 * terminal text is escaped in the log line but not in the payload, and without_slave_positions
 * drops only positions whose comment is exactly KESTRUNE_SLAVE.
 */
#include "app/detector.h"

#include "core/json.h"
#include "mt5/mt5_adapter.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <utility>
#include <vector>

namespace kestrune {
namespace {

using Pos = PositionInfo;

// A snapshot of the adapter's type from records in the terminal's order.
class Snap : public PositionSnapshot {
public:
    Snap() = default;
    // The table expects events in insertion order (30, 10, 3 stays 30, 10, 3), so PositionSnapshot
    // keeps records in the order they were inserted rather than sorting them by ticket.
    Snap(std::initializer_list<Pos> ps) {
        for (const auto& p : ps) insert_or_assign(p.ticket, p);
    }
};

// The defaults give a 1.0-lot EURUSD BUY opened at 1.1 with no stop and no target. 1.1 is the
// opening price the break-even cases measure against.
Pos pos(std::int64_t t, double volume = 1.0, double sl = 0.0, double tp = 0.0) {
    Pos p;
    p.ticket = t;
    p.symbol = "EURUSD";
    p.type = "BUY";
    p.price_open = 1.1;
    p.volume = volume;
    p.sl = sl;
    p.tp = tp;
    return p;
}

// Every event as "EVENT payload-json", and every line, in the order reported.
struct Recorded {
    std::vector<std::string> events;
    std::vector<std::string> lines;
};

// Runs one comparison and keeps both outputs, so a case can check the payloads and the log lines
// separately.
Recorded detect(const PositionSnapshot& prev, const PositionSnapshot& cur) {
    Recorded r;
    detect_events(prev, cur, [&](const std::string& line, const char* event, Json payload) {
        r.lines.push_back(line);
        // The dumped JSON is compared as text, so key order and number format (1.0,
        // 0.30000000000000004, NaN) are part of what each case fixes.
        r.events.push_back(std::string(event) + " " + json_dump(payload));
    });
    return r;
}

struct DetectCase {
    const char* name;
    Snap prev;
    Snap cur;
    std::vector<std::string> events;
    std::vector<std::string> lines;
};

TEST(DetectEvents, Table) {
    // Differs from the defaults in symbol, side, volume, opening price and target, so the third
    // OPEN payload shows each of these fields.
    Pos gbp = pos(3);
    gbp.symbol = "GBPUSD";
    gbp.type = "SELL";
    gbp.volume = 0.5;
    gbp.price_open = 1.25;
    gbp.tp = 1.2;

    // Traced thresholds: a volume fall of 1e-10, or of exactly 1e-09 (1.0 to 0.999999999), gives
    // nothing, while 1.5e-09 is a partial close. A stop 9e-07 from 1.1 on either side is
    // break-even, and 1.1e-06 is not. BE fires only when the stop enters break-even, not when it
    // moves within it. Events for one ticket come as PARTIAL_CLOSE, then MODIFY_SLTP, then BE. New
    // tickets open before old ones close, and closes follow prev's order.
    const DetectCase cases[] = {
        {"three opens in the terminal's order",
         {},
         {pos(30), pos(10), gbp},
         {R"(OPEN {"master_ticket":30,"symbol":"EURUSD","type":"BUY","volume":1.0,"price_open":1.1,"sl":0.0,"tp":0.0})",
          R"(OPEN {"master_ticket":10,"symbol":"EURUSD","type":"BUY","volume":1.0,"price_open":1.1,"sl":0.0,"tp":0.0})",
          R"(OPEN {"master_ticket":3,"symbol":"GBPUSD","type":"SELL","volume":0.5,"price_open":1.25,"sl":0.0,"tp":1.2})"},
         {"OPEN detected ticket=30 EURUSD BUY vol=1.0", "OPEN detected ticket=10 EURUSD BUY vol=1.0",
          "OPEN detected ticket=3 GBPUSD SELL vol=0.5"}},
        {"1.0 -> 0.7 is the double difference",
         {pos(1, 1.0)},
         {pos(1, 0.7)},
         {R"(PARTIAL_CLOSE {"master_ticket":1,"symbol":"EURUSD","volume_closed":0.30000000000000004,"volume_now":0.7})"},
         {"PARTIAL_CLOSE detected ticket=1 delta=0.30000000000000004"}},
        {"a fall of 1e-10 and a rise are nothing", {pos(1, 1.0), pos(2, 1.0)}, {pos(1, 1.0 - 1e-10), pos(2, 2.0)}, {}, {}},
        {"a fall of exactly 1e-09 is nothing", {pos(1, 1.0)}, {pos(1, 0.999999999)}, {}, {}},
        {"a fall just above 1e-09 is a partial close",
         {pos(1, 1.0)},
         {pos(1, 0.9999999985)},
         {R"(PARTIAL_CLOSE {"master_ticket":1,"symbol":"EURUSD","volume_closed":1.500000013088254e-09,"volume_now":0.9999999985})"},
         {}},
        {"stop onto the opening price: MODIFY_SLTP then BE",
         {pos(1, 1.0, 0.0, 1.2)},
         {pos(1, 1.0, 1.1, 1.2)},
         {R"(MODIFY_SLTP {"master_ticket":1,"symbol":"EURUSD","sl":1.1,"tp":1.2})",
          R"(BE {"master_ticket":1,"symbol":"EURUSD","price_open":1.1})"},
         {"MODIFY_SLTP detected ticket=1 sl 0.0->1.1 tp 1.2->1.2", "BE detected ticket=1"}},
        {"a stop within 1e-06 of break-even moves: no second BE",
         {pos(1, 1.0, 1.1)},
         {pos(1, 1.0, 1.1 + 5e-07)},
         {R"(MODIFY_SLTP {"master_ticket":1,"symbol":"EURUSD","sl":1.1000005000000002,"tp":0.0})"},
         {"MODIFY_SLTP detected ticket=1 sl 1.1->1.1000005000000002 tp 0.0->0.0"}},
        // Break-even is |sl - price_open| < 1e-06 on either side of the opening price (1.1).
        {"a stop 9e-07 above the opening price is at break-even",
         {pos(1)},
         {pos(1, 1.0, 1.1000009)},
         {R"(MODIFY_SLTP {"master_ticket":1,"symbol":"EURUSD","sl":1.1000009,"tp":0.0})",
          R"(BE {"master_ticket":1,"symbol":"EURUSD","price_open":1.1})"},
         {}},
        {"a stop 9e-07 below the opening price is at break-even",
         {pos(1)},
         {pos(1, 1.0, 1.0999991)},
         {R"(MODIFY_SLTP {"master_ticket":1,"symbol":"EURUSD","sl":1.0999991,"tp":0.0})",
          R"(BE {"master_ticket":1,"symbol":"EURUSD","price_open":1.1})"},
         {}},
        {"a stop 1.1e-06 above the opening price is not",
         {pos(1)},
         {pos(1, 1.0, 1.1000011)},
         {R"(MODIFY_SLTP {"master_ticket":1,"symbol":"EURUSD","sl":1.1000011,"tp":0.0})"},
         {}},
        {"a stop 1.1e-06 below the opening price is not",
         {pos(1)},
         {pos(1, 1.0, 1.0999989)},
         {R"(MODIFY_SLTP {"master_ticket":1,"symbol":"EURUSD","sl":1.0999989,"tp":0.0})"},
         {}},
        {"only the take-profit changes: both members",
         {pos(1, 1.0, 1.0, 1.3)},
         {pos(1, 1.0, 1.0, 1.4)},
         {R"(MODIFY_SLTP {"master_ticket":1,"symbol":"EURUSD","sl":1.0,"tp":1.4})"},
         {"MODIFY_SLTP detected ticket=1 sl 1.0->1.0 tp 1.3->1.4"}},
        {"partial close, modify and BE of one ticket in that order",
         {pos(1, 1.0)},
         {pos(1, 0.5, 1.1)},
         {R"(PARTIAL_CLOSE {"master_ticket":1,"symbol":"EURUSD","volume_closed":0.5,"volume_now":0.5})",
          R"(MODIFY_SLTP {"master_ticket":1,"symbol":"EURUSD","sl":1.1,"tp":0.0})",
          R"(BE {"master_ticket":1,"symbol":"EURUSD","price_open":1.1})"},
         {}},
        {"leaving break-even and coming back gives BE again",
         {pos(1, 1.0, 1.05)},
         {pos(1, 1.0, 1.1)},
         {R"(MODIFY_SLTP {"master_ticket":1,"symbol":"EURUSD","sl":1.1,"tp":0.0})",
          R"(BE {"master_ticket":1,"symbol":"EURUSD","price_open":1.1})"},
         {}},
        {"OPEN of the new ticket before CLOSE of the old",
         {pos(1), pos(2)},
         {pos(2), pos(3)},
         {R"(OPEN {"master_ticket":3,"symbol":"EURUSD","type":"BUY","volume":1.0,"price_open":1.1,"sl":0.0,"tp":0.0})",
          R"(CLOSE {"master_ticket":1,"symbol":"EURUSD"})"},
         {"OPEN detected ticket=3 EURUSD BUY vol=1.0", "CLOSE detected ticket=1"}},
        {"closes in prev's order, also when cur is reordered",
         {pos(5), pos(4), pos(3), pos(2)},
         {pos(3), pos(5)},
         {R"(CLOSE {"master_ticket":4,"symbol":"EURUSD"})", R"(CLOSE {"master_ticket":2,"symbol":"EURUSD"})"},
         {}},
        {"a full close is CLOSE only", {pos(9, 0.3)}, {}, {R"(CLOSE {"master_ticket":9,"symbol":"EURUSD"})"}, {}},
        {"no change, no event", {pos(1, 1.0, 1.0, 2.0), pos(2)}, {pos(1, 1.0, 1.0, 2.0), pos(2)}, {}, {}},
        {"a NaN stop that stays NaN is no change", {pos(1, 1.0, NAN, NAN)}, {pos(1, 1.0, NAN, NAN)}, {}, {}},
        {"a NaN stop that appears is one change",
         {pos(1, 1.0, 1.0)},
         {pos(1, 1.0, NAN)},
         {R"(MODIFY_SLTP {"master_ticket":1,"symbol":"EURUSD","sl":NaN,"tp":0.0})"},
         {}},
        {"a NaN target that disappears is one change",
         {pos(1, 1.0, 0.0, NAN)},
         {pos(1, 1.0, 0.0, 1.3)},
         {R"(MODIFY_SLTP {"master_ticket":1,"symbol":"EURUSD","sl":0.0,"tp":1.3})"},
         {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Recorded r = detect(c.prev, c.cur);
        EXPECT_EQ(r.events, c.events);
        // Lines are compared when a case lists them. A case that lists no events must also produce
        // no lines.
        if (!c.lines.empty() || c.events.empty()) {
            EXPECT_EQ(r.lines, c.lines);
        }
    }
}

// A newline in the symbol and a carriage return in the type must not split the log line. Both come
// out as the two-character escapes \n and \r.
TEST(DetectEvents, TerminalTextInTheLineCannotStartAnotherLine) {
    Pos forged = pos(7);
    forged.symbol = "EURUSD\n2026-01-01 00:00:00,000 | ERROR | forged";
    forged.type = "BUY\r";
    const Recorded r = detect(Snap{}, Snap{forged});
    // Exactly one line, so the embedded newline did not start a second one.
    ASSERT_EQ(r.lines.size(), 1u);
    EXPECT_EQ(r.lines[0], "OPEN detected ticket=7 EURUSD\\n2026-01-01 00:00:00,000 | ERROR | forged BUY\\r vol=1.0");
    // The payload carries the symbol as the terminal gave it.
    EXPECT_NE(r.events[0].find(R"("symbol":"EURUSD\n2026)"), std::string::npos);
}

// The tag match is exact and case-sensitive, so a lower-case comment and a longer comment are both
// kept.
TEST(DetectEvents, SlaveTaggedPositionsAreDroppedWholeCommentOnly) {
    Pos slave = pos(2);
    slave.comment = "KESTRUNE_SLAVE";
    Pos lower = pos(3);
    lower.comment = "kestrune_slave";
    Pos longer = pos(4);
    longer.comment = "KESTRUNE_SLAVE2";
    const Snap snap{pos(1), slave, lower, longer};
    // Tickets 1, 3 and 4 survive in their original order. Only ticket 2, whose comment is exactly
    // the tag, is removed.
    const PositionSnapshot kept = without_slave_positions(PositionSnapshot(snap));
    std::vector<std::int64_t> tickets;
    for (const auto& [t, p] : kept) tickets.push_back(t);
    EXPECT_EQ(tickets, (std::vector<std::int64_t>{1, 3, 4}));

    // Opened, changed and closed while tagged: never an event.
    Pos changed = slave;
    changed.sl = 1.1;
    // Each snapshot is filtered before detection, so the tagged ticket is absent on both sides and
    // there is nothing to compare.
    EXPECT_TRUE(detect(without_slave_positions<PositionSnapshot>(Snap{}), without_slave_positions<PositionSnapshot>(Snap{slave})).events.empty());
    EXPECT_TRUE(detect(without_slave_positions<PositionSnapshot>(Snap{slave}), without_slave_positions<PositionSnapshot>(Snap{changed})).events.empty());
    EXPECT_TRUE(detect(without_slave_positions<PositionSnapshot>(Snap{changed}), without_slave_positions<PositionSnapshot>(Snap{})).events.empty());
}

}  // namespace
}  // namespace kestrune
