// The copy logic's event table on an in-memory terminal: each event kind, repeats, unknown
// tickets, symbol mapping, volume limits, partial-close sequences, break-even on a slipped
// entry, refused orders, dry run and restarts with the saved book.
#include "copier/copier.h"

#include "copier/fake_copy_terminal.h"
#include "support/capture_sink.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace kestrune::copier {
namespace {

using Kind = Outcome::Kind;
using testing::FakeCopyTerminal;

// Each test gets a temp directory, an in-memory fake terminal, a logger whose lines land in
// `sink_`, a book saved to a file in that directory, and a copier built from all of them.
class CopierTest : public ::testing::Test {
  protected:
    CopierTest() {
        sink_ = std::make_shared<test::CaptureSink>();
        log_ = std::make_shared<spdlog::logger>("copier-test", sink_);
        book_ = std::make_unique<CopyBook>(dir_ / CopyBook::FILE_NAME);
        make_copier();
    }

    // Only the copier and its settings and map are replaced; the book and terminal carry over, so
    // copies made under earlier settings stay known.
    void make_copier(CopierSettings s = {}, SymbolMap map = {}) {
        settings_ = s;
        map_ = std::move(map);
        copier_ = std::make_unique<Copier>(*book_, term_, map_, settings_, log_);
    }
    // As after a restart: the book read back from its file, a new copier. `killed`: without the
    // flush of a clean stop.
    void restart(bool killed = false) {
        // A clean stop flushes the book; a kill skips this, leaving the file as the copier last
        // wrote it on its own.
        if (!killed) copier_->flush();
        // The book is read back from its file, while `term_` is kept, so the terminal's positions
        // survive the restart as a broker's would.
        book_ = std::make_unique<CopyBook>(CopyBook::load(dir_ / CopyBook::FILE_NAME));
        copier_ = std::make_unique<Copier>(*book_, term_, map_, settings_, log_);
    }

    Outcome send(const std::string& event, Json payload, std::string msg_id = "") {
        // Each call without an id gets a new one, so a repeat is only a duplicate by id when the
        // test passes the same id again.
        if (msg_id.empty()) msg_id = "id-" + std::to_string(++ids_);
        Json msg{{"version", 2},     {"event", event},     {"ts", "2026-12-16T14:00:00Z"},
                 {"msg_id", msg_id}, {"source", "MASTER"}, {"payload", std::move(payload)}};
        return copier_->handle(msg);
    }
    Outcome open(std::int64_t t, double vol, std::string symbol = "EURUSD",
                 std::string side = "BUY", double sl = 0.0, double tp = 0.0, std::string id = "") {
        return send("OPEN",
                    Json{{"master_ticket", t},
                         {"symbol", symbol},
                         {"type", side},
                         {"volume", vol},
                         {"price_open", 1.1},
                         {"sl", sl},
                         {"tp", tp}},
                    id);
    }
    Outcome close(std::int64_t t, std::string id = "") {
        return send("CLOSE", Json{{"master_ticket", t}, {"symbol", "EURUSD"}}, id);
    }
    Outcome partial(std::int64_t t, double closed, double now) {
        return send("PARTIAL_CLOSE", Json{{"master_ticket", t},
                                          {"symbol", "EURUSD"},
                                          {"volume_closed", closed},
                                          {"volume_now", now}});
    }
    Outcome modify(std::int64_t t, double sl, double tp) {
        return send("MODIFY_SLTP",
                    Json{{"master_ticket", t}, {"symbol", "EURUSD"}, {"sl", sl}, {"tp", tp}});
    }
    Outcome be(std::int64_t t) {
        return send("BE", Json{{"master_ticket", t}, {"symbol", "EURUSD"}, {"price_open", 1.1}});
    }
    // The copy of a master ticket as the terminal holds it.
    std::optional<CopyPosition> copy_of(std::int64_t master_ticket) {
        // Null when the book has no entry; otherwise the terminal's position for the slave ticket,
        // which is itself empty once that position is gone.
        const CopyEntry* e = book_->find(master_ticket);
        if (!e) return std::nullopt;
        return term_.position(e->slave_ticket);
    }
    int warnings() {
        int n = 0;
        // Counts only the captured lines logged at WARNING level.
        for (const auto& l : sink_->lines()) n += l.level == WARNING;
        return n;
    }

