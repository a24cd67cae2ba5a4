// Copier: turns the master's trading events into orders on the slave's terminal.
//
// Events are treated as target states, not as deltas, so that each is applied at most once,
// also across restarts and repeats:
// - a msg_id handled before does nothing;
// - the OPEN of a master ticket already in the book does nothing (a restarted master
//   announces every open position again);
// - PARTIAL_CLOSE brings the copy to volume_now / master's original volume of the copy's
//   original volume, so a repeated one closes nothing more;
// - MODIFY_SLTP and BE do nothing when the copy already holds those values (read from the
//   terminal, so a legitimate move back to an earlier SL/TP is still applied);
// - CLOSE of a copy already closed does nothing.
// Every change of the book's entries is saved before the next event is handled; the message ids
// of handled events at most a second later (or after SEEN_SAVE_EVERY of them, or at flush()).
//
// Position snapshots of the master ("SNAPSHOT") are reconciled against the book and the
// terminal (handle_snapshot): what is missing, gone, too large or on other stops is brought to
// what the master holds, through the same steps as the events, so that repeating a snapshot
// changes nothing. A snapshot older than what was already applied is ignored; see
// handle_snapshot for the rules.
//
// A refused order is one WARNING with the terminal's words; the book keeps what is true (an
// OPEN that failed leaves no entry, so that the next announcement of the ticket tries again).
// A malformed event is one WARNING and changes nothing. handle() never throws.
//
// Single-threaded: the owner calls everything from one thread. The book, the terminal and the
// logger must outlive the Copier.
#pragma once

