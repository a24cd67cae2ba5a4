// Reconciliation of the master's position snapshots on an in-memory terminal: every kind of
// difference, late and far positions recorded as skipped for good, stale snapshots (older seq,
// earlier session, an older snapshot after a newer event, also across a restart) and garbage.
#include "copier/copier.h"

#include "copier/fake_copy_terminal.h"
#include "support/temp_dir.h"
#include "support/capture_sink.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace kestrune::copier {
namespace {

using Kind = Outcome::Kind;
using RKind = ReconcileResult::Kind;
using testing::FakeCopyTerminal;

// A fixed clock passed to handle_snapshot, so position ages are exact.
constexpr std::int64_t NOW = 1'800'000'000;
const std::string S1 = "11111111-1111-4111-8111-111111111111";
const std::string S2 = "22222222-2222-4222-8222-222222222222";

// Gives the position the time NOW - age_s. The default age of 5 s is young; the tests use 61 and
// 600 to go over the max_open_age_s=60 named in the skip text.
Json position(std::int64_t ticket, double volume, double sl = 0.0, double tp = 0.0,
              std::int64_t age_s = 5, std::string side = "BUY", double price_open = 1.1,
              std::string symbol = "EURUSD") {
    return Json{
        {"master_ticket", ticket},  {"symbol", symbol}, {"type", side}, {"volume", volume},
        {"price_open", price_open}, {"sl", sl},         {"tp", tp},     {"time", NOW - age_s}};
}

// Wires a Copier to a CopyBook in a temporary directory, to the fake terminal, and to a logger
// that captures its lines. copier_ is declared last, so it is destroyed before the book, terminal
// and logger it was built from.
class ReconcileTest : public ::testing::Test {
  public:  // the case table's steps drive the fixture
    ReconcileTest() {
        sink_ = std::make_shared<test::CaptureSink>();
        log_ = std::make_shared<spdlog::logger>("reconcile-test", sink_);
        book_ = std::make_unique<CopyBook>(dir_ / CopyBook::FILE_NAME);
        make_copier();
    }
    // Keeps the settings, so that restart builds the new copier with the same ones.
    void make_copier(CopierSettings s = {}) {
        settings_ = s;
        copier_ = std::make_unique<Copier>(*book_, term_, SymbolMap{}, settings_, log_);
    }
    // Flushes first so the file holds the copier's current state. It then rebuilds the book from
    // disk while term_ keeps its positions, as a restarted slave would find them.
    void restart() {
        copier_->flush();
        book_ = std::make_unique<CopyBook>(CopyBook::load(dir_ / CopyBook::FILE_NAME));
        copier_ = std::make_unique<Copier>(*book_, term_, SymbolMap{}, settings_, log_);
    }
    // ids_ gives every message a distinct msg_id; the seq and session passed in are what decide
    // whether the copier takes the snapshot as new or stale.
    ReconcileResult snapshot(std::int64_t seq, Json positions, const std::string& session = S1) {
        Json msg{{"version", 2},
                 {"event", "SNAPSHOT"},
                 {"ts", "2026-12-16T14:00:00Z"},
                 {"msg_id", "snap-" + std::to_string(++ids_)},
                 {"source", "MASTER"},
                 {"session_id", session},
                 {"session_token", nullptr},
                 {"payload", Json{{"seq", seq}, {"positions", std::move(positions)}}}};
        return copier_->handle_snapshot(msg, NOW);
    }
    // Events go through handle rather than handle_snapshot, and carry the same session member that
    // snapshots are compared against.
    Outcome event(const std::string& kind, Json payload, const std::string& session = S1) {
        Json msg{{"version", 2},
                 {"event", kind},
                 {"ts", "2026-12-16T14:00:00Z"},
                 {"msg_id", "ev-" + std::to_string(++ids_)},
                 {"source", "MASTER"},
                 {"session_id", session},
                 {"payload", std::move(payload)}};
        return copier_->handle(msg);
    }
    // Always an EURUSD BUY at 1.1, the same open price as position's default, so a snapshot of the
    // same ticket matches it.
    Outcome open(std::int64_t t, double vol, double sl = 0.0, double tp = 0.0,
                 const std::string& session = S1) {
        return event("OPEN",
                     Json{{"master_ticket", t},
                          {"symbol", "EURUSD"},
                          {"type", "BUY"},
                          {"volume", vol},
                          {"price_open", 1.1},
                          {"sl", sl},
                          {"tp", tp}},
                     session);
    }
    // Counts captured WARNING lines. Callers compare the count before and after to require exactly
    // one warning per skip or refusal.
    int warnings() {
        int n = 0;
        for (const auto& l : sink_->lines()) n += l.level == WARNING;
        return n;
    }

