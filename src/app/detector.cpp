/*
 * Builds the JSON payloads and the log lines for five detected events on a master position: open,
 * partial close, stop-level change, break-even and close. Every payload is a fresh object holding
 * master_ticket and symbol plus the fields of its own event. The log lines start with the event
 * name and ticket. They pass text through log_safe and doubles through format_double.
 */
#include "app/detector.h"

#include "core/log_safe.h"

namespace kestrune {

// The numbers are stored as given; nothing here rounds or checks them.
Json open_payload(std::int64_t ticket, const std::string& symbol, const std::string& type,
                  double volume, double price_open, double sl, double tp) {
    Json p = Json::object();
    p["master_ticket"] = ticket;
    p["symbol"] = symbol;
    p["type"] = type;
    p["volume"] = volume;
    p["price_open"] = price_open;
    p["sl"] = sl;
    p["tp"] = tp;
    return p;
}

// The caller supplies both the closed volume and the volume left. Neither is derived here from the
// other.
Json partial_close_payload(std::int64_t ticket, const std::string& symbol, double volume_closed,
                           double volume_now) {
    Json p = Json::object();
    p["master_ticket"] = ticket;
    p["symbol"] = symbol;
    p["volume_closed"] = volume_closed;
    p["volume_now"] = volume_now;
    return p;
}

Json modify_sltp_payload(std::int64_t ticket, const std::string& symbol, double sl, double tp) {
    Json p = Json::object();
    p["master_ticket"] = ticket;
    p["symbol"] = symbol;
    p["sl"] = sl;
    p["tp"] = tp;
    return p;
}

// Carries only the opening price, with no stop levels.
Json be_payload(std::int64_t ticket, const std::string& symbol, double price_open) {
    Json p = Json::object();
    p["master_ticket"] = ticket;
    p["symbol"] = symbol;
    p["price_open"] = price_open;
    return p;
}

Json close_payload(std::int64_t ticket, const std::string& symbol) {
    Json p = Json::object();
    p["master_ticket"] = ticket;
    p["symbol"] = symbol;
    return p;
}

std::string open_line(std::int64_t ticket, const std::string& symbol, const std::string& type,
                      double volume) {
    // Symbol and type go through log_safe before they are joined into the line. The ticket is
    // printed as a plain integer.
    return "OPEN detected ticket=" + std::to_string(ticket) + " " + log_safe(symbol) + " " +
           log_safe(type) + " vol=" + format_double(volume);
}

// Only the closed amount is logged, not the volume left.
std::string partial_close_line(std::int64_t ticket, double delta) {
    return "PARTIAL_CLOSE detected ticket=" + std::to_string(ticket) +
           " delta=" + format_double(delta);
}

std::string modify_sltp_line(std::int64_t ticket, double old_sl, double new_sl, double old_tp,
                             double new_tp) {
    // Shows each level as old->new, stop loss first and then take profit.
    return "MODIFY_SLTP detected ticket=" + std::to_string(ticket) + " sl " +
           format_double(old_sl) + "->" + format_double(new_sl) + " tp " + format_double(old_tp) +
           "->" + format_double(new_tp);
}

// Carries the ticket alone, like close_line.
std::string be_line(std::int64_t ticket) { return "BE detected ticket=" + std::to_string(ticket); }

std::string close_line(std::int64_t ticket) {
    return "CLOSE detected ticket=" + std::to_string(ticket);
}

}  // namespace kestrune
