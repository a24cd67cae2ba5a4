// The event detector's comparison: two position snapshots in, trading events out.
//
// detect_events is a pure function of the two snapshots: it reports each event to a callback
// with the INFO line that announces it, and keeps no state. The caller (the polling tick of
// MasterController) logs the line, then sends the event. Any thread; no locks.
//
// A snapshot is any ordered map from ticket to a position record that offers iteration in the
// terminal's order over (ticket, record) pairs, size(), and find(ticket) returning a pointer to
// the record or null (PositionSnapshot of the terminal adapter). A record has `ticket`,
// `symbol`, `volume`, `type`, `price_open`, `sl`, `tp` and `comment`.
#pragma once

#include "core/json.h"

#include <cmath>
#include <cstdint>
#include <string>
#include <type_traits>

namespace kestrune {

// The comment that every slave-placed position carries; such positions are never announced.
inline constexpr const char* SLAVE_COMMENT = "KESTRUNE_SLAVE";

// A decrease of the volume by this much or less is no partial close.
inline constexpr double VOLUME_EPSILON = 1e-09;
// A stop-loss this close to the opening price (absolute, in price units) is at break-even.
inline constexpr double BE_EPSILON = 1e-06;

// The five payloads, members in their wire order.
Json open_payload(std::int64_t ticket, const std::string& symbol, const std::string& type,
                  double volume, double price_open, double sl, double tp);
Json partial_close_payload(std::int64_t ticket, const std::string& symbol, double volume_closed,
                           double volume_now);
Json modify_sltp_payload(std::int64_t ticket, const std::string& symbol, double sl, double tp);
Json be_payload(std::int64_t ticket, const std::string& symbol, double price_open);
Json close_payload(std::int64_t ticket, const std::string& symbol);

// The detection lines. Terminal text (symbol, type) is escaped by log_safe, so that a symbol
// holding a line break cannot start a line of its own in the log.
std::string open_line(std::int64_t ticket, const std::string& symbol, const std::string& type,
                      double volume);
std::string partial_close_line(std::int64_t ticket, double delta);
std::string modify_sltp_line(std::int64_t ticket, double old_sl, double new_sl, double old_tp,
                             double new_tp);
std::string be_line(std::int64_t ticket);
std::string close_line(std::int64_t ticket);

// Whether a stop or target is unchanged: exact equality, and two NaNs are the same value (a
// terminal that reports NaN for a level would otherwise change it on every tick).
inline bool same_level(double a, double b) {
    return a == b || (std::isnan(a) && std::isnan(b));
}

inline bool at_break_even(double sl, double price_open) {
    return sl != 0.0 && std::fabs(sl - price_open) < BE_EPSILON;
}

// `snap` without the positions whose comment is exactly SLAVE_COMMENT, order kept. A snapshot
// without such positions (the usual case) is handed back as it is, without a copy.
template <class Snapshot>
Snapshot without_slave_positions(Snapshot snap) {
    bool any = false;
    for (const auto& [ticket, p] : snap) any = any || p.comment == SLAVE_COMMENT;
    if (!any) return snap;
    Snapshot out;
    for (const auto& [ticket, p] : snap) {
        if (p.comment != SLAVE_COMMENT) out.insert_or_assign(ticket, p);
    }
    return out;
}

// Compares `prev` with `cur` and calls on_event(line, event, payload) for every change:
// pass 1 over `cur` in its order: a new ticket gives "OPEN"; a known one, in this order,
// "PARTIAL_CLOSE" (volume down by more than VOLUME_EPSILON), "MODIFY_SLTP" (sl or tp changed,
// compared exactly by same_level), "BE" (now at break-even and not before); pass 2 over `prev` in
// its order: a ticket gone gives "CLOSE". Linear in the sizes; when both snapshots list their
// common tickets in the same order (the usual case) it does no hashing and no allocation.
template <class Snapshot, class OnEvent>
void detect_events(const Snapshot& prev, const Snapshot& cur, OnEvent&& on_event) {
    // While every known ticket of `cur` is met at the cursor, the tickets of `prev` that `cur`
    // holds are exactly those before the cursor, and no lookup is needed.
    auto cursor = prev.begin();
    const auto prev_end = prev.end();
    bool in_step = true;

    for (const auto& [t, p] : cur) {
        using Record = std::remove_reference_t<decltype(p)>;
        const Record* found = nullptr;
        if (cursor != prev_end && cursor->first == t) {
            found = &cursor->second;
            ++cursor;
        } else {
            found = prev.find(t);
            if (found != nullptr) in_step = false;
        }

        if (found == nullptr) {
            on_event(open_line(t, p.symbol, p.type, p.volume), "OPEN",
                     open_payload(t, p.symbol, p.type, p.volume, p.price_open, p.sl, p.tp));
            continue;
        }
        const Record& pp = *found;
        if (p.volume < pp.volume - VOLUME_EPSILON) {
            const double delta = pp.volume - p.volume;
            on_event(partial_close_line(t, delta), "PARTIAL_CLOSE",
                     partial_close_payload(t, p.symbol, delta, p.volume));
        }
        if (!same_level(p.sl, pp.sl) || !same_level(p.tp, pp.tp)) {
            on_event(modify_sltp_line(t, pp.sl, p.sl, pp.tp, p.tp), "MODIFY_SLTP",
                     modify_sltp_payload(t, p.symbol, p.sl, p.tp));
        }
        if (at_break_even(p.sl, p.price_open) && !at_break_even(pp.sl, pp.price_open)) {
            on_event(be_line(t), "BE", be_payload(t, p.symbol, p.price_open));
        }
    }

    auto it = in_step ? cursor : prev.begin();
    for (; it != prev_end; ++it) {
        if (in_step || cur.find(it->first) == nullptr) {
            on_event(close_line(it->first), "CLOSE", close_payload(it->first, it->second.symbol));
        }
    }
}

}  // namespace kestrune
