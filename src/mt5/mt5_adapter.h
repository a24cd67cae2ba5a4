// The trading terminal adapter: every access of the system to the terminal goes through these
// free functions, which reach the process-wide terminal through terminal_api().
//
// Contract shared by all functions:
// - They keep no state besides whether the terminal's client API is available (decided once,
//   on first use; see _load_api) and hold no lock. The master calls them from its GUI thread.
// - Failures are RuntimeError carrying the system's message text, for instance
//   "positions_get failed: (-10004, 'No connection to the terminal')". Every function that
//   reaches the terminal, except shutdown and get_last_error_safe, first passes the
//   availability guard, which fails with "MetaTrader5 package not available. Install
//   requirements and run on Windows with MT5 terminal."
// - `logger` parameters are optional: without one, nothing is logged.
// - Blocking: each call waits for the terminal's answers (milliseconds for the simulated one).
#pragma once

#include "core/json.h"
#include "core/logger.h"
#include "mt5/terminal_api.h"

#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace kestrune {

// One open position as the event detector compares it. A value: built once, never changed.
struct PositionInfo {
    std::int64_t ticket = 0;
    std::string symbol;
    double volume = 0.0;
    std::string type;  // "BUY" or "SELL"
    double price_open = 0.0;
    double sl = 0.0;  // 0.0: none
    double tp = 0.0;  // 0.0: none
    std::int64_t magic = 0;
    std::string comment;
    std::int64_t time = 0;  // opened, in whole seconds as the terminal gives it; 0: unknown

    friend bool operator==(const PositionInfo&, const PositionInfo&) = default;
};

// Ticket to position, in the order in which the terminal lists the positions. Inserting a
// ticket that is already there replaces its value in its place.
class PositionSnapshot {
  public:
    using value_type = std::pair<std::int64_t, PositionInfo>;
    using const_iterator = std::vector<value_type>::const_iterator;

    void insert_or_assign(std::int64_t ticket, PositionInfo info);
    // Null when the ticket is not in the snapshot.
    const PositionInfo* find(std::int64_t ticket) const;
    bool contains(std::int64_t ticket) const { return find(ticket) != nullptr; }
    // Throws std::out_of_range when the ticket is not in the snapshot.
    const PositionInfo& at(std::int64_t ticket) const;

    std::size_t size() const { return items_.size(); }
    bool empty() const { return items_.empty(); }
    const_iterator begin() const { return items_.begin(); }
    const_iterator end() const { return items_.end(); }

    friend bool operator==(const PositionSnapshot& a, const PositionSnapshot& b) {
        return a.items_ == b.items_;
    }

  private:
    std::vector<value_type> items_;
    std::unordered_map<std::int64_t, std::size_t> index_;
};