    testutil::TempDir dir_;
    FakeCopyTerminal term_;
    std::shared_ptr<test::CaptureSink> sink_;
    Logger log_;
    std::unique_ptr<CopyBook> book_;
    CopierSettings settings_;
    SymbolMap map_;
    // `copier_` is declared last, so it is destroyed before the book, terminal, map and settings
    // it was built from.
    std::unique_ptr<Copier> copier_;
    int ids_ = 0;
};

TEST_F(CopierTest, OpenCopiesSideStopsAndScaledVolumeWithMagic) {
    make_copier({.multiplier = 0.5, .magic = 4242});
    // With multiplier 0.5, the master's 0.3 becomes 0.3 × 0.5 = 0.15 on the copy; side, stop and
    // target pass through unchanged.
    const Outcome o = open(1001, 0.3, "EURUSD", "SELL", 1.12, 1.05);
    EXPECT_EQ(o.kind, Kind::executed) << o.text;
    ASSERT_EQ(term_.orders, std::vector<std::string>{"open EURUSD SELL 0.15 sl=1.12 tp=1.05"});
    const CopyEntry* e = book_->find(1001);
    ASSERT_NE(e, nullptr);
    // The fake terminal numbers its first position 5001.
    EXPECT_EQ(e->slave_ticket, 5001);
    EXPECT_EQ(e->master_volume, 0.3);
    EXPECT_EQ(e->copy_volume, 0.15);
    EXPECT_EQ(term_.open_positions.at(5001).magic, 4242);
    // `rfind` at position 0 returning 0 means the text starts with this prefix.
    EXPECT_EQ(o.text.rfind("TRADE OPEN master=1001 slave=5001 EURUSD SELL vol=0.15", 0), 0u)
        << o.text;
}

TEST_F(CopierTest, EveryEventIsAppliedAtMostOnce) {
    open(1001, 0.1, "EURUSD", "BUY", 0.0, 0.0, "open-1");
    // The hub relayed the same message again; then a restarted master announced it anew.
    EXPECT_EQ(open(1001, 0.1, "EURUSD", "BUY", 0.0, 0.0, "open-1").kind, Kind::duplicate);
    EXPECT_EQ(open(1001, 0.1).kind, Kind::unchanged);
    EXPECT_EQ(close(1001, "close-1").kind, Kind::executed);
    EXPECT_EQ(close(1001, "close-1").kind, Kind::duplicate);
    EXPECT_EQ(close(1001).kind, Kind::unchanged);
    // A late OPEN of a ticket that was copied and closed does not copy it again.
    EXPECT_EQ(open(1001, 0.1).kind, Kind::unchanged);
    EXPECT_EQ(term_.orders,
              (std::vector<std::string>{"open EURUSD BUY 0.1 sl=0.0 tp=0.0", "close 5001"}));
    EXPECT_TRUE(term_.open_positions.empty());
}

TEST_F(CopierTest, EventsForUnknownTicketsSendNothing) {
    // Events for a ticket the book has never seen are skipped, send no order and log no warning.
    EXPECT_EQ(close(77).kind, Kind::skipped);
    EXPECT_EQ(partial(77, 0.1, 0.1).kind, Kind::skipped);
    EXPECT_EQ(modify(77, 1.0, 2.0).kind, Kind::skipped);
    EXPECT_EQ(be(77).kind, Kind::skipped);
    EXPECT_TRUE(term_.orders.empty());
    EXPECT_EQ(warnings(), 0);
}

TEST_F(CopierTest, SymbolMappingFileFirstThenPrefixAndSuffix) {
    // Only the prefixed and suffixed name is registered here, so the second open can succeed only
    // through the prefix and suffix.
    term_.symbols["m.EURUSD.x"] = {};
    make_copier({}, SymbolMap({{"GOLD", "XAUUSD"}}, "m.", ".x"));
    // The mapping file's entry wins over prefix and suffix: GOLD becomes XAUUSD, not m.GOLD.x.
    EXPECT_EQ(open(1, 0.2, "GOLD").kind, Kind::executed);
    EXPECT_EQ(open(2, 0.1, "EURUSD").kind, Kind::executed);
    EXPECT_EQ(term_.orders, (std::vector<std::string>{"open XAUUSD BUY 0.2 sl=0.0 tp=0.0",
                                                      "open m.EURUSD.x BUY 0.1 sl=0.0 tp=0.0"}));
}

TEST_F(CopierTest, UnknownSlaveSymbolSkipsTheTicketWithOneWarning) {
    const Outcome o = open(1001, 0.1, "GBPUSD");
    EXPECT_EQ(o.kind, Kind::skipped);
    EXPECT_NE(o.text.find("GBPUSD is unknown to the slave terminal"), std::string::npos) << o.text;
    EXPECT_EQ(warnings(), 1);
    // Its later events find the skip in the book and say so quietly.
    EXPECT_EQ(modify(1001, 1.0, 2.0).kind, Kind::skipped);
    EXPECT_EQ(close(1001).kind, Kind::skipped);
    // The skip is recorded in the book, so later events and a new OPEN for the ticket add no
    // warning and send nothing.
    EXPECT_EQ(open(1001, 0.1, "GBPUSD").kind, Kind::unchanged);
    EXPECT_EQ(warnings(), 1);
    EXPECT_TRUE(term_.orders.empty());
}

TEST_F(CopierTest, VolumeBelowTheMinimumSkipsOrSendsTheMinimumBySetting) {
    make_copier({.multiplier = 0.1});
    // With multiplier 0.1, the 0.05 lots become 0.005, below the 0.01 minimum, so the ticket is
    // skipped. With `below_min_use_min` set, the next open sends 0.01 instead, and it is the only
    // order recorded.
    EXPECT_EQ(open(1, 0.05).kind, Kind::skipped);  // 0.005 < 0.01
    make_copier({.multiplier = 0.1, .below_min_use_min = true});
    EXPECT_EQ(open(2, 0.05).kind, Kind::executed);
    EXPECT_EQ(term_.orders, std::vector<std::string>{"open EURUSD BUY 0.01 sl=0.0 tp=0.0"});
}

TEST_F(CopierTest, PartialClosesFollowTheMastersFractionAndEndAtZero) {
    make_copier({.multiplier = 0.5});
    open(1, 1.0);  // copy 0.5
    struct Step {
        double now;
        Kind kind;
        // The expected copy is 0.5 × `volume_now`: 0.7 gives 0.35, 0.4 gives 0.2 and 0.1 gives
        // 0.05. Each step closes the 0.15 difference.
        double copy_after;  // 0: no copy left
    } steps[] = {
        {0.7, Kind::executed, 0.35},
        {0.7, Kind::unchanged, 0.35},  // the same target again: nothing more
        {0.4, Kind::executed, 0.2},
        {0.1, Kind::executed, 0.05},
        {0.01, Kind::executed, 0.0},  // 0.005 left would be below the minimum: closed whole
    };
    for (const Step& s : steps) {
        SCOPED_TRACE("volume_now=" + format_double(s.now));
        // `volume_closed` is passed as 0.0 every time: the expected copy sizes follow `volume_now`
        // alone.
        const Outcome o = partial(1, 0.0, s.now);
        EXPECT_EQ(o.kind, s.kind) << o.text;
        auto pos = term_.position(5001);
        if (s.copy_after == 0.0) {
            EXPECT_FALSE(pos);
        } else {
            ASSERT_TRUE(pos);
            EXPECT_EQ(pos->volume, s.copy_after);
        }
    }
    EXPECT_EQ(book_->find(1)->state, CopyState::closed);
    EXPECT_EQ(term_.orders,
              (std::vector<std::string>{"open EURUSD BUY 0.5 sl=0.0 tp=0.0", "partial 5001 0.15",
                                        "partial 5001 0.15", "partial 5001 0.15", "close 5001"}));
    // A CLOSE for a copy already closed by a partial close sends nothing.
    EXPECT_EQ(close(1).kind, Kind::unchanged);
}

TEST_F(CopierTest, ModifyAppliesNewValuesOnceAndAMoveBack) {
    open(1, 0.1);
    EXPECT_EQ(modify(1, 1.09, 1.12).kind, Kind::executed);
    // The comparison is against the stop and target stored in the book, not against the last
    // message.
    EXPECT_EQ(modify(1, 1.09, 1.12).kind, Kind::unchanged);  // a new msg_id, the same target
    EXPECT_EQ(modify(1, 1.095, 1.12).kind, Kind::executed);
    // The book now holds 1.095, so going back to 1.09 differs from it and is sent; four orders in
    // all: one open and three modifies.
    EXPECT_EQ(modify(1, 1.09, 1.12).kind, Kind::executed);  // back to the earlier stop: real
    EXPECT_EQ(copy_of(1)->sl, 1.09);
    EXPECT_EQ(book_->find(1)->sl, 1.09);
    EXPECT_EQ(term_.orders.size(), 4u);
}

TEST_F(CopierTest, BreakEvenMovesTheStopToTheCopysOwnSlippedEntry) {
    // The fake fills at 1.1003, so the copy's entry differs from the master's `price_open` of 1.1.
    term_.fill_price = 1.1003;  // the copy filled 3 pips away from the master's 1.1
    open(1, 0.1, "EURUSD", "BUY", 1.09, 1.12);
    modify(1, 1.1, 1.12);  // the master's stop onto its own entry first, as its detector sends
    EXPECT_EQ(be(1).kind, Kind::executed);
    // Break-even uses the copy's own fill price, not the master's entry, and keeps the target at
    // 1.12; a second BE finds the stop already there.
    EXPECT_EQ(copy_of(1)->sl, 1.1003);
    EXPECT_EQ(copy_of(1)->tp, 1.12);
    EXPECT_EQ(be(1).kind, Kind::unchanged);
    EXPECT_EQ(term_.orders.back(), "modify 5001 sl=1.1003 tp=1.12");
}

TEST_F(CopierTest, ACopyClosedOnTheSlaveIsMarkedClosedByItsNextEvent) {
    open(1, 0.1);
    // Emptying the terminal stands for the copy being stopped out on the slave.
    term_.open_positions.clear();  // stopped out on the slave
    // The event finds the slave position gone, marks the ticket closed and sends no order; the
    // single order is the open.
    EXPECT_EQ(modify(1, 1.0, 2.0).kind, Kind::unchanged);
    EXPECT_EQ(book_->find(1)->state, CopyState::closed);
    EXPECT_EQ(close(1).kind, Kind::unchanged);
    EXPECT_EQ(term_.orders.size(), 1u);
}

TEST_F(CopierTest, RefusedOrderIsOneWarningAndTheBookStaysTrue) {
    term_.refuse = "order_send retcode=10018 comment=Market closed";
    const Outcome o = open(1, 0.1);
    EXPECT_EQ(o.kind, Kind::refused);
    EXPECT_EQ(warnings(), 1);
    EXPECT_NE(o.text.find("Market closed"), std::string::npos) << o.text;
    // A refused open leaves no entry in the book, so the next OPEN of the ticket is tried afresh
    // rather than being seen as known.
    EXPECT_EQ(book_->find(1), nullptr);
    // The next announcement of the ticket tries again; the copier went on meanwhile.
    term_.refuse.reset();
    EXPECT_EQ(open(1, 0.1).kind, Kind::executed);
    term_.refuse = "close retcode=10018 comment=Market closed";
    EXPECT_EQ(close(1).kind, Kind::refused);
    // A refused close leaves the entry open, so a later CLOSE is still sent.
    EXPECT_EQ(book_->find(1)->state, CopyState::open);
    term_.refuse.reset();
    EXPECT_EQ(close(1).kind, Kind::executed);
}

TEST_F(CopierTest, DryRunDecidesTheSameAndSendsNothing) {
    // The dry-run terminal wraps the fake, and the book exists in memory only, so nothing may
    // reach `term_.orders` or the disk.
    DryRunTerminal dry(&term_);
    CopyBook dry_book;  // in memory only
    Copier copier(dry_book, dry, SymbolMap{}, {.multiplier = 2.0, .execution_enabled = false},
                  log_);
    // A minimal envelope with no version, timestamp or source is enough for `handle`.
    auto msg = [](std::string ev, Json p, std::string id) {
        return Json{{"event", ev}, {"msg_id", id}, {"payload", p}};
    };
    const Outcome o = copier.handle(msg("OPEN",
                                        {{"master_ticket", 1},
                                         {"symbol", "EURUSD"},
                                         {"type", "BUY"},
                                         {"volume", 0.1},
                                         {"price_open", 1.1},
                                         {"sl", 0.0},
                                         {"tp", 0.0}},
                                        "a"));
    EXPECT_EQ(o.kind, Kind::executed);
    // Multiplier 2 turns 0.1 into 0.2, and a dry-run copy gets slave ticket -1.
    EXPECT_EQ(o.text.rfind("DRY RUN TRADE OPEN master=1 slave=-1 EURUSD BUY vol=0.2", 0), 0u)
        << o.text;
    EXPECT_EQ(
        copier
            .handle(msg("PARTIAL_CLOSE",
                        {{"master_ticket", 1}, {"symbol", "EURUSD"}, {"volume_now", 0.05}}, "b"))
            .kind,
        Kind::executed);
    // The master going from 0.1 to 0.05 halves the copy, so 0.2 becomes 0.1 on the dry-run
    // position.
    EXPECT_EQ(dry.position(-1)->volume, 0.1);
    EXPECT_EQ(
        copier
            .handle(msg(
                "OPEN",
                {{"master_ticket", 2}, {"symbol", "NOPE"}, {"type", "BUY"}, {"volume", 0.1}}, "c"))
            .kind,
        Kind::skipped);
    EXPECT_EQ(copier.handle(msg("CLOSE", {{"master_ticket", 1}, {"symbol", "EURUSD"}}, "d")).kind,
              Kind::executed);
    EXPECT_TRUE(term_.orders.empty());
    EXPECT_FALSE(std::filesystem::exists(dir_ / CopyBook::FILE_NAME));
}

TEST_F(CopierTest, BadEventsAreSkippedWithALineAndSendNothing) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    struct Case {
        const char* name;
        Json msg;
        const char* words;
    } cases[] = {
        {"not an object", Json::array({1, 2}), "not a JSON object"},
        {"payload array", Json{{"event", "OPEN"}, {"payload", Json::array()}},
         "payload is not an object"},
        {"no payload", Json{{"event", "CLOSE"}}, "payload is not an object"},
        {"ticket text",
         Json{{"event", "CLOSE"}, {"payload", {{"master_ticket", "1"}, {"symbol", "EURUSD"}}}},
         "not an integer"},
        {"ticket fraction",
         Json{{"event", "CLOSE"}, {"payload", {{"master_ticket", 1.5}, {"symbol", "EURUSD"}}}},
         "not an integer"},
        {"ticket negative",
         Json{{"event", "CLOSE"}, {"payload", {{"master_ticket", -4}, {"symbol", "EURUSD"}}}},
         "not positive"},
        {"symbol line break",
         Json{{"event", "OPEN"},
              {"payload",
               {{"master_ticket", 1}, {"symbol", "EUR\nUSD"}, {"type", "BUY"}, {"volume", 0.1}}}},
         "is not a symbol name"},
        {"symbol number",
         Json{{"event", "OPEN"},
              {"payload", {{"master_ticket", 1}, {"symbol", 5}, {"type", "BUY"}, {"volume", 0.1}}}},
         "symbol is not text"},
        {"symbol missing",
         Json{{"event", "CLOSE"}, {"payload", {{"master_ticket", 1}}}},
         "missing symbol"},
        {"side lower case",
         Json{{"event", "OPEN"},
              {"payload",
               {{"master_ticket", 1}, {"symbol", "EURUSD"}, {"type", "buy"}, {"volume", 0.1}}}},
         "neither BUY nor SELL"},
        {"volume NaN",
         Json{{"event", "OPEN"},
              {"payload",
               {{"master_ticket", 1}, {"symbol", "EURUSD"}, {"type", "BUY"}, {"volume", nan}}}},
         "not a finite number"},
        {"volume negative",
         Json{{"event", "OPEN"},
              {"payload",
               {{"master_ticket", 1}, {"symbol", "EURUSD"}, {"type", "BUY"}, {"volume", -0.1}}}},
         "not positive"},
        {"volume missing",
         Json{{"event", "OPEN"},
              {"payload", {{"master_ticket", 1}, {"symbol", "EURUSD"}, {"type", "BUY"}}}},
         "missing volume"},
        {"volume_now text",
         Json{{"event", "PARTIAL_CLOSE"},
              {"payload", {{"master_ticket", 1}, {"symbol", "EURUSD"}, {"volume_now", "0.1"}}}},
         "not a number"},
        {"sl negative",
         Json{{"event", "MODIFY_SLTP"},
              {"payload", {{"master_ticket", 1}, {"symbol", "EURUSD"}, {"sl", -1.0}, {"tp", 0.0}}}},
         "negative"},
        {"tp missing",
         Json{{"event", "MODIFY_SLTP"},
              {"payload", {{"master_ticket", 1}, {"symbol", "EURUSD"}, {"sl", 1.0}}}},
         "missing tp"},
        {"not trading", Json{{"event", "HELLO"}, {"payload", Json::object()}},
         "not a trading event"},
    };
    // A real copy of ticket 1 exists first, so the cases that name ticket 1 have something they
    // could wrongly change.
    open(1, 0.1);
    const auto orders = term_.orders;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Outcome o = copier_->handle(c.msg);
        EXPECT_EQ(o.kind, Kind::invalid);
        EXPECT_NE(o.text.find(c.words), std::string::npos) << o.text;
        // Each reason stays on one line, even when the input itself holds a line break.
        EXPECT_EQ(o.text.find('\n'), std::string::npos);
    }
    // None of the invalid messages sent an order or changed the copy's volume.
    EXPECT_EQ(term_.orders, orders);
    EXPECT_EQ(book_->find(1)->copy_volume, 0.1);
}

