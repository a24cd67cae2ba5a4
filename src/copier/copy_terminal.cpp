/*
 * Provides two implementations of the copier's terminal seam. AdapterCopyTerminal forwards orders
 * to the process-wide mt5_adapter and reads symbol records and ticks through terminal_api(),
 * turning their JSON members into SymbolSpec and Quote values with fallbacks for absent members.
 * DryRunTerminal keeps its own map of pretend positions with negative tickets and asks the real
 * terminal, when one is given, only for symbol limits and quotes.
 */
#include "copier/copy_terminal.h"

#include "core/errors.h"
#include "mt5/mt5_adapter.h"
#include "mt5/terminal_api.h"

#include <cmath>

namespace kestrune::copier {
namespace {

// A member-by-member copy of the adapter's position record into the copier's own type.
CopyPosition from_info(const PositionInfo& p) {
    CopyPosition c;
    c.ticket = p.ticket;
    c.symbol = p.symbol;
    c.type = p.type;
    c.volume = p.volume;
    c.price_open = p.price_open;
    c.sl = p.sl;
    c.tp = p.tp;
    c.magic = p.magic;
    c.comment = p.comment;
    return c;
}

// A numeric member of a symbol record, or `fallback` when it is absent or no number.
double number_or(const Json& record, const char* key, double fallback) {
    auto it = record.find(key);
    // A member that is present but holds text or null also gives the fallback.
    if (it == record.end() || !it->is_number()) return fallback;
    return it->get<double>();
}

}  // namespace

// Throws when the adapter is unavailable, instead of returning nothing, so that an unknown symbol
// and a missing terminal stay distinguishable.
std::optional<SymbolSpec> AdapterCopyTerminal::symbol_spec(const std::string& symbol) {
    if (!mt5_adapter::is_available()) throw RuntimeError(mt5_adapter::MT5_UNAVAILABLE_MESSAGE);
    auto record = terminal_api()->symbol_info(symbol);
    if (!record || !record->is_object()) return std::nullopt;
    SymbolSpec defaults;
    SymbolSpec limits;
    // Each limit the record lacks keeps the value of a default-constructed SymbolSpec before the
    // result passes through sane_spec.
    limits.volume_min = number_or(*record, "volume_min", defaults.volume_min);
    limits.volume_max = number_or(*record, "volume_max", defaults.volume_max);
    limits.volume_step = number_or(*record, "volume_step", defaults.volume_step);
    return sane_spec(limits);
}

std::int64_t AdapterCopyTerminal::open(const std::string& symbol, const std::string& side,
                                       double volume, double sl, double tp, std::int64_t magic) {
    return mt5_adapter::open_market(symbol, side, volume, sl, tp, magic, "", "", log_);
}

std::optional<CopyPosition> AdapterCopyTerminal::position(std::int64_t ticket) {
    // Takes a whole positions snapshot on every call, even for a single ticket.
    const PositionSnapshot snap = mt5_adapter::positions_snapshot();
    const PositionInfo* p = snap.find(ticket);
    if (!p) return std::nullopt;
    return from_info(*p);
}

std::vector<CopyPosition> AdapterCopyTerminal::positions() {
    std::vector<CopyPosition> out;
    for (const auto& [ticket, p] : mt5_adapter::positions_snapshot()) out.push_back(from_info(p));
    return out;
}

void AdapterCopyTerminal::close(std::int64_t ticket) {
    mt5_adapter::close_position(ticket, log_);
}

void AdapterCopyTerminal::partial_close(std::int64_t ticket, double volume) {
    mt5_adapter::partial_close(ticket, volume, log_);
}

void AdapterCopyTerminal::modify(std::int64_t ticket, double sl, double tp) {
    mt5_adapter::modify_sltp(ticket, sl, tp, log_);
}

std::optional<Quote> AdapterCopyTerminal::quote(const std::string& symbol) {
    if (!mt5_adapter::is_available()) throw RuntimeError(mt5_adapter::MT5_UNAVAILABLE_MESSAGE);
    auto tick = terminal_api()->symbol_info_tick(symbol);
    auto info = terminal_api()->symbol_info(symbol);
    // Both the tick and the symbol record are needed: prices come from the tick, the point size
    // from the record.
    if (!tick || !tick->is_object() || !info || !info->is_object()) return std::nullopt;
    Quote q;
    q.bid = number_or(*tick, "bid", 0.0);
    q.ask = number_or(*tick, "ask", 0.0);
    q.point = number_or(*info, "point", 0.0);
    // A missing or non-positive point is derived from "digits" when that lies in 0 to 12: digits 5
    // gives a point of 0.00001. Otherwise the point stays 0 and the caller must treat the quote as
    // unusable.
    if (!(q.point > 0.0)) {
        const double digits = number_or(*info, "digits", -1.0);
        if (digits >= 0.0 && digits <= 12.0) q.point = std::pow(10.0, -digits);
    }
    return q;
}

// ---- DryRunTerminal ----------------------------------------------------------------------

std::optional<SymbolSpec> DryRunTerminal::symbol_spec(const std::string& symbol) {
    // Without a real terminal every symbol is known with default limits.
    if (!real_) return SymbolSpec{};
    return real_->symbol_spec(symbol);
}

std::int64_t DryRunTerminal::open(const std::string& symbol, const std::string& side, double volume,
                                  double sl, double tp, std::int64_t magic) {
    CopyPosition p;
    // Tickets run -1, -2, -3 and so on; price_open is left at 0, as no price is taken.
    p.ticket = next_ticket_--;
    p.symbol = symbol;
    p.type = side;
    p.volume = volume;
    p.sl = sl;
    p.tp = tp;
    p.magic = magic;
    p.comment = SLAVE_COMMENT;
    positions_[p.ticket] = p;
    return p.ticket;
}

std::optional<CopyPosition> DryRunTerminal::position(std::int64_t ticket) {
    auto it = positions_.find(ticket);
    if (it == positions_.end()) return std::nullopt;
    return it->second;
}

std::vector<CopyPosition> DryRunTerminal::positions() {
    std::vector<CopyPosition> out;
    for (const auto& [t, p] : positions_) out.push_back(p);
    return out;
}

void DryRunTerminal::close(std::int64_t ticket) {
    positions_.erase(ticket);
}

// A close of zero, a negative or NaN volume, or one for an unknown ticket changes nothing.
void DryRunTerminal::partial_close(std::int64_t ticket, double volume) {
    auto it = positions_.find(ticket);
    if (it == positions_.end() || !(volume > 0.0)) return;
    // The difference is floored with floor_to_step at a step of 1e-8; the 1e-12 nudge lifts a
    // result such as 0.3 - 0.1 = 0.19999999999999998 so that it does not drop a whole step.
    // Closing all or more than the volume removes the position.
    const double left = floor_to_step(it->second.volume - volume + 1e-12, 1e-8);
    if (left <= 0.0)
        positions_.erase(it);
    else
        it->second.volume = left;
}

std::optional<Quote> DryRunTerminal::quote(const std::string& symbol) {
    // Without a real terminal there is no quote, so a deviation check on a dry run without one
    // reports no price.
    if (!real_) return std::nullopt;
    return real_->quote(symbol);
}

void DryRunTerminal::modify(std::int64_t ticket, double sl, double tp) {
    auto it = positions_.find(ticket);
    // Modifying an unknown ticket is ignored, like close() of an unknown ticket.
    if (it == positions_.end()) return;
    it->second.sl = sl;
    it->second.tp = tp;
}

}  // namespace kestrune::copier