    testutil::TempDir dir_;
    FakeCopyTerminal term_;
    std::shared_ptr<test::CaptureSink> sink_;
    Logger log_;
    std::unique_ptr<CopyBook> book_;
    CopierSettings settings_;
    std::unique_ptr<Copier> copier_;
    int ids_ = 0;
};

// Each case: copies made by events first, then one snapshot; the orders it gives, and that the
// same content again (next seq) gives none.
TEST_F(ReconcileTest, EveryDifferenceKindIsBroughtToTheMastersState) {
    // before builds the copies through events; positions is the snapshot content; orders is the
    // exact list of orders expected from that snapshot alone.
    struct Case {
        const char* name;
        std::function<void(ReconcileTest&)> before;
        Json positions;
        std::vector<std::string> orders;
        CopierSettings settings = {};
    };
    const Case cases[] = {
        {"same state: nothing",
         [](ReconcileTest& t) { t.open(1, 0.3, 1.0, 1.2); },
         Json::array({position(1, 0.3, 1.0, 1.2)}),
         {}},
        {"missing and young: opened",
         [](ReconcileTest&) {},
         Json::array({position(1, 0.2, 1.0, 1.3, 59, "SELL")}),
         {"open EURUSD SELL 0.2 sl=1.0 tp=1.3"}},
        {"master position gone: copy closed",
         [](ReconcileTest& t) { t.open(1, 0.3); },
         Json::array(),
         {"close 5001"}},
        {"master partly closed: copy down to its fraction",
         [](ReconcileTest& t) { t.open(1, 0.4); },
         Json::array({position(1, 0.1)}),
         {"partial 5001 0.3"}},
        {"remainder below the minimum: copy closed whole",
         [](ReconcileTest& t) { t.open(1, 0.4); },
         Json::array({position(1, 0.005)}),
         {"close 5001"}},
        {"stops differ: modified",
         [](ReconcileTest& t) { t.open(1, 0.3, 1.0, 1.2); },
         Json::array({position(1, 0.3, 1.05, 0.0)}),
         {"modify 5001 sl=1.05 tp=0.0"}},
        {"master at break-even, copy at its own (slipped) break-even: unchanged",
         [](ReconcileTest& t) {
             // The copy fills 3 points above the master's 1.1, and its stop already sits at its
             // own entry 1.1003. That counts as break-even, so no modify is expected.
             t.term_.fill_price = 1.1003;
             t.open(1, 0.3, 1.1003, 1.2);
         },
         Json::array({position(1, 0.3, 1.1, 1.2)}),
         {}},
        {"master at break-even, copy not: stop to the copy's own entry",
         [](ReconcileTest& t) {
             // The master's sl of 1.1 equals its price_open. The copy's stop at 1.0 is therefore
             // moved to the copy's own entry, 1.1003, not to the master's 1.1.
             t.term_.fill_price = 1.1003;
             t.open(1, 0.3, 1.0, 1.2);
         },
         Json::array({position(1, 0.3, 1.1, 1.2)}),
         {"modify 5001 sl=1.1003 tp=1.2"}},
        {"copy gone from the slave terminal: marked closed, not opened again",
         [](ReconcileTest& t) {
             t.open(1, 0.3);
             // Removing the positions by hand makes the copy vanish on the slave side without any
             // order being sent.
             t.term_.open_positions.clear();
         },
         Json::array({position(1, 0.3)}),
         {}},
        {"closed by event before: not opened again",
         [](ReconcileTest& t) {
             t.open(1, 0.3);
             t.event("CLOSE", Json{{"master_ticket", 1}, {"symbol", "EURUSD"}});
             // Clears the CLOSE event's "close 5001", because the loop strips only orders that
             // start with "open".
             t.term_.orders.clear();
         },
         Json::array({position(1, 0.3)}),
         {}},
        {"older than max_open_age_s: skipped",
         [](ReconcileTest&) {},
         Json::array({position(1, 0.3, 0.0, 0.0, 61)}),
         {}},
        {"max_open_age_s negative: any age opened",
         [](ReconcileTest&) {},
         Json::array({position(1, 0.3, 0.0, 0.0, 86400)}),
         {"open EURUSD BUY 0.3 sl=0.0 tp=0.0"},
         {.max_open_age_s = -1}},
        {"within max_deviation_points: opened",
         [](ReconcileTest& t) {
             // The skip text below shows that {1.1018, 1.102, 0.0001} is 20 points for a BUY at
             // 1.1, that is (1.102 - 1.1) / 0.0001. Here the same formula gives 10 points, equal
             // to the limit, and the position opens, so the limit is inclusive.
             t.term_.quotes["EURUSD"] = {1.1008, 1.101, 0.0001};
         },
         Json::array({position(1, 0.3)}),
         {"open EURUSD BUY 0.3 sl=0.0 tp=0.0"},
         {.max_deviation_points = 10}},
        {"beyond max_deviation_points: skipped",
         [](ReconcileTest& t) {
             // (1.102 - 1.1) / 0.0001 = 20 points, more than 10, so the position is skipped.
             t.term_.quotes["EURUSD"] = {1.1018, 1.102, 0.0001};
         },
         Json::array({position(1, 0.3)}),
         {},
         {.max_deviation_points = 10}},
        {"no quote while the deviation is checked: skipped",
         [](ReconcileTest&) {},
         Json::array({position(1, 0.3)}),
         {},
         {.max_deviation_points = 10}},
        {"unknown slave symbol: skipped",
         [](ReconcileTest&) {},
         Json::array({position(1, 0.3, 0.0, 0.0, 5, "BUY", 1.3, "GBPUSD")}),
         {}},
        {"several at once: close, reduce, modify, open",
         [](ReconcileTest& t) {
             // These copies get tickets 5001, 5002 and 5003. The snapshot drops 1, halves 2 (0.4
             // to 0.2), changes 3's stop and adds 4. The expected list fixes the order of the
             // steps: close, then reduce, then modify, then open.
             t.open(1, 0.3);
             t.open(2, 0.4);
             t.open(3, 0.1, 1.0, 0.0);
         },
         Json::array({position(2, 0.2), position(3, 0.1, 1.01, 0.0), position(4, 0.1)}),
         {"close 5001", "partial 5002 0.2", "modify 5003 sl=1.01 tp=0.0",
          "open EURUSD BUY 0.1 sl=0.0 tp=0.0"}},
    };
    // Each case starts clean: a new terminal whose tickets restart at 5001, a new book for the
    // same path, and a copier with the case's settings.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        term_ = FakeCopyTerminal{};
        book_ = std::make_unique<CopyBook>(dir_ / CopyBook::FILE_NAME);
        make_copier(c.settings);
        c.before(*this);
        // Removes only the orders from before that start with "open". Any other setup order must
        // be cleared by the case itself.
        term_.orders.erase(
            std::remove_if(term_.orders.begin(), term_.orders.end(),
                           [](const std::string& o) { return o.rfind("open", 0) == 0; }),
            term_.orders.end());
        // Each case has at most one skipped position, so a skip must add exactly one warning to
        // this count.
        const int warned = warnings();
        const ReconcileResult r = snapshot(1, c.positions);
        EXPECT_EQ(r.kind, RKind::applied) << r.text;
        EXPECT_EQ(term_.orders, c.orders);
        // A skip is recorded with its reason and says why in one line.
        for (const auto& step : r.steps) {
            if (step.kind != Kind::skipped) continue;
            const CopyEntry* e = book_->find(step.master_ticket);
            ASSERT_NE(e, nullptr);
            EXPECT_EQ(e->state, CopyState::skipped);
            EXPECT_FALSE(e->reason.empty());
            EXPECT_EQ(warnings(), warned + 1);
        }
        // Every step went through the book: the same state again asks for nothing.
        term_.orders.clear();
        EXPECT_EQ(snapshot(2, c.positions).kind, RKind::applied);
        EXPECT_EQ(term_.orders, std::vector<std::string>{});
    }
}