TEST_F(CopierTest, ARestartReadsTheBookBackAndDoublesNothing) {
    open(1, 0.2, "EURUSD", "BUY", 0.0, 0.0, "open-1");
    open(2, 0.3);
    partial(2, 0.1, 0.2);
    restart();
    // After a clean restart, the flushed id `open-1` is still remembered, so its repeat is a
    // duplicate by id.
    EXPECT_EQ(open(1, 0.2, "EURUSD", "BUY", 0.0, 0.0, "open-1").kind, Kind::duplicate);
    // Ticket 2's master volume is now 0.2 after the partial close, so a re-announced OPEN with 0.2
    // matches the book and sends nothing.
    EXPECT_EQ(open(2, 0.2).kind, Kind::unchanged);  // the restarted master's announcement
    EXPECT_EQ(partial(2, 0.1, 0.2).kind, Kind::unchanged);
    EXPECT_EQ(close(1).kind, Kind::executed);
    EXPECT_EQ(partial(2, 0.1, 0.1).kind, Kind::executed);
    // The copy of ticket 2 went 0.3, then 0.2, then 0.1. The five orders are two opens, one
    // partial, one close and one more partial.
    EXPECT_EQ(term_.position(5002)->volume, 0.1);
    EXPECT_EQ(term_.orders.size(), 5u);
}

