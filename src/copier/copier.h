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
// Every change of the book is saved before the next event is handled.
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

namespace kestrune::copier {

struct CopierSettings {
    double multiplier = 1.0;
    std::int64_t magic = 777001;
    // Below the symbol's minimum volume: send the minimum instead of skipping.
    bool below_min_use_min = false;
    // False: dry run. The decisions are the same and logged with "DRY RUN"; the owner gives a
    // DryRunTerminal so that no order is sent.
    bool execution_enabled = true;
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
};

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

    // At start: open copies whose slave position is gone are marked closed, and positions
    // that look like this slave's copies (its magic and the copy comment) but are in no
    // entry are reported. Returns the number of entries changed. Throws when the terminal
    // cannot be read (the caller retries later).
    int check_against_terminal();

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
    Outcome _log(Outcome::Kind kind, const TradeEvent& ev, const std::string& text);
    std::string _tag() const;

    CopyBook& book_;
    CopyTerminal& terminal_;
    SymbolMap symbols_;
    CopierSettings settings_;
    Logger log_;
    std::optional<Clock::time_point> arrival_;  // of the event being applied
};

}  // namespace kestrune::copier
