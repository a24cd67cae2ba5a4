/*
 * Turns each incoming trading-event message into orders on the slave terminal and records the
 * result in the copy book. handle() parses the message with parse_trade_event and passes a
 * readable event to apply(). apply() drops a repeated msg_id, follows a new master session, looks
 * up the book entry and hands the event to _open, _close, _partial, _modify or _break_even. Each
 * handler puts a changed copy of the entry in the book and saves it before logging. Terminal
 * errors become refused outcomes, and every path returns the Outcome that _log built.
 * check_against_terminal is a separate start-up pass that marks entries closed when their slave
 * position is gone.
 */
#include "copier/copier.h"

#include "core/errors.h"
#include "core/log_safe.h"
#include "transport/messages.h"

#include <cmath>
#include <cstdio>
#include <ctime>
#include <limits>
#include <map>
#include <set>

namespace kestrune::copier {
namespace {

// Prices and stops count as equal within this (the terminal stores what it was sent, so this
// only absorbs a round trip through text).
constexpr double PRICE_EPS = 1e-9;

// The tolerance is absolute, not relative: 1.1 and 1.1000000005 differ by 5e-10 and count as
// equal, while 1.1 and 1.1001 do not.
bool same_price(double a, double b) {
    return std::fabs(a - b) <= PRICE_EPS;
}

std::string fmt(double v) {
    return format_double(v);
}

// Reads a member as the kind needs it. Each returns the problem in words, empty when fine.
std::string read_ticket(const Json& payload, std::int64_t& out) {
    // Each reader stops at its first problem and returns it as text, and the caller feeds that
    // text into the event's problem line.
    auto it = payload.find("master_ticket");
    if (it == payload.end()) return "missing master_ticket";
    if (!it->is_number_integer()) return "master_ticket is not an integer";
    // The unsigned check runs before get<std::int64_t>, so 9223372036854775808 is reported as out
    // of range instead of being converted.
    if (it->is_number_unsigned() &&
        it->get<std::uint64_t>() >
            static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
        return "master_ticket is out of range";
    out = it->get<std::int64_t>();
    // Zero and negatives fail here; 0 is also the value TradeEvent keeps when no ticket was read.
    if (out <= 0) return "master_ticket is not positive";
    return {};
}

std::string read_number(const Json& payload, const char* key, double& out, bool required,
                        bool positive, bool non_negative) {
    auto it = payload.find(key);
    // A JSON null counts as absent, so an optional stop sent as null becomes 0.0, like a missing
    // one.
    if (it == payload.end() || it->is_null()) {
        if (required) return std::string("missing ") + key;
        out = 0.0;
        return {};
    }
    if (!it->is_number()) return std::string(key) + " is not a number";
    out = it->get<double>();
    // is_number also accepts integers, which get<double> converts (volume 1 reads as 1.0). The
    // finiteness test runs before the sign tests, so those never see NaN or infinity.
    if (!std::isfinite(out)) return std::string(key) + " is not a finite number";
    if (positive && !(out > 0.0)) return std::string(key) + " " + fmt(out) + " is not positive";
    if (non_negative && out < 0.0) return std::string(key) + " " + fmt(out) + " is negative";
    return {};
}

}  // namespace

// The strings match the enumerator spellings. The return after the switch is reached only for a
// value outside the enum, and it gives the name of the default kind, unchanged.
const char* outcome_name(Outcome::Kind kind) {
    switch (kind) {
        case Outcome::Kind::executed:
            return "executed";
        case Outcome::Kind::unchanged:
            return "unchanged";
        case Outcome::Kind::duplicate:
            return "duplicate";
        case Outcome::Kind::skipped:
            return "skipped";
        case Outcome::Kind::refused:
            return "refused";
        case Outcome::Kind::invalid:
            return "invalid";
    }
    return "unchanged";
}

// Every failure fills only problem and leaves event empty. The checks run in a fixed order and
// stop at the first problem, so a message with several faults reports only the first.
ParsedEvent parse_trade_event(const Json& msg) {
    ParsedEvent r;
    if (!msg.is_object()) {
        r.problem = "message is not a JSON object";
        return r;
    }
    TradeEvent ev;
    try {
        // message_kind throws when the kind is not text, and any exception it throws is reported
        // as that one problem.
        ev.kind = message_kind(msg);
    } catch (const std::exception&) {
        r.problem = "event is not text";
        return r;
    }
    if (!is_trading_event(ev.kind)) {
        // The kind is cut to 40 characters and passed through log_safe, because the problem ends
        // up in a warning line.
        r.problem = "not a trading event: " + log_safe(ev.kind.substr(0, 40));
        return r;
    }
    // Envelope members are optional: a non-string msg_id, ts or session_id stays empty, and the
    // others are cut to 100, 40 and 100 characters. An empty msg_id turns off duplicate detection
    // for the event in apply.
    const Json& id = member_or_null(msg, "msg_id");
    if (id.is_string()) ev.msg_id = id.get<std::string>().substr(0, 100);
    const Json& ts = member_or_null(msg, "ts");
    if (ts.is_string()) ev.ts = ts.get<std::string>().substr(0, 40);
    const Json& session = member_or_null(msg, "session_id");
    if (session.is_string()) ev.session = session.get<std::string>().substr(0, 100);
    const Json& payload = member_or_null(msg, "payload");
    if (!payload.is_object()) {
        r.problem = ev.kind + " payload is not an object";
        return r;
    }
    // Ticket and symbol are read for every kind. The members of each kind are read only after both
    // succeed, each step running only while problem is still empty.
    std::string problem = read_ticket(payload, ev.master_ticket);
    if (problem.empty()) problem = read_symbol(payload, ev.symbol);
    if (problem.empty()) {
        if (ev.kind == "OPEN") {
            const Json& type = member_or_null(payload, "type");
            // A Json compared with a string literal is false for a non-string, so a missing or
            // numeric type takes the problem branch, and get<std::string> runs only on BUY or
            // SELL.
            if (type != "BUY" && type != "SELL")
                problem = "type is neither BUY nor SELL";
            else
                ev.side = type.get<std::string>();
            if (problem.empty())
                problem = read_number(payload, "volume", ev.volume, true, true, false);
            if (problem.empty())
                problem = read_number(payload, "price_open", ev.price_open, false, false, true);
            if (problem.empty()) problem = read_number(payload, "sl", ev.sl, false, false, true);
            if (problem.empty()) problem = read_number(payload, "tp", ev.tp, false, false, true);
        } else if (ev.kind == "PARTIAL_CLOSE") {
            // volume_now must be present and not negative; 0 is accepted.
            problem = read_number(payload, "volume_now", ev.volume_now, true, false, true);
        } else if (ev.kind == "MODIFY_SLTP") {
            // Both stops are required here, so leaving one out is a problem instead of silently
            // meaning 0.0.
            problem = read_number(payload, "sl", ev.sl, true, false, true);
            if (problem.empty()) problem = read_number(payload, "tp", ev.tp, true, false, true);
        } else if (ev.kind == "BE") {
            problem = read_number(payload, "price_open", ev.price_open, false, false, true);
        }
    }
    if (!problem.empty()) {
        // The ticket shown is whatever was read: "OPEN ticket=-5: master_ticket is not positive",
        // or 0 when the ticket was missing.
        r.problem = ev.kind + " ticket=" + std::to_string(ev.master_ticket) + ": " + problem;
        return r;
    }
    r.event = std::move(ev);
    return r;
}

Copier::Copier(CopyBook& book, CopyTerminal& terminal, SymbolMap symbols, CopierSettings settings,
               Logger log)
    : book_(book),
      terminal_(terminal),
      symbols_(std::move(symbols)),
      settings_(settings),
      log_(std::move(log)) {}

// The prefix goes only on lines of orders sent or decided, so a dry run logs the same decisions
// marked as such.
std::string Copier::_tag() const {
    return settings_.execution_enabled ? "TRADE " : "DRY RUN TRADE ";
}

// A failed save is logged instead of thrown, so an order already sent still returns its executed
// outcome.
void Copier::_save() {
    try {
        book_.save();
    } catch (const std::exception& e) {
        log_error(log_, std::string("copy book not saved: ") + e.what());
    }
}

// Builds the outcome, logs it at a level chosen by its kind and returns it. While reconciling_ is
// set, every text starts with "resync ". Latency is appended only to executed outcomes, and only
// when apply received an arrival time.
Outcome Copier::_log(Outcome::Kind kind, const TradeEvent& ev, const std::string& text) {
    Outcome o{kind, reconciling_ ? "resync " + text : text, ev.master_ticket};
    if (kind == Outcome::Kind::executed && arrival_)
        o.text += latency_text(ev.ts, *arrival_, Clock::now());
    const std::string& line = o.text;
    switch (kind) {
        case Outcome::Kind::refused:
        case Outcome::Kind::invalid:
            log_warning(log_, line);
            break;
        case Outcome::Kind::skipped:
            // Skips that lose a copy deserve attention; the quiet ones say "no copy".
            if (line.find("no copy") != std::string::npos)
                log_info(log_, line);
            else
                log_warning(log_, line);
            break;
        default:
            log_info(log_, line);
    }
    return o;
}

// Only the exact 20-character form YYYY-MM-DDTHH:MM:SSZ gives the detect->arrival part: sscanf
// must fill all seven fields and the last character must be Z. Any other ts drops that part, but
// arrival->done is always appended. For example, a ts 1.5 s before arrival with done 20 ms later
// gives " latency_ms detect->arrival=1500 arrival->done=20".
std::string latency_text(const std::string& ts, std::chrono::system_clock::time_point arrival,
                         std::chrono::system_clock::time_point done) {
    using std::chrono::duration_cast;
    using std::chrono::milliseconds;
    std::string out = " latency_ms";
    std::tm tm{};
    char rest = 0;
    if (ts.size() == 20 &&
        std::sscanf(ts.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d%c", &tm.tm_year, &tm.tm_mon, &tm.tm_mday,
                    &tm.tm_hour, &tm.tm_min, &tm.tm_sec, &rest) == 7 &&
        rest == 'Z') {
        // struct tm counts years from 1900 and months from 0, so the parsed fields are shifted
        // before conversion.
        tm.tm_year -= 1900;
        tm.tm_mon -= 1;
#ifdef _WIN32
        // The time is read as UTC; mktime would apply the local time zone instead.
        const std::time_t secs = _mkgmtime(&tm);
#else
        const std::time_t secs = timegm(&tm);
#endif
        const auto detected = std::chrono::system_clock::from_time_t(secs);
        // This value is negative when arrival reads earlier than ts, as when the two machines'
        // clocks disagree.
        out += " detect->arrival=" +
               std::to_string(duration_cast<milliseconds>(arrival - detected).count());
    }
    out += " arrival->done=" + std::to_string(duration_cast<milliseconds>(done - arrival).count());
    return out;
}

// An unreadable message becomes an invalid outcome with an empty TradeEvent, so its master_ticket
// is 0 and nothing is remembered or saved.
Outcome Copier::handle(const Json& msg, std::optional<Clock::time_point> arrival) {
    ParsedEvent parsed = parse_trade_event(msg);
    if (!parsed.event) {
        TradeEvent none;
        return _log(Outcome::Kind::invalid, none, "event skipped: " + parsed.problem);
    }
    return apply(*parsed.event, arrival);
}

Outcome Copier::apply(const TradeEvent& ev, std::optional<Clock::time_point> arrival) {
    // Kept in a member so that _log, called deep inside the handlers, can add latency; every apply
    // overwrites it, including with nullopt.
    arrival_ = arrival;
    // The duplicate check comes before _follow_session, so a repeated event cannot switch the
    // followed session.
    if (!ev.msg_id.empty() && book_.seen(ev.msg_id))
        return _log(Outcome::Kind::duplicate, ev,
                    ev.kind + " master=" + std::to_string(ev.master_ticket) +
                        " repeated (msg_id=" + log_safe(ev.msg_id) + "); nothing to do");
    _follow_session(ev);
    Outcome o;
    // This lookup decides the dispatch; _open does its own lookup, and the handlers receive a copy
    // of the entry instead of this pointer.
    const CopyEntry* e = book_.find(ev.master_ticket);
    const std::string head = ev.kind + " master=" + std::to_string(ev.master_ticket);
    if (ev.kind == "OPEN") {
        o = _open(ev);
    } else if (!e) {
        o = _log(Outcome::Kind::skipped, ev, head + ": no copy of this master ticket in the book");
    } else if (e->state == CopyState::skipped) {
        o = _log(Outcome::Kind::skipped, ev,
                 head + ": no copy (skipped at open: " + e->reason + ")");
    } else if (e->state == CopyState::closed) {
        o = _log(Outcome::Kind::unchanged, ev,
                 head + ": copy slave=" + std::to_string(e->slave_ticket) + " already closed");
    } else {
        const CopyEntry entry = *e;  // the handlers replace the book's entry
        // The last branch takes every remaining kind as BE.
        if (ev.kind == "CLOSE")
            o = _close(ev, entry);
        else if (ev.kind == "PARTIAL_CLOSE")
            o = _partial(ev, entry);
        else if (ev.kind == "MODIFY_SLTP")
            o = _modify(ev, entry);
        else
            o = _break_even(ev, entry);
    }
    // A refused order may be tried again when the event comes again.
    if (o.kind != Outcome::Kind::refused && !ev.msg_id.empty()) {
        // Skipped and unchanged outcomes are remembered too, so a repeat of such an event returns
        // duplicate without being evaluated again.
        book_.remember(ev.msg_id);
        ++unsaved_ids_;
        _save_seen(false);
    }
    return o;
}

// Writes when forced, when SEEN_SAVE_EVERY (256) ids are pending, or when a second has passed
// since the last write. With 10 pending ids and 0.4 s elapsed, nothing is written yet. It runs
// only from apply and flush, so ids still pending after the last event wait for the next event or
// for flush().
void Copier::_save_seen(bool now) {
    if (unsaved_ids_ == 0) return;
    const auto t = std::chrono::steady_clock::now();
    if (!now && unsaved_ids_ < SEEN_SAVE_EVERY && t - seen_saved_at_ < SEEN_SAVE_PERIOD) return;
    try {
        book_.save_seen();
        // The counter and the time are reset only after a successful write. After a failure the
        // ids stay pending, and the next call tries again.
        unsaved_ids_ = 0;
        seen_saved_at_ = t;
    } catch (const std::exception& e) {
        log_error(log_, std::string("message ids of the copy book not saved: ") + e.what());
    }
}

void Copier::flush() {
    _save_seen(true);
}

void Copier::_follow_session(const TradeEvent& ev) {
    // An event of a session seen for the first time: the master started anew, and every
    // snapshot of the session before is older than this event. A late event of a replaced
    // session is still applied (events are target states), but changes no session.
    if (ev.session.empty() || ev.session == book_.master_session() ||
        book_.session_retired(ev.session))
        return;
    // Following a session changes the book, so the book is saved at once, like any other entry
    // change.
    book_.follow_session(ev.session);
    _save();
}

// A ticket already in the book, whether open, closed or skipped, is never opened again; this is
// what makes a re-announced OPEN do nothing.
Outcome Copier::_open(const TradeEvent& ev) {
    const std::string head = "OPEN master=" + std::to_string(ev.master_ticket);
    if (const CopyEntry* e = book_.find(ev.master_ticket)) {
        if (e->state == CopyState::skipped)
            return _log(Outcome::Kind::unchanged, ev,
                        head + ": skipped before (" + e->reason + ")");
        return _log(Outcome::Kind::unchanged, ev,
                    head + ": already copied (slave=" + std::to_string(e->slave_ticket) + ", " +
                        copy_state_name(e->state) + ")");
    }
    CopyEntry entry;
    entry.master_ticket = ev.master_ticket;
    entry.master_symbol = ev.symbol;
    entry.side = ev.side;
    entry.master_volume = ev.volume;
    entry.sl = ev.sl;
    entry.tp = ev.tp;
    // A skip is stored as an entry with state skipped. A later OPEN of that ticket therefore
    // returns unchanged, and its other events log "no copy".
    auto skip = [&](const std::string& reason) {
        entry.state = CopyState::skipped;
        entry.reason = reason;
        book_.put(entry);
        _save();
        return _log(Outcome::Kind::skipped, ev, head + " " + ev.symbol + " skipped: " + reason);
    };

    const std::string slave_symbol = symbols_.map(ev.symbol);
    if (!plausible_symbol(slave_symbol))
        return skip("symbol " + ev.symbol + " maps to no usable slave symbol");
    std::optional<SymbolSpec> limits;
    // A failure to read the spec is refused and writes no entry, so the next announcement of the
    // ticket tries again. An unknown symbol (nullopt) is a skip that sticks.
    try {
        limits = terminal_.symbol_spec(slave_symbol);
    } catch (const std::exception& e) {
        return _log(Outcome::Kind::refused, ev,
                    head + " " + ev.symbol + " refused: " + log_safe(e.what()));
    }
    if (!limits) return skip("symbol " + slave_symbol + " is unknown to the slave terminal");
    entry.slave_symbol = slave_symbol;

    // A volume of 0 or below means the scaled volume cannot be sent, and skip_reason says why;
    // raised_to_min and capped only annotate the log line.
    const VolumeDecision vol =
        copy_volume(ev.volume, settings_.multiplier, *limits, settings_.below_min_use_min);
    if (vol.volume <= 0.0) return skip(vol.skip_reason);

    std::int64_t ticket = 0;
    try {
        // The entry goes into the book only after the terminal returns a ticket, so a refused open
        // leaves no trace in the book.
        ticket = terminal_.open(slave_symbol, ev.side, vol.volume, ev.sl, ev.tp, settings_.magic);
    } catch (const std::exception& e) {
        return _log(Outcome::Kind::refused, ev,
                    head + " " + slave_symbol + " refused: " + log_safe(e.what()));
    }
    entry.slave_ticket = ticket;
    entry.copy_volume = vol.volume;
    entry.state = CopyState::open;
    book_.put(entry);
    _save();
    std::string text = _tag() + head + " slave=" + std::to_string(ticket) + " " + slave_symbol +
                       " " + ev.side + " vol=" + fmt(vol.volume) + " sl=" + fmt(ev.sl) +
                       " tp=" + fmt(ev.tp);
    if (vol.raised_to_min) text += " (raised to the minimum)";
    if (vol.capped) text += " (cut to the maximum)";
    return _log(Outcome::Kind::executed, ev, text);
}

// A position the terminal no longer reports is taken as closed: the entry is marked closed and
// saved, and the caller returns the unchanged outcome left in gone. An exception from position()
// reaches the caller's catch and becomes refused.
std::optional<CopyPosition> Copier::_copy_position(const TradeEvent& ev, const CopyEntry& e,
                                                   Outcome& gone) {
    auto pos = terminal_.position(e.slave_ticket);
    if (pos) return pos;
    CopyEntry closed = e;
    closed.state = CopyState::closed;
    closed.reason = "copy no longer open on the slave terminal";
    book_.put(closed);
    _save();
    gone = _log(Outcome::Kind::unchanged, ev,
                ev.kind + " master=" + std::to_string(ev.master_ticket) + ": copy slave=" +
                    std::to_string(e.slave_ticket) + " is no longer open; marked closed");
    return std::nullopt;
}

// The entry is marked closed only after close() succeeds; on a refusal it stays open, so a
// repeated CLOSE tries again.
Outcome Copier::_close(const TradeEvent& ev, const CopyEntry& e) {
    const std::string head = "CLOSE master=" + std::to_string(ev.master_ticket);
    try {
        terminal_.close(e.slave_ticket);
    } catch (const std::exception& ex) {
        return _log(
            Outcome::Kind::refused, ev,
            head + " slave=" + std::to_string(e.slave_ticket) + " refused: " + log_safe(ex.what()));
    }
    CopyEntry closed = e;
    closed.state = CopyState::closed;
    book_.put(closed);
    _save();
    return _log(Outcome::Kind::executed, ev,
                _tag() + head + " slave=" + std::to_string(e.slave_ticket));
}

Outcome Copier::_partial(const TradeEvent& ev, const CopyEntry& e) {
    const std::string head = "PARTIAL_CLOSE master=" + std::to_string(ev.master_ticket) +
                             " slave=" + std::to_string(e.slave_ticket);
    try {
        Outcome gone;
        auto pos = _copy_position(ev, e, gone);
        if (!pos) return gone;
        // A symbol the terminal no longer knows gives a default SymbolSpec; sane_spec is what
        // supplies its minimum and step below.
        const SymbolSpec limits = terminal_.symbol_spec(e.slave_symbol).value_or(SymbolSpec{});
        // The target comes from the original copy and master volumes, not from the position now.
        // With a copy of 0.30 of a master's 1.00 and volume_now 0.40, it aims at about 0.12,
        // within the symbol's limits.
        const double target =
            target_copy_volume(e.copy_volume, e.master_volume, ev.volume_now, limits);
        if (target <= 0.0) {
            terminal_.close(e.slave_ticket);
            CopyEntry closed = e;
            closed.state = CopyState::closed;
            closed.reason = "remainder below the minimum volume";
            book_.put(closed);
            _save();
            return _log(Outcome::Kind::executed, ev,
                        _tag() + head + " closed whole: remainder below the symbol's minimum " +
                            fmt(sane_spec(limits).volume_min));
        }
        // The amount is rounded down to the volume step: a position of 0.30, a target of 0.12 and
        // a step of 0.01 close 0.18. A repeat then computes 0 and returns unchanged.
        const double to_close = floor_to_step(pos->volume - target, sane_spec(limits).volume_step);
        if (to_close <= 0.0)
            return _log(Outcome::Kind::unchanged, ev,
                        head + ": copy already at vol=" + fmt(pos->volume) + " (target " +
                            fmt(target) + ")");
        // The entry is left as it was, so copy_volume keeps the original volume that later targets
        // are computed from.
        terminal_.partial_close(e.slave_ticket, to_close);
        return _log(Outcome::Kind::executed, ev,
                    _tag() + head + " closed vol=" + fmt(to_close) + " now vol=" + fmt(target));
    } catch (const std::exception& ex) {
        return _log(Outcome::Kind::refused, ev, head + " refused: " + log_safe(ex.what()));
    }
}

Outcome Copier::_modify(const TradeEvent& ev, const CopyEntry& e) {
    const std::string head = "MODIFY_SLTP master=" + std::to_string(ev.master_ticket) +
                             " slave=" + std::to_string(e.slave_ticket);
    try {
        Outcome gone;
        auto pos = _copy_position(ev, e, gone);
        if (!pos) return gone;
        // The check uses the terminal's current stops, not the book's, so a move back to earlier
        // values still reaches the terminal.
        if (same_price(pos->sl, ev.sl) && same_price(pos->tp, ev.tp))
            return _log(Outcome::Kind::unchanged, ev,
                        head + ": copy already holds sl=" + fmt(ev.sl) + " tp=" + fmt(ev.tp));
        terminal_.modify(e.slave_ticket, ev.sl, ev.tp);
        CopyEntry changed = e;
        changed.sl = ev.sl;
        changed.tp = ev.tp;
        book_.put(changed);
        _save();
        return _log(Outcome::Kind::executed, ev,
                    _tag() + head + " sl=" + fmt(ev.sl) + " tp=" + fmt(ev.tp));
    } catch (const std::exception& ex) {
        return _log(Outcome::Kind::refused, ev, head + " refused: " + log_safe(ex.what()));
    }
}

Outcome Copier::_break_even(const TradeEvent& ev, const CopyEntry& e) {
    const std::string head = "BE master=" + std::to_string(ev.master_ticket) +
                             " slave=" + std::to_string(e.slave_ticket);
    try {
        Outcome gone;
        auto pos = _copy_position(ev, e, gone);
        if (!pos) return gone;
        // The copy's own entry: its fill may have slipped away from the master's.
        const double be = pos->price_open;
        if (!(be > 0.0))
            return _log(Outcome::Kind::skipped, ev,
                        head + ": copy has no open price to move the stop to");
        if (same_price(pos->sl, be))
            return _log(Outcome::Kind::unchanged, ev,
                        head + ": copy already at break-even sl=" + fmt(be));
        // Only the stop moves. The take-profit is sent again as the position holds it now, and the
        // book takes both values from the position.
        terminal_.modify(e.slave_ticket, be, pos->tp);
        CopyEntry changed = e;
        changed.sl = be;
        changed.tp = pos->tp;
        book_.put(changed);
        _save();
        return _log(Outcome::Kind::executed, ev, _tag() + head + " sl=" + fmt(be));
    } catch (const std::exception& ex) {
        return _log(Outcome::Kind::refused, ev, head + " refused: " + log_safe(ex.what()));
    }
}

// positions() is called outside any try block, so a read failure leaves the book untouched and
// reaches the caller. The first pass closes open entries whose slave ticket is not held; the
// second pass only reports.
int Copier::check_against_terminal() {
    const std::vector<CopyPosition> held = terminal_.positions();
    std::map<std::int64_t, const CopyPosition*> by_ticket;
    // These pointers point into held, which outlives both loops.
    for (const auto& p : held) by_ticket[p.ticket] = &p;
    int changed = 0;
    std::set<std::int64_t> known;
    for (const CopyEntry& e : book_.open_copies()) {
        known.insert(e.slave_ticket);
        if (by_ticket.count(e.slave_ticket)) continue;
        CopyEntry closed = e;
        closed.state = CopyState::closed;
        closed.reason = "copy not open on the slave terminal at start";
        book_.put(closed);
        ++changed;
        log_info(log_, "copy book: master=" + std::to_string(e.master_ticket) + " slave=" +
                           std::to_string(e.slave_ticket) + " is no longer open; marked closed");
    }
    // A position is reported when it has this slave's magic and SLAVE_COMMENT but no open entry. A
    // position whose entry is closed or skipped is reported as well, since known holds only open
    // copies.
    for (const auto& p : held) {
        if (p.magic != settings_.magic || p.comment != SLAVE_COMMENT || known.count(p.ticket))
            continue;
        log_warning(log_, "copy book: position slave=" + std::to_string(p.ticket) + " " +
                              log_safe(p.symbol) + " carries this slave's magic " +
                              std::to_string(settings_.magic) +
                              " but is in no entry of the copy book; left alone");
    }
    // Entries are put during the first pass, but the book is saved once, and only when something
    // changed.
    if (changed) _save();
    log_info(log_, "copy book: " + std::to_string(book_.open_copies().size()) + " open copies, " +
                       std::to_string(held.size()) + " positions on the slave terminal");
    return changed;
}

}  // namespace kestrune::copier