TEST_F(CopierTest, AKillLosesAtMostTheNewestMessageIdsAndNeitherDoublesNorLosesACopy) {
    open(1, 0.2, "EURUSD", "BUY", 0.0, 0.0, "open-1");
    open(2, 0.3, "EURUSD", "BUY", 0.0, 0.0, "open-2");
    modify(2, 1.0, 1.2);
    partial(2, 0.1, 0.2);
    restart(/*killed=*/true);
    // The ids written within the last second may be gone; every event is a target state, so
    // its repeat changes nothing all the same.
    for (const Outcome& o : {open(1, 0.2, "EURUSD", "BUY", 0.0, 0.0, "open-1"),
                             open(2, 0.3, "EURUSD", "BUY", 0.0, 0.0, "open-2"), modify(2, 1.0, 1.2),
                             partial(2, 0.1, 0.2)})
        EXPECT_TRUE(o.kind == Kind::duplicate || o.kind == Kind::unchanged) << o.text;
    // Whether each repeat counted as a duplicate or as unchanged, no order was added: still two
    // opens, one modify and one partial.
    EXPECT_EQ(term_.orders.size(), 4u);
    EXPECT_EQ(term_.open_positions.size(), 2u);
    EXPECT_EQ(term_.position(5002)->volume, 0.2);
}

