// The Copier's reconciliation with the master's position snapshots.
#include "copier/copier.h"

#include "core/log_safe.h"
#include "core/utils.h"
#include "transport/messages.h"

#include <chrono>
#include <cmath>
#include <limits>
#include <map>
#include <set>

namespace kestrune::copier {
namespace {

// As the master's detector judges break-even: a stop within this of the open price.
constexpr double BE_EPS = 1e-6;
// The tolerance within which a held copy's stop or target counts as already equal to the one
// wanted.
constexpr double PRICE_EPS = 1e-9;

// All numbers in problem and log texts go through format_double.
std::string fmt(double v) {
    return format_double(v);
}

// Each reader returns the problem in words, empty when the member is fine.
std::string read_int(const Json& obj, const char* key, std::int64_t& out, std::int64_t min) {
    auto it = obj.find(key);
    if (it == obj.end()) return std::string("missing ") + key;
    if (!it->is_number_integer()) return std::string(key) + " is not an integer";
    // Checked before get<std::int64_t>(), so that an unsigned value above the signed maximum is
    // refused rather than read as a negative one.
    if (it->is_number_unsigned() &&
        it->get<std::uint64_t>() >
            static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
        return std::string(key) + " is out of range";
    out = it->get<std::int64_t>();
    // `min` is 1 for tickets and seqs and 0 for times.
    if (out < min) return std::string(key) + " " + std::to_string(out) + " is out of range";
    return {};
}

// `positive` demands a value above zero, as for a volume; otherwise 0 is allowed, which for sl and
// tp means no stop or target.
std::string read_price(const Json& obj, const char* key, double& out, bool positive) {
    auto it = obj.find(key);
    if (it == obj.end()) return std::string("missing ") + key;
    if (!it->is_number()) return std::string(key) + " is not a number";
    out = it->get<double>();
    if (!std::isfinite(out)) return std::string(key) + " is not a finite number";
    // Written as !(out > 0.0) so that the check also holds for any value that compares false.
    if (positive && !(out > 0.0)) return std::string(key) + " " + fmt(out) + " is not positive";
    if (out < 0.0) return std::string(key) + " " + fmt(out) + " is negative";
    return {};
}

// Members are checked in a fixed order and the first problem wins, so the text names one member
// only.
std::string read_position(const Json& p, SnapshotPosition& out) {
    if (!p.is_object()) return "not an object";
    std::string problem = read_int(p, "master_ticket", out.master_ticket, 1);
    if (problem.empty()) problem = read_symbol(p, out.symbol);
    if (problem.empty()) {
        const Json& type = member_or_null(p, "type");
        if (type != "BUY" && type != "SELL")
            problem = "type is neither BUY nor SELL";
        else
            out.side = type.get<std::string>();
    }
    // Only the volume must be positive; price_open, sl and tp may be 0.
    if (problem.empty()) problem = read_price(p, "volume", out.volume, true);
    if (problem.empty()) problem = read_price(p, "price_open", out.price_open, false);
    if (problem.empty()) problem = read_price(p, "sl", out.sl, false);
    if (problem.empty()) problem = read_price(p, "tp", out.tp, false);
    if (problem.empty()) problem = read_int(p, "time", out.time, 0);
    return problem;
}

// A stop of 0 is no stop, so it never counts as break-even even when price_open is 0.
bool at_break_even(double sl, double price_open) {
    return sl != 0.0 && std::fabs(sl - price_open) < BE_EPS;
}

}  // namespace

// Either r.snapshot is set, or r.problem says why not; a single bad position refuses the whole
// snapshot, so no partial list is ever reconciled.
ParsedSnapshot parse_snapshot(const Json& msg) {
    ParsedSnapshot r;
    if (!msg.is_object()) {
        r.problem = "message is not a JSON object";
        return r;
    }
    Snapshot snap;
    // The session id must be text of 1 to 100 characters.
    const Json& session = member_or_null(msg, "session_id");
    if (!session.is_string() || session.get<std::string>().empty() ||
        session.get<std::string>().size() > 100) {
        r.problem = "no session_id";
        return r;
    }
    snap.session = session.get<std::string>();
    const Json& ts = member_or_null(msg, "ts");
    // The timestamp is optional and kept to its first 40 characters; it only labels the events
    // built from this snapshot.
    if (ts.is_string()) snap.ts = ts.get<std::string>().substr(0, 40);
    const Json& payload = member_or_null(msg, "payload");
    if (!payload.is_object()) {
        r.problem = "payload is not an object";
        return r;
    }
    // A seq below 1 is refused, so 0 stays free to mean that no snapshot has been taken into
    // account yet.
    if (std::string problem = read_int(payload, "seq", snap.seq, 1); !problem.empty()) {
        r.problem = problem;
        return r;
    }
    const Json& positions = member_or_null(payload, "positions");
    if (!positions.is_array()) {
        r.problem = positions.is_null() ? "missing positions" : "positions is not an array";
        return r;
    }
    // The count is checked before any position is read.
    if (positions.size() > MAX_SNAPSHOT_POSITIONS) {
        r.problem = std::to_string(positions.size()) + " positions, more than " +
                    std::to_string(MAX_SNAPSHOT_POSITIONS);
        return r;
    }
    std::set<std::int64_t> tickets;
    snap.positions.reserve(positions.size());
    for (std::size_t i = 0; i < positions.size(); ++i) {
        SnapshotPosition p;
        std::string problem = read_position(positions[i], p);
        // A ticket that appears twice refuses the snapshot, since the wanted map in reconcile
        // would keep only the first of them.
        if (problem.empty() && !tickets.insert(p.master_ticket).second)
            problem = "master_ticket " + std::to_string(p.master_ticket) + " listed twice";
        if (!problem.empty()) {
            r.problem = "positions[" + std::to_string(i) + "]: " + problem;
            return r;
        }
        snap.positions.push_back(std::move(p));
    }
    r.snapshot = std::move(snap);
    return r;
}

// `now_s` lets a caller fix the clock; otherwise the current Clock time in whole seconds since the
// epoch is used for the age check of late opens.
ReconcileResult Copier::handle_snapshot(const Json& msg, std::optional<std::int64_t> now_s) {
    ParsedSnapshot parsed = parse_snapshot(msg);
    if (!parsed.snapshot) {
        ReconcileResult r;
        r.kind = ReconcileResult::Kind::invalid;
        r.text = "SNAPSHOT refused: " + parsed.problem + "; nothing changed";
        log_warning(log_, r.text);
        return r;
    }
    // A refused snapshot returns before this, so it never touches the book, its session marks or
    // the terminal.
    const std::int64_t now =
        now_s ? *now_s
              : std::chrono::duration_cast<std::chrono::seconds>(Clock::now().time_since_epoch())
                    .count();
    return reconcile(*parsed.snapshot, now);
}

// Returns the reason not to open a copy of a position that the snapshot shows but the book has
// never seen, or nothing when it may be opened now.
std::optional<std::string> Copier::_late_open_problem(const SnapshotPosition& p,
                                                      std::int64_t now_s) {
    // A master time in the future counts as age 0. Example: now 1000, time 940 gives an age of 60,
    // which max_open_age_s=30 refuses.
    const std::int64_t age = now_s > p.time ? now_s - p.time : 0;
    // A negative max_open_age_s turns the age check off.
    if (settings_.max_open_age_s >= 0 && age > settings_.max_open_age_s)
        return "opened " + std::to_string(age) + " s ago on the master, more than max_open_age_s=" +
               std::to_string(settings_.max_open_age_s) + "; not copied late";
    // A non-positive, or NaN, max_deviation_points turns the price check off, and then no quote is
    // asked for.
    if (!(settings_.max_deviation_points > 0.0)) return std::nullopt;
    const std::string slave_symbol = symbols_.map(p.symbol);
    std::optional<Quote> q;
    try {
        q = terminal_.quote(slave_symbol);
    } catch (const std::exception& e) {
        return "no price for " + slave_symbol + " to check the deviation (" + log_safe(e.what()) +
               ")";
    }
    // A BUY would fill at the ask and a SELL at the bid, so that side is compared with the
    // master's open price.
    const double price = q ? (p.side == "BUY" ? q->ask : q->bid) : 0.0;
    // With the check on, any missing quote, point or price refuses the open rather than letting it
    // through unchecked.
    if (!q || !(q->point > 0.0) || !(price > 0.0) || !std::isfinite(price))
        return "no price for " + slave_symbol + " to check the deviation";
    // Example: ask 1.10050 against an open of 1.10000 with a point of 0.00001 is 50 points,
    // refused when max_deviation_points is 30.
    const double points = std::fabs(price - p.price_open) / q->point;
    // The 1e-6 margin keeps a deviation equal to the limit, up to rounding, accepted.
    if (points > settings_.max_deviation_points + 1e-6)
        return "price " + fmt(price) + " is " + fmt(std::round(points * 10.0) / 10.0) +
               " points from the master's open price " + fmt(p.price_open) +
               ", more than max_deviation_points=" + fmt(settings_.max_deviation_points);
    return std::nullopt;
}

// Records the position as skipped with no slave ticket, slave symbol or copy volume, so that later
// snapshots pass over it instead of trying again.
Outcome Copier::_record_skip(const TradeEvent& ev, const std::string& reason) {
    CopyEntry entry;
    entry.master_ticket = ev.master_ticket;
    entry.master_symbol = ev.symbol;
    entry.side = ev.side;
    entry.master_volume = ev.volume;
    entry.sl = ev.sl;
    entry.tp = ev.tp;
    entry.state = CopyState::skipped;
    entry.reason = reason;
    // Saved at once, so the skip is kept even if a later step fails.
    book_.put(entry);
    _save();
    return _log(Outcome::Kind::skipped, ev,
                "OPEN master=" + std::to_string(ev.master_ticket) + " " + ev.symbol +
                    " skipped: " + reason);
}

// Brings the slave in line with one complete list of the master's positions: copies without a
// master position are closed, stops and volumes are brought to the master's, and positions never
// seen are opened or skipped.
ReconcileResult Copier::reconcile(const Snapshot& snap, std::int64_t now_s) {
    ReconcileResult r;
    const std::string head = "SNAPSHOT seq=" + std::to_string(snap.seq) +
                             " session=" + log_safe(snap.session.substr(0, 36));
    // Stale when the session was followed before and replaced, or when it is the current one and
    // the seq is not newer. Example: following A at seq 7, snapshot A/7 is stale, A/8 applies;
    // after B/1 arrives, A is retired and A/9 is stale too.
    if (book_.session_retired(snap.session) ||
        (snap.session == book_.master_session() && snap.seq <= book_.snapshot_seq())) {
        r.kind = ReconcileResult::Kind::stale;
        r.text = head + " ignored: " +
                 (snap.session == book_.master_session()
                      ? "not newer than seq=" + std::to_string(book_.snapshot_seq()) +
                            " already taken into account"
                      : std::string("from an earlier master session"));
        log_info(log_, r.text);
        return r;
    }
    // The terminal is read before the marks change, so a failure here leaves the book as it was
    // and the same snapshot can still be applied later.
    std::map<std::int64_t, CopyPosition> held;
    try {
        for (auto& p : terminal_.positions()) held.emplace(p.ticket, std::move(p));
    } catch (const std::exception& e) {
        r.kind = ReconcileResult::Kind::invalid;
        r.text = head + " not reconciled: terminal positions unreadable: " + log_safe(e.what());
        log_warning(log_, r.text);
        return r;
    }
    // The session and seq are recorded and saved before any order is sent, so a repeat of this
    // snapshot after a restart is stale; each step below saves its own entry.
    book_.follow_session(snap.session);
    book_.note_snapshot(snap.seq);
    _save();

    arrival_.reset();
    reconciling_ = true;
    // Points into snap.positions, which outlives this call's use of the map.
    std::map<std::int64_t, const SnapshotPosition*> wanted;
    for (const auto& p : snap.positions) wanted.emplace(p.master_ticket, &p);
    auto event = [&](const char* kind, std::int64_t ticket, const std::string& symbol) {
        TradeEvent ev;
        ev.kind = kind;
        ev.ts = snap.ts;
        ev.master_ticket = ticket;
        ev.symbol = symbol;
        ev.session = snap.session;
        return ev;
    };
    // A copy the book holds as open but the terminal no longer has is only marked closed; no order
    // is sent.
    auto copy_gone = [&](const CopyEntry& e) {
        CopyEntry closed = e;
        closed.state = CopyState::closed;
        closed.reason = "copy no longer open on the slave terminal";
        book_.put(closed);
        _save();
        r.steps.push_back(
            _log(Outcome::Kind::unchanged, event("CLOSE", e.master_ticket, e.master_symbol),
                 "master=" + std::to_string(e.master_ticket) + ": copy slave=" +
                     std::to_string(e.slave_ticket) + " is no longer open; marked closed"));
    };

    // 1. Copies whose master position is gone.
    for (const CopyEntry& e : book_.open_copies()) {
        // Works on a copy from open_copies(), since _close and copy_gone change the book during
        // the loop.
        if (wanted.count(e.master_ticket)) continue;
        // Slave tickets are looked up in the positions read once before the loop.
        if (!held.count(e.slave_ticket)) {
            copy_gone(e);
            continue;
        }
        // The master position is gone while the copy is still held, so the copy is closed.
        r.steps.push_back(_close(event("CLOSE", e.master_ticket, e.master_symbol), e));
    }
    // 2. Volumes and stops of the copies that stay; 3. missing copies.
    std::map<std::string, SymbolSpec> specs;
    for (const auto& p : snap.positions) {
        const CopyEntry* found = book_.find(p.master_ticket);
        // A ticket with no entry at all is new to this slave; one with a finished entry is handled
        // below.
        if (found == nullptr) {
            TradeEvent ev = event("OPEN", p.master_ticket, p.symbol);
            ev.side = p.side;
            ev.volume = p.volume;
            ev.price_open = p.price_open;
            ev.sl = p.sl;
            ev.tp = p.tp;
            // The late-open checks apply only here, as normal OPEN events are not judged by age or
            // deviation in this function.
            if (auto problem = _late_open_problem(p, now_s))
                r.steps.push_back(_record_skip(ev, *problem));
            else
                r.steps.push_back(_open(ev));
            continue;
        }
        // A copy that was skipped or closed is never reopened by a snapshot, even if the master
        // position is still listed.
        if (found->state != CopyState::open) continue;  // closed or skipped: never again
        const CopyEntry e = *found;
        auto pos = held.find(e.slave_ticket);
        if (pos == held.end()) {
            copy_gone(e);
            continue;
        }
        // Asked once per symbol: a large book holds many copies of few symbols.
        auto known = specs.find(e.slave_symbol);
        if (known == specs.end()) {
            SymbolSpec limits;
            try {
                limits = terminal_.symbol_spec(e.slave_symbol).value_or(SymbolSpec{});
            } catch (const std::exception&) {
                limits = SymbolSpec{};
            }
            known = specs.emplace(e.slave_symbol, limits).first;
        }
        const SymbolSpec& limits = known->second;
        // The wanted copy volume scales the copy's original volume by the master's remaining
        // share, within the symbol limits; a lookup failure falls back to default limits rather
        // than skipping the copy.
        const double target = target_copy_volume(e.copy_volume, e.master_volume, p.volume, limits);
        // Only a reduction is made: a copy smaller than the target by any amount is left as it is,
        // since the master cannot grow a position back.
        if (pos->second.volume > target + 1e-9) {
            TradeEvent ev = event("PARTIAL_CLOSE", p.master_ticket, p.symbol);
            ev.volume_now = p.volume;
            r.steps.push_back(_partial(ev, e));
            // After the partial close the entry may be closed or gone, for example when the whole
            // copy was closed, and then its stops are not touched.
            const CopyEntry* after = book_.find(p.master_ticket);
            if (after == nullptr || after->state != CopyState::open) continue;
        }
        // A master at break-even asks for the copy's own entry: BE is never undone.
        const double own_entry = pos->second.price_open;
        // Example: the master opened at 1.1000 with its stop at 1.1000 and the copy at 1.1003, so
        // the copy's stop is set to 1.1003. A copy with no open price, such as a dry-run one,
        // takes the master's stop instead.
        const double sl = at_break_even(p.sl, p.price_open) && own_entry > 0.0 ? own_entry : p.sl;
        if (std::fabs(pos->second.sl - sl) > PRICE_EPS ||
            std::fabs(pos->second.tp - p.tp) > PRICE_EPS) {
            TradeEvent ev = event("MODIFY_SLTP", p.master_ticket, p.symbol);
            ev.sl = sl;
            ev.tp = p.tp;
            // The entry is read again because _partial may have replaced it with new volumes.
            const CopyEntry* now_entry = book_.find(p.master_ticket);
            r.steps.push_back(_modify(ev, now_entry ? *now_entry : e));
        }
    }
    reconciling_ = false;

    int counts[6] = {};
    // Each step's kind indexes the counts array.
    for (const auto& o : r.steps) ++counts[static_cast<int>(o.kind)];
    // The result is applied even when some steps were refused; those steps carry the details.
    r.kind = ReconcileResult::Kind::applied;
    r.text = head + ": " + std::to_string(snap.positions.size()) + " master positions, " +
             std::to_string(book_.open_copies().size()) + " open copies; " +
             std::to_string(counts[static_cast<int>(Outcome::Kind::executed)]) + " orders, " +
             std::to_string(counts[static_cast<int>(Outcome::Kind::skipped)]) + " skipped, " +
             std::to_string(counts[static_cast<int>(Outcome::Kind::refused)]) + " refused";
    log_info(log_, r.text);
    return r;
}

}  // namespace kestrune::copier