#include "copier/copy_book.h"
#include "copier/copy_terminal.h"
#include "copier/symbol_map.h"
#include "core/json.h"
#include "core/logger.h"

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace kestrune::copier {

struct CopierSettings {
    double multiplier = 1.0;
    std::int64_t magic = 777001;
    // Below the symbol's minimum volume: send the minimum instead of skipping.
    bool below_min_use_min = false;
    // False: dry run. The decisions are the same and logged with "DRY RUN"; the owner gives a
    // DryRunTerminal so that no order is sent.
    bool execution_enabled = true;
    // Reconciliation opens a missing copy only of a master position younger than this
    // (seconds; negative: any age) and, when max_deviation_points > 0, only while the price now
    // is within that many points of the master's open price.
    int max_open_age_s = 60;
    double max_deviation_points = 0.0;
};

// One trading event as the copier reads it; members that the kind does not carry stay 0.
struct TradeEvent {
    std::string kind;  // "OPEN", "CLOSE", "PARTIAL_CLOSE", "MODIFY_SLTP" or "BE"
    std::string msg_id;
    std::string ts;  // the master's detection time, as sent
    std::int64_t master_ticket = 0;
    std::string symbol;
    std::string side;
    double volume = 0.0;
    double volume_now = 0.0;
    double price_open = 0.0;
    double sl = 0.0;
    double tp = 0.0;
    std::string session;  // the envelope's "session_id"; empty when it has none
};

// One position of a master's snapshot.
struct SnapshotPosition {
    std::int64_t master_ticket = 0;
    std::string symbol;
    std::string side;  // "BUY" or "SELL"
    double volume = 0.0;
    double price_open = 0.0;
    double sl = 0.0;
    double tp = 0.0;
    std::int64_t time = 0;  // opened, in seconds since the epoch as the master's terminal gives it
};

// Beyond this many positions a snapshot is refused as garbage.
inline constexpr std::size_t MAX_SNAPSHOT_POSITIONS = 10000;

struct Snapshot {
    std::string session;  // the envelope's "session_id"
    std::string ts;
    std::int64_t seq = 0;
    std::vector<SnapshotPosition> positions;
};
struct ParsedSnapshot {
    std::optional<Snapshot> snapshot;
    std::string problem;
};
// Reads a "SNAPSHOT" strictly, as parse_trade_event reads events: a "session_id", a positive
// integer "seq", at most MAX_SNAPSHOT_POSITIONS positions each with every member, no ticket
// twice.
ParsedSnapshot parse_snapshot(const Json& msg);

// Reads a trading event's envelope and payload, strictly: a ticket is a JSON integer, volumes
// positive finite numbers, prices finite and stops not negative, the symbol a plausible name.
// Returns the event or the problem in words.
struct ParsedEvent {
    std::optional<TradeEvent> event;
    std::string problem;
};
ParsedEvent parse_trade_event(const Json& msg);

struct Outcome {
    enum class Kind {
        executed,   // orders sent (or, in a dry run, decided)
        unchanged,  // the copy already is what the event asks for
        duplicate,  // msg_id handled before
        skipped,    // nothing to do by rule: unmapped symbol, volume below minimum, no copy, ...
        refused,    // the terminal refused an order
        invalid,    // the event could not be read
    };
    Kind kind = Kind::unchanged;
    std::string text;  // the line that was logged
    std::int64_t master_ticket = 0;
};
const char* outcome_name(Outcome::Kind kind);

// What one snapshot did.
struct ReconcileResult {
    enum class Kind {
        applied,  // compared; `steps` are the differences acted on
        stale,    // older than what was already applied: ignored
        invalid,  // refused as garbage, or the terminal could not be read: nothing changed
    };
    Kind kind = Kind::invalid;
    std::string text;  // the summary line that was logged
    std::vector<Outcome> steps;
};

// " latency_ms detect->arrival=A arrival->done=D" (A left out when `ts` is no UTC time text).
std::string latency_text(const std::string& ts, std::chrono::system_clock::time_point arrival,
                         std::chrono::system_clock::time_point done);

class Copier {
  public:
    Copier(CopyBook& book, CopyTerminal& terminal, SymbolMap symbols, CopierSettings settings,
           Logger log);

    using Clock = std::chrono::system_clock;
    // `arrival`: when the message reached the slave. When given, the line of an executed event
    // ends with its latency in milliseconds: master detection (the envelope's "ts", whole
    // seconds) to arrival, and arrival to the order done.
    Outcome handle(const Json& msg, std::optional<Clock::time_point> arrival = std::nullopt);
    Outcome apply(const TradeEvent& ev, std::optional<Clock::time_point> arrival = std::nullopt);

    // Reconciles a "SNAPSHOT". Ignored (stale) when it comes from a session that a later one
    // replaced, or from the session followed now with a seq not above the highest taken into
    // account; a trading event of a new session makes that session the one followed, so a
    // snapshot of the session before it is stale from then on. Otherwise, in this order: open
    // copies whose master ticket is not in the snapshot are closed; copies above their target
    // volume are partly closed to it; stops that differ are modified (a master at break-even
    // asks for the copy's own entry as its stop); master positions without an entry are
    // opened when young and near enough in price, else recorded as skipped with the reason
    // and never tried again. `now_s`: seconds since the epoch (default: now).
    ReconcileResult handle_snapshot(const Json& msg, std::optional<std::int64_t> now_s = {});
    ReconcileResult reconcile(const Snapshot& snap, std::int64_t now_s);

    // At start: open copies whose slave position is gone are marked closed, and positions
    // that look like this slave's copies (its magic and the copy comment) but are in no
    // entry are reported. Returns the number of entries changed. Throws when the terminal
    // cannot be read (the caller retries later).
    int check_against_terminal();

    // Writes the message ids not saved yet (the owner calls it when it stops).
    void flush();

    const CopierSettings& settings() const { return settings_; }
    const SymbolMap& symbols() const { return symbols_; }
    const CopyBook& book() const { return book_; }

  private:
    Outcome _open(const TradeEvent& ev);
    Outcome _close(const TradeEvent& ev, const CopyEntry& e);
    Outcome _partial(const TradeEvent& ev, const CopyEntry& e);
    Outcome _modify(const TradeEvent& ev, const CopyEntry& e);
    Outcome _break_even(const TradeEvent& ev, const CopyEntry& e);
    // The copy's position, or nothing after marking the entry closed (the copy is gone).
    std::optional<CopyPosition> _copy_position(const TradeEvent& ev, const CopyEntry& e,
                                               Outcome& gone);
    void _save();
    void _follow_session(const TradeEvent& ev);
    void _save_seen(bool now);
    std::optional<std::string> _late_open_problem(const SnapshotPosition& p, std::int64_t now_s);
    Outcome _record_skip(const TradeEvent& ev, const std::string& reason);
    Outcome _log(Outcome::Kind kind, const TradeEvent& ev, const std::string& text);
    std::string _tag() const;

    CopyBook& book_;
    CopyTerminal& terminal_;
    SymbolMap symbols_;
    CopierSettings settings_;
    Logger log_;
    std::optional<Clock::time_point> arrival_;  // of the event being applied
    static constexpr std::size_t SEEN_SAVE_EVERY = 256;
    static constexpr std::chrono::seconds SEEN_SAVE_PERIOD{1};
    std::size_t unsaved_ids_ = 0;
    std::chrono::steady_clock::time_point seen_saved_at_{};
    bool reconciling_ = false;  // lines start with "resync "
};

}  // namespace kestrune::copier
