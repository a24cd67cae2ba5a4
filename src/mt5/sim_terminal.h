// The simulated terminal: a TerminalApi with real behaviour over a JSON state file.
//
// Which state `initialize` attaches to:
// - a path ending in ".json" (any letter case): that file;
// - no path (or an empty one): the file named by the environment variable
//   KESTRUNE_TERMINAL_FILE when it is set and non-empty, else a built-in demo account held in
//   memory (login 501 on "Demo-1", four symbols, no positions);
// - any other path: initialize fails (it names no simulated terminal).
//
// The file holds "account", "terminal", "symbols" and "positions" (and optionally "faults"
// and "next_ticket"). Members missing from it are missing from the records. The terminal
// re-reads the file whenever its content changed since the last read, so another process may
// rewrite it (temporary file, then rename) while the terminal is attached; the orders it
// executes are written back the same way, members it does not know kept as they were.
//
// Orders: a deal without "position" opens at the symbol's ask (buy) or bid (sell) with a new
// ticket, the request's sl, tp, magic and comment; a deal with "position" closes it or part
// of it (opposite type, volume up to the position's); an SLTP request sets sl and tp. The
// filling modes a symbol accepts are its "filling_modes" array when it has one, else its
// "filling_mode" when that is 0, 1 or 2, else all three; others are refused with retcode
// TRADE_RETCODE_INVALID_FILL and the comment "Unsupported filling mode".
//
// "faults" makes operations fail on purpose:
//   "initialize": "fail" (returns false) or "raise" (throws RuntimeError);
//   "account_info", "terminal_info", "positions_get", "symbols_get", "symbol_info_tick":
//     true gives no record / no result;
//   "order_send": true gives no result; {"retcode": R, "comment": C} answers every request
//     with that result without executing it;
//   "last_error": [code, "text"] is the pair that last_error reports after a failure;
//   "last_error_raise": true makes last_error itself throw RuntimeError.
//
// Thread-safe: every operation takes the instance's lock.
#pragma once

#include "mt5/terminal_api.h"

#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace kestrune {

// A symbol's volume limits when its record leaves them out ("volume_min", "volume_max",
// "volume_step", in lots). symbol_info always reports all three; an order whose rounded volume
// is not finite, not positive, outside [volume_min, volume_max] or no multiple of volume_step
// is refused with TRADE_RETCODE_INVALID_VOLUME (closing a whole position is always allowed).
inline constexpr double SIM_DEFAULT_VOLUME_MIN = 0.01;
inline constexpr double SIM_DEFAULT_VOLUME_MAX = 100.0;
inline constexpr double SIM_DEFAULT_VOLUME_STEP = 0.01;

// The environment variable naming the state file used when initialize gets no path.
inline constexpr const char* TERMINAL_FILE_ENV = "KESTRUNE_TERMINAL_FILE";

// The simulated terminal's own last-error codes.
inline constexpr int SIM_OK = 1;
inline constexpr int SIM_ERR_FAIL = -1;
inline constexpr int SIM_ERR_INVALID_PARAMS = -2;
inline constexpr int SIM_ERR_NOT_FOUND = -4;
inline constexpr int SIM_ERR_NO_CONNECTION = -10004;
inline constexpr int SIM_ERR_STATE = -10005;

// The state of the built-in demo account (also what `kestrune-sim init` writes by default).
Json sim_demo_state();

// Checks the shape of a terminal state. Returns the problem in words, empty when it is sound.
std::string sim_state_problem(const Json& state);

// The filling modes that a symbol record accepts (see above).
std::vector<int> sim_accepted_filling(const Json& symbol_record);

// Writes `state` to `path` as indented JSON through a temporary file in the same directory and
// a rename, so that a reader sees the old content or the new, never a part. Throws OSError.
void sim_write_state(const std::filesystem::path& path, const Json& state);

class SimTerminal : public TerminalApi {
  public:
    SimTerminal() = default;

    bool initialize(const std::optional<std::string>& path) override;
    void shutdown() override;
    LastError last_error() override;

    std::optional<Json> account_info() override;
    std::optional<Json> terminal_info() override;
    std::optional<std::vector<Json>> positions_get() override;
    std::optional<std::vector<Json>> positions_get(std::int64_t ticket) override;
    std::optional<Json> symbol_info(const std::string& symbol) override;
    bool symbol_select(const std::string& symbol, bool enable) override;
    std::optional<Json> symbol_info_tick(const std::string& symbol) override;
    std::optional<std::vector<Json>> symbols_get() override;
    std::optional<OrderResult> order_send(const Json& request) override;

    // The file attached to; empty for the demo account or when detached.
    std::filesystem::path file() const;

  private:
    // Reads the file again when its content changed. False (last error set) when it cannot
    // be read or is not a sound state, or when not attached.
    bool _refresh();
    // Sets the last error (or the one that "faults" forces) and answers false / no record.
    bool _fail(int code, const std::string& text);
    std::nullopt_t _none(int code, const std::string& text);
    bool _fault(const char* name) const;
    void _save();
    OrderResult _execute(const Json& request);
    OrderResult _open(const Json& request, int filling);
    OrderResult _close(const Json& request, Json& position, std::size_t index, int filling);
    std::int64_t _next_ticket();

    mutable std::mutex mutex_;
    bool attached_ = false;
    std::filesystem::path file_;  // empty: the demo account in memory
    std::string last_text_;       // the file's content at the last read or write
    Json state_;
    LastError last_error_;
};

}  // namespace kestrune