TEST_F(ReconcileTest, SkipReasonsNameTheLimit) {
    // Ticket 1 is 600 s old. Ticket 2 is 20 points away, a BUY at 1.102 against 1.1 with a point
    // of 0.0001. The steps come back in the positions' order.
    make_copier({.max_deviation_points = 10});
    term_.quotes["EURUSD"] = {1.1018, 1.102, 0.0001};
    const ReconcileResult r =
        snapshot(1, Json::array({position(1, 0.3, 0.0, 0.0, 600), position(2, 0.3)}));
    ASSERT_EQ(r.steps.size(), 2u);
    EXPECT_NE(r.steps[0].text.find("opened 600 s ago on the master, more than max_open_age_s=60"),
              std::string::npos)
        << r.steps[0].text;
    EXPECT_NE(r.steps[1].text.find("is 20.0 points from the master's open price 1.1, more than "
                                   "max_deviation_points=10.0"),
              std::string::npos)
        << r.steps[1].text;
    // Never tried again, also when the price comes back.
    term_.quotes["EURUSD"] = {1.1, 1.1, 0.0001};
    snapshot(2, Json::array({position(1, 0.3), position(2, 0.3)}));
    EXPECT_TRUE(term_.orders.empty());
}

TEST_F(ReconcileTest, OlderSnapshotsAreIgnored) {
    open(1, 0.3);
    ASSERT_EQ(snapshot(5, Json::array({position(1, 0.3)})).kind, RKind::applied);
    // An event after snapshot 5, then snapshot 5 again (as a hub replays its last one to a slave
    // that comes back): it does not know ticket 2, and must not close its copy.
    open(2, 0.1);
    term_.orders.clear();
    // An equal seq is not newer. Applying this replay would close the copy of ticket 2, which was
    // opened by an event after snapshot 5.
    EXPECT_EQ(snapshot(5, Json::array({position(1, 0.3)})).kind, RKind::stale);
    EXPECT_EQ(snapshot(4, Json::array()).kind, RKind::stale);
    EXPECT_TRUE(term_.orders.empty());
    // Also after a restart of the slave.
    restart();
    EXPECT_EQ(snapshot(5, Json::array({position(1, 0.3)})).kind, RKind::stale);
    EXPECT_TRUE(term_.orders.empty());
    EXPECT_EQ(book_->open_copies().size(), 2u);

    // The master restarted: an event of its new session retires the old one, whose snapshots
    // (even with a higher seq) are older than that event.
    open(3, 0.1, 0.0, 0.0, S2);
    term_.orders.clear();
    EXPECT_EQ(snapshot(9, Json::array({position(1, 0.3)}), S1).kind, RKind::stale);
    EXPECT_TRUE(term_.orders.empty());
    // The new session's snapshots count from 1.
    EXPECT_EQ(
        snapshot(1, Json::array({position(1, 0.3), position(2, 0.1), position(3, 0.1)}), S2).kind,
        RKind::applied);
    EXPECT_TRUE(term_.orders.empty());
    restart();
    // The session switch and the new seq of 1 were stored, and both survive the restart.
    EXPECT_EQ(snapshot(10, Json::array(), S1).kind, RKind::stale);
    EXPECT_EQ(book_->master_session(), S2);
    EXPECT_EQ(book_->snapshot_seq(), 1);
}