namespace mt5_adapter {

inline constexpr const char* MT5_UNAVAILABLE_MESSAGE =
    "MetaTrader5 package not available. Install requirements and run on Windows with MT5 "
    "terminal.";

// The environment variable that decides how the terminal's client API loads: unset, empty or
// "sim" loads it; "unavailable" (or any other value) makes the load fail, so that every
// guarded operation fails with MT5_UNAVAILABLE_MESSAGE.
inline constexpr const char* TERMINAL_API_ENV = "KESTRUNE_TERMINAL_API";

// ---- Loading and availability ----------------------------------------------------------

// Loads the terminal's client API. Runs by itself once, on the first call of any function
// here; calling it again loads anew (tests change TERMINAL_API_ENV, then call it). A failed
// load writes the critical record "mt5_import_failed". Never throws.
void _load_api();
// Whether the API loaded; and, when not, its failure as "{kind}: {message}".
bool is_available();
std::string load_error_text();

// ---- Snapshots ---------------------------------------------------------------------------

// Every open position. Fails with "positions_get failed: {error}".
PositionSnapshot positions_snapshot();

// Every open position as a metrics entry (a JSON array of objects: "ticket", "symbol",
// "side", "volume", "open_time", "open_price", "sl", "tp", "profit", and "swap" and
// "commission" when the terminal's record has them). Fails with "positions_get failed:
// {error}".
Json positions_metrics_list();

// Seconds since the epoch (a number or numeric text) as ISO 8601 UTC text
// ("1970-01-01T00:00:01.500000Z"; no fraction when it is zero). Null for no value, a value
// that is no number, zero, a negative value or one past the year 9999. Never throws.
std::optional<std::string> _ts_to_iso(const Json& ts);

// ---- Session -------------------------------------------------------------------------------

// The terminal's last error; ("import_failed", load error) when the API is unavailable;
// ("last_error_failed", "{kind}: {message}") when asking the terminal fails. Never throws.
LastError get_last_error_safe();

// Attaches to the terminal at `terminal_path` (the default terminal when absent or empty),
// after detaching from any, and checks that it is logged into `expected_login` when that is
// given and non-empty. Returns false when the terminal cannot be attached (logged at ERROR,
// critical record "mt5_initialize_failed"). Throws RuntimeError for a login that cannot be
// read, is not numeric or differs (detached again then); an error thrown by the terminal's
// initialize reaches the caller unchanged (critical record "mt5_initialize_exception"). A path
// that names the terminal's program needs its Python package: when that cannot be loaded,
// connect fails with MT5_UNAVAILABLE_MESSAGE and the API counts as unavailable (critical
// record "mt5_import_failed") until the next connect chooses again.
bool connect(const Logger& logger = nullptr,
             const std::optional<std::string>& terminal_path = std::nullopt,
             const std::optional<std::string>& expected_login = std::nullopt);

// Detaches from the terminal. Does nothing when the API is unavailable. Never throws the
// guard's error.
void shutdown();

// The account record, members in the terminal's order. Fails with "account_info failed:
// {error}".
Json account_info();

// The terminal record; an empty object when the terminal gives none.
Json terminal_info();

// Whether the terminal allows trading through its API, as far as its record tells (true when
// it tells nothing).
bool terminal_trade_allowed();

// ---- Symbols and orders (used by a copying slave) -----------------------------------------

std::string _symbol_fix(const std::string& symbol, const std::string& prefix = "",
                        const std::string& suffix = "");

// Makes `symbol` visible in the terminal. Fails with "symbol not found: {symbol}".
void ensure_symbol(const std::string& symbol, const Logger& logger = nullptr);

// Every symbol name in the terminal's order; empty when the terminal gives none.
std::vector<std::string> list_symbol_names();

// The names that contain `base_symbol` (trimmed), letter case ignored. Empty for blank or
// absent text, without asking the terminal (and without the guard).
std::vector<std::string> find_symbol_variants(const std::optional<std::string>& base_symbol);

// The filling modes to try for `symbol`, in order: the symbol's own when it is 0, 1 or 2,
// then ORDER_FILLING_RETURN, ORDER_FILLING_IOC, ORDER_FILLING_FOK, never repeated.
std::vector<int> _best_filling_modes(const std::string& symbol);

// Opens a market position (comment "KESTRUNE_SLAVE"), trying each filling mode in turn.
// Returns the new order's ticket, else the deal's, else 0. `sl`/`tp` absent or 0: none.
std::int64_t open_market(const std::string& symbol, const std::string& side, double volume,
                         std::optional<double> sl, std::optional<double> tp, std::int64_t magic,
                         const std::string& prefix = "", const std::string& suffix = "",
                         const Logger& logger = nullptr);

// Sets a position's stop-loss and take-profit (absent or 0: none), in one attempt.
void modify_sltp(std::int64_t position_ticket, std::optional<double> sl, std::optional<double> tp,
                 const Logger& logger = nullptr);

// Closes a whole position. A ticket that is not open only logs a warning.
void close_position(std::int64_t position_ticket, const Logger& logger = nullptr);

// Closes min(position volume, volume_to_close) of a position; nothing at all for 0 or less.
// A ticket that is not open only logs a warning. A volume that is not a number fails with
// "partial close failed: volume_to_close must be a number".
void partial_close(std::int64_t position_ticket, double volume_to_close,
                   const Logger& logger = nullptr);

// ---- Test seam -------------------------------------------------------------------------------

namespace detail {
// Where the adapter's critical records go: `exc` is null for a plain record. By default (an
// empty writer) they go to critical_log::write / critical_log::exception.
using CriticalWriter =
    std::function<void(const std::string& event, const std::exception* exc, const Json& fields)>;
void set_critical_writer(CriticalWriter writer);
}  // namespace detail

}  // namespace mt5_adapter
}  // namespace kestrune
