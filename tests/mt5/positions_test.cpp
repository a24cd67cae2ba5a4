// Position snapshots and metrics entries, read from a simulated terminal's file.
#include "adapter_fixture.h"

#include <cmath>
#include <limits>

namespace kestrune::testing {
namespace {

using mt5_adapter::_ts_to_iso;

// Returns the demo state with its position list replaced by `positions`.
Json state_with(Json positions) {
    Json state = sim_demo_state();
    state["positions"] = std::move(positions);
    return state;
}

TEST_P(BackendTest, AccountWithoutPositionsGivesEmptySnapshotAndList) {
    attach(state_with(Json::array()));
    EXPECT_TRUE(mt5_adapter::positions_snapshot().empty());
    EXPECT_EQ(mt5_adapter::positions_metrics_list(), Json::array());
}

// The snapshot keeps the order in which the terminal reported the positions, not the order of the
// tickets. Type 0 reads as BUY and any other type as SELL; a missing magic reads as 0 and a
// missing comment as "".
TEST_P(BackendTest, RecordsBecomeSnapshotAndMetricsEntriesInTerminalOrder) {
    attach(state_with(Json::array({
        {{"ticket", 3003},
         {"time", 1700000000},
         {"type", 0},
         {"magic", 7},
         {"volume", 0.1},
         {"price_open", 1.1},
         {"sl", 1.09},
         {"tp", 1.12},
         {"profit", 3.5},
         {"symbol", "EURUSD"},
         {"comment", "manual"},
         {"swap", -0.5},
         {"commission", -0.2}},
        // No sl/tp, no magic, no comment, no swap: the defaults, and no "swap" member.
        {{"ticket", 1001},
         {"time", 0},
         {"type", 1},
         {"volume", 2.0},
         {"price_open", 150.0},
         {"sl", 0.0},
         {"tp", 0.0},
         {"profit", 0.0},
         {"symbol", "USDJPY"}},
        // A type that is neither buy nor sell reads as SELL; swap 0 stays a member.
        {{"ticket", 2002},
         {"type", 5},
         {"volume", 1.0},
         {"price_open", 1.27},
         {"sl", 1.3},
         {"tp", 0.0},
         {"symbol", "GBPUSD"},
         {"comment", ""},
         {"swap", 0.0}},
    })));

    PositionSnapshot snap = mt5_adapter::positions_snapshot();
    std::vector<std::int64_t> order;
    for (const auto& [ticket, info] : snap) order.push_back(ticket);
    EXPECT_EQ(order, (std::vector<std::int64_t>{3003, 1001, 2002}));
    EXPECT_EQ(snap.at(3003),
              (PositionInfo{3003, "EURUSD", 0.1, "BUY", 1.1, 1.09, 1.12, 7, "manual", 1700000000}));
    EXPECT_EQ(snap.at(1001), (PositionInfo{1001, "USDJPY", 2.0, "SELL", 150.0, 0.0, 0.0, 0, ""}));
    EXPECT_EQ(snap.at(2002), (PositionInfo{2002, "GBPUSD", 1.0, "SELL", 1.27, 1.3, 0.0, 0, ""}));

    // In the metrics, time 0 gives a null open_time, and an sl or tp of 0.0 gives null. A missing
    // swap or commission leaves its member out, while a swap of 0.0 is kept. A missing profit
    // reads as 0.0. For example, 1700000000 is written as 2023-11-14T22:13:20Z.
    EXPECT_EQ(json_dump(mt5_adapter::positions_metrics_list()),
              R"([{"ticket":3003,"symbol":"EURUSD","side":"BUY","volume":0.1,)"
              R"("open_time":"2023-11-14T22:13:20Z","open_price":1.1,"sl":1.09,"tp":1.12,)"
              R"("profit":3.5,"swap":-0.5,"commission":-0.2},)"
              R"({"ticket":1001,"symbol":"USDJPY","side":"SELL","volume":2.0,"open_time":null,)"
              R"("open_price":150.0,"sl":null,"tp":null,"profit":0.0},)"
              R"({"ticket":2002,"symbol":"GBPUSD","side":"SELL","volume":1.0,"open_time":null,)"
              R"("open_price":1.27,"sl":1.3,"tp":null,"profit":0.0,"swap":0.0}])");
}

// Numeric text is parsed, so "42" becomes ticket 42 and "0.3" becomes volume 0.3. Null and "" fall
// back to defaults; for example, a null swap becomes 0.0 and "" becomes a commission of 0.0. A
// type of 0.0 reads as BUY, and a tp of "0" is shown as null.
TEST_F(FakeTerminalTest, EmptyValuesInRecordsReadAsDefaults) {
    // What a terminal may report that the simulated one refuses: nulls and numeric text.
    fake->positions = std::vector<Json>{{{"ticket", "42"},
                                         {"time", "1.5"},
                                         {"type", 0.0},
                                         {"magic", nullptr},
                                         {"volume", "0.3"},
                                         {"price_open", nullptr},
                                         {"sl", nullptr},
                                         {"tp", "0"},
                                         {"profit", nullptr},
                                         {"symbol", nullptr},
                                         {"comment", nullptr},
                                         {"swap", nullptr},
                                         {"commission", ""}}};
    EXPECT_EQ(mt5_adapter::positions_snapshot().at(42),
              (PositionInfo{42, "", 0.3, "BUY", 0.0, 0.0, 0.0, 0, ""}));
    EXPECT_EQ(json_dump(mt5_adapter::positions_metrics_list()),
              R"([{"ticket":42,"symbol":"","side":"BUY","volume":0.3,)"
              R"("open_time":"1970-01-01T00:00:01.500000Z","open_price":0.0,"sl":null,)"
              R"("tp":null,"profit":0.0,"swap":0.0,"commission":0.0}])");
}

// The unary plus turns both capture-less lambdas into plain function pointers, so the braced list
// has one element type. Both views must throw RuntimeError quoting the last error.
TEST_F(FakeTerminalTest, NoResultFailsBothViewsWithTheLastError) {
    fake->positions = std::nullopt;
    fake->error = {-10004, "No IPC connection"};
    for (auto call : {+[] { mt5_adapter::positions_snapshot(); },
                      +[] { mt5_adapter::positions_metrics_list(); }}) {
        try {
            call();
            FAIL() << "no error";
        } catch (const RuntimeError& e) {
            EXPECT_STREQ(e.what(), "positions_get failed: (-10004, 'No IPC connection')");
        }
    }
}

// Null, zero, negative values, text that is not a decimal number, arrays, infinity, NaN and
// anything from the year 10000 on give no text. Surrounding spaces in numeric text are accepted.
// Whole seconds are written without a fraction, and any other value is written with six digits of
// microseconds, rounded as the last four rows show.
TEST(TsToIso, ConvertsSecondsSinceTheEpoch) {
    const double inf = std::numeric_limits<double>::infinity();
    struct Case {
        Json ts;
        std::optional<std::string> iso;
    } cases[] = {
        {Json(), std::nullopt},
        {0, std::nullopt},
        {-1, std::nullopt},
        {-0.5, std::nullopt},
        {"abc", std::nullopt},
        {"", std::nullopt},
        {"0x10", std::nullopt},
        {Json::array({1}), std::nullopt},
        {inf, std::nullopt},
        {std::nan(""), std::nullopt},
        {1e300, std::nullopt},
        {253402300800.0, std::nullopt},  // the year 10000
        {1.5, "1970-01-01T00:00:01.500000Z"},
        {"1.5", "1970-01-01T00:00:01.500000Z"},
        {" 86400 ", "1970-01-02T00:00:00Z"},
        {1700000000, "2023-11-14T22:13:20Z"},
        {1700000000.25, "2023-11-14T22:13:20.250000Z"},
        {951782400, "2000-02-29T00:00:00Z"},
        {253402300799, "9999-12-31T23:59:59Z"},
        {1.9999999, "1970-01-01T00:00:02Z"},  // microseconds round up into the next second
        {0.0000005, "1970-01-01T00:00:00Z"},  // half a microsecond rounds to even
        {0.0000015, "1970-01-01T00:00:00.000002Z"},
        {0.0000025, "1970-01-01T00:00:00.000002Z"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(json_dump(c.ts));
        EXPECT_EQ(_ts_to_iso(c.ts), c.iso);
    }
}

// The code is written bare when it is a number and quoted when it is text. The message is always
// single-quoted, with quotes, newlines and backslashes escaped.
TEST(LastErrorText, WritesThePairAsMessagesShowIt) {
    EXPECT_EQ(last_error_text({1, "Success"}), "(1, 'Success')");
    EXPECT_EQ(last_error_text({-10004, "No IPC connection"}), "(-10004, 'No IPC connection')");
    EXPECT_EQ(last_error_text({"import_failed", "X: y"}), "('import_failed', 'X: y')");
    EXPECT_EQ(last_error_text({-1, "it's\nC:\\x"}), "(-1, 'it\\'s\\nC:\\\\x')");
}

}  // namespace
}  // namespace kestrune::testing