// Seq 1 is lower than 7, yet it is applied because it belongs to a new session. Applying it closes
// the copy of ticket 1.
TEST_F(ReconcileTest, AFirstSnapshotOfANewSessionIsApplied) {
    open(1, 0.3);
    ASSERT_EQ(snapshot(7, Json::array({position(1, 0.3)})).kind, RKind::applied);
    term_.orders.clear();
    // The master restarted while this slave was away; its new session's first snapshot no
    // longer lists ticket 1.
    EXPECT_EQ(snapshot(1, Json::array(), S2).kind, RKind::applied);
    EXPECT_EQ(term_.orders, std::vector<std::string>{"close 5001"});
}

TEST_F(ReconcileTest, GarbageIsRefusedWithOneWarningAndChangesNothing) {
    open(1, 0.3);
    ASSERT_EQ(snapshot(1, Json::array({position(1, 0.3)})).kind, RKind::applied);
    term_.orders.clear();
    // Every bad snapshot must leave the book's JSON exactly equal to this copy.
    const Json before = book_->to_json();

    Json missing = position(2, 0.1);
    missing.erase("time");
    Json nan_volume = position(2, 0.1);
    nan_volume["volume"] = std::numeric_limits<double>::quiet_NaN();
    Json many = Json::array();
    // 100,000 positions against the limit of 10,000 named in the expected text.
    for (int i = 1; i <= 100000; ++i) many.push_back(position(i, 0.1));
    Json big = Json::array();  // about 2 MiB of text in one symbol member each
    // 40 symbols of 52,000 characters each make 2,080,000 characters, about 1.98 MiB. They are
    // refused as not being symbol names.
    for (int i = 1; i <= 40; ++i)
        big.push_back(position(i, 0.1, 0.0, 0.0, 5, "BUY", 1.1, std::string(52000, 'X')));
    struct Bad {
        const char* name;
        Json positions;
        const char* says;
    } bad[] = {
        {"missing member", Json::array({missing}), "positions[0]: missing time"},
        {"NaN volume", Json::array({position(1, 0.3), nan_volume}),
         "positions[1]: volume is not a finite number"},
        {"negative volume", Json::array({position(1, -0.3)}), "volume -0.3 is not positive"},
        {"a ticket twice", Json::array({position(1, 0.3), position(1, 0.3)}), "listed twice"},
        {"symbol with a line break",
         Json::array({position(1, 0.3, 0.0, 0.0, 5, "BUY", 1.1, "EUR\nUSD")}),
         "is not a symbol name"},
        {"not an array", Json::object(), "positions is not an array"},
        {"100,000 entries", many, "100000 positions, more than 10000"},
        {"2 MiB of symbols", big, "is not a symbol name"},
    };
    // seq keeps growing, so no bad snapshot is refused for its number; only its content can make
    // it invalid.
    int seq = 2;
    for (const Bad& b : bad) {
        SCOPED_TRACE(b.name);
        const int warned = warnings();
        const ReconcileResult r = snapshot(seq++, b.positions);
        EXPECT_EQ(r.kind, RKind::invalid);
        EXPECT_NE(r.text.find(b.says), std::string::npos) << r.text;
        EXPECT_EQ(warnings(), warned + 1);
        EXPECT_EQ(book_->to_json(), before);
        EXPECT_TRUE(term_.orders.empty());
    }
    // A missing seq or one that is not a positive integer: refused the same way.
    for (Json seq_value : {Json(nullptr), Json(0), Json(1.5), Json("3")}) {
        Json msg{{"event", "SNAPSHOT"},
                 {"session_id", S1},
                 {"payload", Json{{"seq", seq_value}, {"positions", Json::array()}}}};
        EXPECT_EQ(copier_->handle_snapshot(msg, NOW).kind, RKind::invalid) << seq_value;
    }
    EXPECT_EQ(book_->to_json(), before);
    EXPECT_TRUE(term_.orders.empty());
}

TEST_F(ReconcileTest, ARefusedOrderIsTriedAgainAtTheNextSnapshot) {
    // While refuse is set, every order throws. The step is reported as refused and nothing is
    // written to the book, unlike a skip. That is why seq 2 opens the copy once refuse is reset.
    term_.refuse = "retcode=10018 comment=Market closed";
    const ReconcileResult r = snapshot(1, Json::array({position(1, 0.3)}));
    ASSERT_EQ(r.steps.size(), 1u);
    EXPECT_EQ(r.steps[0].kind, Kind::refused);
    EXPECT_EQ(book_->find(1), nullptr);
    term_.refuse.reset();
    snapshot(2, Json::array({position(1, 0.3)}));
    EXPECT_EQ(book_->open_copies().size(), 1u);
}

}  // namespace
}  // namespace kestrune::copier
