// Symbols and order execution: the requests, the order in which the terminal is asked and the
// attempt loop over filling modes (scripted terminal); then the same operations executed for
// real by the simulated terminal.
#include "adapter_fixture.h"

#include <cmath>
#include <functional>

namespace kestrune::testing {
namespace {

using Calls = std::vector<std::string>;
using S = ScriptedTerminal;

// Reads type_filling from each recorded order_send request, in send order, with -1 for a request
// without that field, so that a test can check which filling mode each attempt used.
std::vector<int> fillings_sent(const ScriptedTerminal& t) {
    std::vector<int> out;
    for (const auto& r : t.requests) out.push_back(r.value("type_filling", -1));
    return out;
}

// Every test starts with a visible EURUSD whose own filling mode is 1, a tick with bid 1.1 and ask
// 1.1002, a buy position 1001 (magic 9, volume 0.3) and a sell position 1002 without magic. The
// last error (-2, 'Invalid params') is the text expected in failure messages.
class OrdersTest : public FakeTerminalTest {
  protected:
    void SetUp() override {
        FakeTerminalTest::SetUp();
        fake->symbols["EURUSD"] = {{"name", "EURUSD"}, {"visible", true}, {"filling_mode", 1}};
        fake->ticks["EURUSD"] = {{"time", 1}, {"bid", 1.1}, {"ask", 1.1002}};
        fake->positions = std::vector<Json>{
            {{"ticket", 1001}, {"type", 0}, {"magic", 9}, {"volume", 0.3}, {"symbol", "EURUSD"}},
            {{"ticket", 1002}, {"type", 1}, {"volume", 1.0}, {"symbol", "EURUSD"}}};
        fake->error = {-2, "Invalid params"};
    }
};

// The symbol's own mode comes first and the rest follow in the order 2, 1, 0; for example, 0 gives
// {0, 2, 1}. Numeric text and 1.0 read as 1. A value outside 0..2, text that is no number, a
// missing field and an unknown symbol all give the plain {2, 1, 0}.
TEST_F(OrdersTest, FillingModesStartWithTheSymbolsOwn) {
    struct Case {
        Json filling;  // null: no such field
        std::vector<int> modes;
    } cases[] = {
        {0, {0, 2, 1}},   {1, {1, 2, 0}},   {2, {2, 1, 0}},   {3, {2, 1, 0}},      {-1, {2, 1, 0}},
        {"1", {1, 2, 0}}, {1.0, {1, 2, 0}}, {"x", {2, 1, 0}}, {Json(), {2, 1, 0}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(json_dump(c.filling));
        Json record = {{"name", "X"}};
        if (!c.filling.is_null()) record["filling_mode"] = c.filling;
        fake->symbols["X"] = record;
        EXPECT_EQ(mt5_adapter::_best_filling_modes("X"), c.modes);
    }
    EXPECT_EQ(mt5_adapter::_best_filling_modes("UNKNOWN"), (std::vector<int>{2, 1, 0}));
}

// The prefix "p" and suffix "s" turn EURUSD into pEURUSDs. Because that symbol is not visible, it
// is selected before the tick is read, and symbol_info is asked a second time for the filling
// mode. A BUY is priced at the ask, a missing tp is sent as 0.0, and the first request carries the
// symbol's own mode 1. The order number 555 is returned.
TEST_F(OrdersTest, OpeningAsksInOrderAndSendsTheRequest) {
    fake->symbols["pEURUSDs"] = {{"name", "pEURUSDs"}, {"visible", false}, {"filling_mode", 1}};
    fake->ticks["pEURUSDs"] = {{"bid", 1.1}, {"ask", 1.1002}};
    fake->sends = {S::result(TRADE_RETCODE_DONE, "done", 555, 556)};
    EXPECT_EQ(
        mt5_adapter::open_market("EURUSD", "BUY", 0.1, 1.09, std::nullopt, 77, "p", "s", logger),
        555);
    EXPECT_EQ(fake->calls,
              (Calls{"symbol_info(pEURUSDs)", "symbol_select(pEURUSDs, true)",
                     "symbol_info_tick(pEURUSDs)", "symbol_info(pEURUSDs)", "order_send"}));
    EXPECT_EQ(json_dump(fake->requests.at(0)),
              R"({"action":1,"symbol":"pEURUSDs","volume":0.1,"type":0,"price":1.1002,)"
              R"("sl":1.09,"tp":0.0,"deviation":50,"magic":77,"comment":"KESTRUNE_SLAVE",)"
              R"("type_time":0,"type_filling":1})");
    EXPECT_EQ(*journal, (Journal{"INFO symbol_select(pEURUSDs)=True",
                                 "INFO OPEN BUY pEURUSDs vol=0.1 retcode=10009 order=555 "
                                 "deal=556 filling=1"}));
}

// The side is compared exactly, so the lowercase "buy" opens a sell at the bid 1.1.
TEST_F(OrdersTest, OnlyExactBuyBuys) {
    fake->sends = {S::result(TRADE_RETCODE_DONE, "", 1)};
    mt5_adapter::open_market("EURUSD", "buy", 0.1, 0.0, 0.0, 0);
    EXPECT_EQ(fake->requests.at(0)["type"], ORDER_TYPE_SELL);
    EXPECT_EQ(fake->requests.at(0)["price"], 1.1);
    EXPECT_EQ(fake->requests.at(0)["sl"], 0.0);
}

// The not-found message names the full name built from prefix, name and suffix. A missing tick
// fails with the terminal's last error. In neither case is anything sent.
TEST_F(OrdersTest, OpeningFailsBeforeAnySendWithoutSymbolOrTick) {
    EXPECT_EQ(error_of([] { mt5_adapter::open_market("XYZ", "BUY", 0.1, 0.0, 0.0, 0, "p", ".m"); }),
              "symbol not found: pXYZ.m");
    fake->ticks.clear();
    EXPECT_EQ(error_of([] { mt5_adapter::open_market("EURUSD", "BUY", 0.1, 0.0, 0.0, 0); }),
              "symbol_info_tick failed: (-2, 'Invalid params')");
    EXPECT_TRUE(fake->requests.empty());
}

// Closing never selects the symbol. The volume and magic come from the position record, and the
// deal goes the opposite way: buy position 1001 is sold at the bid 1.1.
TEST_F(OrdersTest, ClosingAsksInOrderAndSendsTheOppositeDeal) {
    fake->sends = {S::result(TRADE_RETCODE_DONE)};
    mt5_adapter::close_position(1001, logger);
    EXPECT_EQ(fake->calls, (Calls{"positions_get(1001)", "symbol_info_tick(EURUSD)",
                                  "symbol_info(EURUSD)", "order_send"}));
    EXPECT_EQ(json_dump(fake->requests.at(0)),
              R"({"action":1,"position":1001,"symbol":"EURUSD","volume":0.3,"type":1,)"
              R"("price":1.1,"deviation":50,"magic":9,"comment":"KESTRUNE_CLOSE",)"
              R"("type_time":0,"type_filling":1})");
    EXPECT_EQ(*journal, (Journal{"INFO CLOSE pos=1001 vol=0.3 retcode=10009 filling=1"}));

    // A sell position is closed by buying at the ask; no magic reads as 0.
    fake->sends = {S::result(TRADE_RETCODE_DONE)};
    // Position 1002 is a sell with no magic.
    mt5_adapter::close_position(1002);
    EXPECT_EQ(fake->requests.at(1)["type"], ORDER_TYPE_BUY);
    EXPECT_EQ(fake->requests.at(1)["price"], 1.1002);
    EXPECT_EQ(fake->requests.at(1)["magic"], 0);
}

// The requested volume is capped at the position's volume, so 5.0 becomes 0.3. Both DONE and
// DONE_PARTIAL count as success.
TEST_F(OrdersTest, PartialCloseTakesAtMostThePositionsVolume) {
    fake->sends = {S::result(TRADE_RETCODE_DONE_PARTIAL), S::result(TRADE_RETCODE_DONE)};
    mt5_adapter::partial_close(1001, 0.1, logger);
    mt5_adapter::partial_close(1001, 5.0, logger);
    ASSERT_EQ(fake->requests.size(), 2u);
    EXPECT_EQ(fake->requests[0]["volume"], 0.1);
    EXPECT_EQ(fake->requests[1]["volume"], 0.3);
    EXPECT_EQ(fake->requests[1]["comment"], "KESTRUNE_PARTIAL");
    EXPECT_EQ(*journal, (Journal{"INFO PARTIAL_CLOSE pos=1001 vol=0.1 retcode=10010 filling=1",
                                 "INFO PARTIAL_CLOSE pos=1001 vol=0.3 retcode=10009 filling=1"}));

    // Nothing to close: no request, no line. A volume that is no number is refused.
    fake->calls.clear();
    journal->clear();
    // A zero or negative volume stops after the position lookup, with nothing sent and nothing
    // logged.
    mt5_adapter::partial_close(1001, 0.0, logger);
    mt5_adapter::partial_close(1001, -1.0, logger);
    EXPECT_EQ(fake->calls, (Calls{"positions_get(1001)", "positions_get(1001)"}));
    // NaN is refused with an error, and no request is added; the request count stays at 2.
    EXPECT_EQ(error_of([&] { mt5_adapter::partial_close(1001, std::nan(""), logger); }),
              "partial close failed: volume_to_close must be a number");
    EXPECT_EQ(fake->requests.size(), 2u);
    EXPECT_TRUE(journal->empty());
}

// A ticket that is not open only leads to a warning line and no request. A missing position list
// (nullopt) is treated the same as an empty one.
TEST_F(OrdersTest, ClosingATicketThatIsNotOpenOnlyWarns) {
    mt5_adapter::close_position(42, logger);
    mt5_adapter::partial_close(42, 0.1, logger);
    fake->positions = std::nullopt;  // no result counts the same
    mt5_adapter::close_position(43, logger);
    EXPECT_EQ(*journal, (Journal{"WARNING close_position: position not found ticket=42",
                                 "WARNING partial_close: position not found ticket=42",
                                 "WARNING close_position: position not found ticket=43"}));
    EXPECT_TRUE(fake->requests.empty());
    // Without a logger the warning is dropped, and the call still does not throw.
    EXPECT_NO_THROW(mt5_adapter::close_position(44));
}

// Modify sends exactly one request, with action 6 and no symbol, price or filling, and asks
// nothing else of the terminal. A missing tp is sent as 0.0 but logged as null.
TEST_F(OrdersTest, ModifyIsOneAttempt) {
    fake->sends = {S::result(TRADE_RETCODE_DONE), S::result(TRADE_RETCODE_REJECT, "Rejected")};
    mt5_adapter::modify_sltp(1001, 1.05, std::nullopt, logger);
    EXPECT_EQ(json_dump(fake->requests.at(0)),
              R"({"action":6,"position":1001,"sl":1.05,"tp":0.0,"comment":"KESTRUNE_MODIFY"})");
    // A rejected modify throws with the retcode and comment, after the line has been logged.
    EXPECT_EQ(error_of([&] { mt5_adapter::modify_sltp(1001, 0.0, 1e-05, logger); }),
              "modify retcode=10006 comment=Rejected");
    EXPECT_EQ(fake->calls, (Calls{"order_send", "order_send"}));
    EXPECT_EQ(*journal, (Journal{"INFO MODIFY pos=1001 sl=1.05 tp=null retcode=10009",
                                 "INFO MODIFY pos=1001 sl=0.0 tp=1e-05 retcode=10006"}));
    // The script has run out of answers here, so the send gives no result and the error quotes the
    // last error.
    EXPECT_EQ(error_of([] { mt5_adapter::modify_sltp(1001, 1.0, 2.0); }),
              "order_send failed: (-2, 'Invalid params')");
}

// The attempt loop, per row: what each send answers and what the operation ends with.
TEST_F(OrdersTest, AttemptLoopRetriesOnlyFillingRefusals) {
    // OPEN succeeds on 10009 or 10008 and returns the order, or the deal when the order is 0.
    // CLOSE and PARTIAL succeed on 10009 or 10010 but not on 10008. Only the 10030 refusals move
    // on to the next filling mode. Once every mode has been tried, the last attempt decides the
    // error: a missing result gives the last-error text, a refusal gives its retcode and comment.
    enum Op { OPEN, CLOSE, PARTIAL };
    const std::optional<OrderResult> none;
    struct Case {
        const char* name;
        Op op;
        std::deque<std::optional<OrderResult>> sends;
        std::string outcome;  // the error, or "ok" / the opening's ticket
        std::vector<int> fillings;
    } cases[] = {
        {"filling refusal, then done",
         OPEN,
         {S::result(10030, "Unsupported FILLING mode"), S::result(10009, "", 55, 56)},
         "55",
         {1, 2}},
        {"refusal not about filling ends at once",
         OPEN,
         {S::result(10019, "No money"), S::result(10009, "", 55)},
         "order_send retcode=10019 comment=No money",
         {1}},
        {"every mode refused for filling: the last refusal",
         OPEN,
         {S::result(10030, "filling a"), S::result(10030, "Filling b"),
          S::result(10030, "fILLing c")},
         "order_send retcode=10030 comment=fILLing c",
         {1, 2, 0}},
        {"no send gives a result: the last error",
         OPEN,
         {none, none, none},
         "order_send failed: (-2, 'Invalid params')",
         {1, 2, 0}},
        {"no result after a refusal: no result wins",
         OPEN,
         {S::result(10030, "filling"), none, none},
         "order_send failed: (-2, 'Invalid params')",
         {1, 2, 0}},
        {"a refusal after no result: the refusal wins",
         OPEN,
         {none, none, S::result(10030, "filling")},
         "order_send retcode=10030 comment=filling",
         {1, 2, 0}},
        {"placed opens", OPEN, {S::result(10008, "", 0, 77)}, "77", {1}},
        {"order 0 and deal 0 give 0", OPEN, {S::result(10009, "", 0, 0)}, "0", {1}},
        {"done partial does not open",
         OPEN,
         {S::result(10010, "partial")},
         "order_send retcode=10010 comment=partial",
         {1}},
        {"done partial closes", CLOSE, {S::result(10010)}, "ok", {1}},
        {"placed does not close",
         CLOSE,
         {S::result(10008, "placed")},
         "close retcode=10008 comment=placed",
         {1}},
        {"close, every mode refused",
         CLOSE,
         {S::result(10030, "filling"), S::result(10030, "filling"), S::result(10030, "filling")},
         "close retcode=10030 comment=filling",
         {1, 2, 0}},
        {"close without results",
         CLOSE,
         {},
         "order_send failed: (-2, 'Invalid params')",
         {1, 2, 0}},
        {"done partial partly closes", PARTIAL, {S::result(10010)}, "ok", {1}},
        {"placed does not partly close",
         PARTIAL,
         {S::result(10008, "placed")},
         "partial close retcode=10008 comment=placed",
         {1}},
        {"partial, filling then other refusal",
         PARTIAL,
         {S::result(10030, "filling"), S::result(10006, "Rejected")},
         "partial close retcode=10006 comment=Rejected",
         {1, 2}},
    };
    // Each row starts from an empty request list and its own script. A script that runs out
    // answers with no result, which is why the empty one in "close without results" still makes
    // three attempts.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fake->requests.clear();
        fake->sends = c.sends;
        std::string outcome = "ok";
        std::string error = error_of([&] {
            switch (c.op) {
                case OPEN:
                    outcome =
                        std::to_string(mt5_adapter::open_market("EURUSD", "BUY", 0.1, 0.0, 0.0, 1));
                    break;
                case CLOSE:
                    mt5_adapter::close_position(1001);
                    break;
                case PARTIAL:
                    mt5_adapter::partial_close(1001, 0.1);
                    break;
            }
        });
        // When the operation threw, the error text is compared; otherwise the outcome ("ok", or
        // the ticket returned by the opening) is compared.
        EXPECT_EQ(error == "(no error)" ? outcome : error, c.outcome);
        EXPECT_EQ(fillings_sent(*fake), c.fillings);
    }
}

// Names are listed in the terminal's order. A variant search trims the query and matches it
// case-insensitively anywhere in the name: " eur " finds EURUSD, xEURUSD.m and eurgbp, but not
// GBPUSD.
TEST_F(OrdersTest, SymbolNamesAndVariants) {
    fake->symbol_list = std::vector<Json>{
        {{"name", "EURUSD"}}, {{"name", "GBPUSD"}}, {{"name", "xEURUSD.m"}}, {{"name", "eurgbp"}}};
    EXPECT_EQ(mt5_adapter::list_symbol_names(),
              (std::vector<std::string>{"EURUSD", "GBPUSD", "xEURUSD.m", "eurgbp"}));
    EXPECT_EQ(mt5_adapter::find_symbol_variants(" eur "),
              (std::vector<std::string>{"EURUSD", "xEURUSD.m", "eurgbp"}));
    fake->calls.clear();
    // A blank query returns nothing without asking the terminal.
    EXPECT_TRUE(mt5_adapter::find_symbol_variants(" ").empty());
    EXPECT_TRUE(fake->calls.empty());
    // When symbols_get gives no result, the list is empty instead of an error.
    fake->symbol_list = std::nullopt;
    EXPECT_TRUE(mt5_adapter::list_symbol_names().empty());
}

// The same operations, executed by the simulated terminal and written to its file.
TEST_P(BackendTest, OrdersRunForRealThroughTheFillingFallback) {
    // Only mode 0 is accepted, so the journal shows refusals for modes 1 and 2 and a fill on the
    // third attempt. The deal number is the ticket plus one, and a BUY opens at the ask 1.25.
    Json state = sim_demo_state();
    // Advertises IOC, accepts only FOK: the first two attempts are refused for real.
    state["symbols"][0]["filling_modes"] = Json::array({ORDER_FILLING_FOK});
    state["symbols"][0]["bid"] = 1.2;
    state["symbols"][0]["ask"] = 1.25;
    attach(state);

    std::int64_t ticket =
        mt5_adapter::open_market("EURUSD", "BUY", 0.3, 1.1, 0.0, 777001, "", "", logger);
    EXPECT_EQ(
        *journal,
        (Journal{"INFO OPEN BUY EURUSD vol=0.3 retcode=10030 order=0 deal=0 filling=1",
                 "INFO OPEN BUY EURUSD vol=0.3 retcode=10030 order=0 deal=0 filling=2",
                 "INFO OPEN BUY EURUSD vol=0.3 retcode=10009 order=" + std::to_string(ticket) +
                     " deal=" + std::to_string(ticket + 1) + " filling=0"}));
    PositionInfo opened = mt5_adapter::positions_snapshot().at(ticket);
    EXPECT_GT(opened.time, 0);  // the terminal's clock at the fill
    EXPECT_EQ(opened, (PositionInfo{ticket, "EURUSD", 0.3, "BUY", 1.25, 1.1, 0.0, 777001,
                                    "KESTRUNE_SLAVE", opened.time}));

    // Partly closing 0.1 of 0.3 leaves 0.2, and the new sl and tp are kept.
    mt5_adapter::modify_sltp(ticket, 1.25, 1.4);
    mt5_adapter::partial_close(ticket, 0.1);
    PositionInfo after = mt5_adapter::positions_snapshot().at(ticket);
    EXPECT_EQ(after.sl, 1.25);
    EXPECT_EQ(after.tp, 1.4);
    EXPECT_EQ(after.volume, 0.2);
    // Another reader of the file sees the same position.
    EXPECT_EQ(file_state()["positions"][0]["volume"], 0.2);

    // A full close empties both the snapshot and the file's position list, so a later partial
    // close of the same ticket only warns.
    mt5_adapter::close_position(ticket);
    EXPECT_TRUE(mt5_adapter::positions_snapshot().empty());
    EXPECT_EQ(file_state()["positions"], Json::array());
    EXPECT_NO_THROW(mt5_adapter::partial_close(ticket, 0.1));  // no longer open: a warning
}

// In the demo state XAUUSD is the fourth symbol and hidden. Selecting it sets visible in the file,
// and an unknown name fails with the name unchanged.
TEST_P(BackendTest, HiddenSymbolIsShownAndTheFileRemembersIt) {
    attach(sim_demo_state());  // XAUUSD is hidden
    mt5_adapter::ensure_symbol("XAUUSD", logger);
    EXPECT_EQ(*journal, (Journal{"INFO symbol_select(XAUUSD)=True"}));
    EXPECT_EQ(file_state()["symbols"][3]["visible"], true);
    EXPECT_EQ(error_of([] { mt5_adapter::ensure_symbol("NOPE"); }), "symbol not found: NOPE");
}

// An order_send fault given as an object answers every send with that retcode and comment. Given
// as true, the send gives no result and the fault's last_error is reported. Rewriting the file
// takes effect without attaching again, and no position is ever created.
TEST_P(BackendTest, OrderFaultRefusesEveryRequest) {
    Json state = sim_demo_state();
    state["faults"] = {{"order_send", {{"retcode", 10018}, {"comment", "Market closed"}}}};
    attach(state);
    EXPECT_EQ(error_of([] { mt5_adapter::open_market("EURUSD", "SELL", 0.1, 0.0, 0.0, 1); }),
              "order_send retcode=10018 comment=Market closed");
    state["faults"] = {{"order_send", true}, {"last_error", {-10003, "IPC send failed"}}};
    sim_write_state(file, state);
    EXPECT_EQ(error_of([] { mt5_adapter::open_market("EURUSD", "SELL", 0.1, 0.0, 0.0, 1); }),
              "order_send failed: (-10003, 'IPC send failed')");
    EXPECT_EQ(file_state()["positions"], Json::array());
}

}  // namespace
}  // namespace kestrune::testing