// Copy 5001 vanishes from the terminal. Position 9000 carries the copier's magic and comment but
// has no book entry. Position 9001, with no magic or comment, stands for a trade opened by hand.
TEST_F(CopierTest, CheckAgainstTheTerminalClosesVanishedCopiesAndReportsStrays) {
    make_copier({.magic = 777001});
    open(1, 0.1);
    open(2, 0.1);
    term_.open_positions.erase(5001);
    CopyPosition stray;
    stray.ticket = 9000;
    stray.symbol = "EURUSD";
    stray.magic = 777001;
    stray.comment = SLAVE_COMMENT;
    term_.open_positions[9000] = stray;
    CopyPosition manual = stray;
    manual.ticket = 9001;
    manual.magic = 0;
    manual.comment = "";
    term_.open_positions[9001] = manual;
    // The clean restart saves the book and rebuilds the copier, so the check runs against the book
    // read back from disk.
    restart();
    EXPECT_EQ(copier_->check_against_terminal(), 1);
    EXPECT_EQ(book_->find(1)->state, CopyState::closed);
    EXPECT_EQ(book_->find(2)->state, CopyState::open);
    EXPECT_EQ(warnings(), 1);
    // A fresh load of the file shows the closed state was written out, not just held in memory.
    EXPECT_EQ(CopyBook::load(dir_ / CopyBook::FILE_NAME).find(1)->state, CopyState::closed);
}

}  // namespace
}  // namespace kestrune::copier
