// The trading terminal's client interface: what the system requires of the terminal, as one
// abstract class, and the one process-wide terminal connection.
//
// The terminal holds one connection per process: no handle passes; `initialize` attaches and
// `shutdown` detaches. Records are JSON objects whose members stand in the terminal's field
// order; "no record" (std::nullopt) is a failure, distinct from an empty record, and
// `last_error` then tells why.
#pragma once

#include "core/errors.h"
#include "core/json.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace kestrune {

// Constants, with the values of the terminal's own client API.
inline constexpr int POSITION_TYPE_BUY = 0;
inline constexpr int POSITION_TYPE_SELL = 1;
inline constexpr int ORDER_TYPE_BUY = 0;
inline constexpr int ORDER_TYPE_SELL = 1;
inline constexpr int TRADE_ACTION_DEAL = 1;
inline constexpr int TRADE_ACTION_SLTP = 6;
inline constexpr int ORDER_TIME_GTC = 0;
inline constexpr int ORDER_FILLING_FOK = 0;
inline constexpr int ORDER_FILLING_IOC = 1;
inline constexpr int ORDER_FILLING_RETURN = 2;
inline constexpr int TRADE_RETCODE_REJECT = 10006;
inline constexpr int TRADE_RETCODE_PLACED = 10008;
inline constexpr int TRADE_RETCODE_DONE = 10009;
inline constexpr int TRADE_RETCODE_DONE_PARTIAL = 10010;
inline constexpr int TRADE_RETCODE_INVALID = 10013;
inline constexpr int TRADE_RETCODE_INVALID_VOLUME = 10014;
inline constexpr int TRADE_RETCODE_INVALID_PRICE = 10015;
inline constexpr int TRADE_RETCODE_INVALID_FILL = 10030;
inline constexpr int TRADE_RETCODE_POSITION_CLOSED = 10036;

// The terminal's last error: an integer code, or a word ("import_failed",
// "last_error_failed") when the adapter could not ask the terminal; and a text.
struct LastError {
    Json code = 1;  // integer or text
    std::string text = "Success";

    friend bool operator==(const LastError&, const LastError&) = default;
};

// The text form used inside messages: "(1, 'Success')", "('import_failed', '...')". Texts are
// single-quoted; a backslash, a quote and control characters inside them are escaped.
std::string last_error_text(const LastError& error);

// The terminal's answer to a trade request.
struct OrderResult {
    std::int64_t retcode = 0;
    std::int64_t deal = 0;
    std::int64_t order = 0;
    double volume = 0.0;
    double price = 0.0;
    std::string comment;
};

// Raised by a failed load of the terminal's client API (its kind name is the class name).
class TerminalUnavailableError : public RuntimeError {
  public:
    using RuntimeError::RuntimeError;
};

// The operations that the adapter calls. Implementations: SimTerminal (the simulated terminal),
// PyTerminal (the real terminal's package), TerminalSelector (one of the two, by path) and, in
// tests, scripted fakes. Every operation may be called from any thread, one at a time
// per instance unless the implementation says otherwise; each may throw (a terminal that
// fails with an error instead of answering), which the adapter passes on or turns into its
// own messages.
class TerminalApi {
  public:
    virtual ~TerminalApi() = default;

    // Attaches to a terminal: the one at `path` when given, otherwise the default one. False
    // (with the reason in last_error) when it cannot.
    virtual bool initialize(const std::optional<std::string>& path) = 0;
    // Detaches. Harmless when not attached.
    virtual void shutdown() = 0;
    // The pair that explains the last failed call.
    virtual LastError last_error() = 0;

    // A record with "login", "server", "balance", ...; none when not attached.
    virtual std::optional<Json> account_info() = 0;
    // A record with "path", "connected", "trade_allowed", ...; none when not attached.
    virtual std::optional<Json> terminal_info() = 0;
    // Every open position, in the terminal's order, or only the one with `ticket` (empty when
    // none matches); none on failure. Records have "ticket", "time", "type", "magic",
    // "volume", "price_open", "sl", "tp", "profit", "symbol", "comment", and "swap" and
    // "commission" where the terminal has them.
    virtual std::optional<std::vector<Json>> positions_get() = 0;
    virtual std::optional<std::vector<Json>> positions_get(std::int64_t ticket) = 0;
    // A record with "name", "visible", "filling_mode", ...; none for an unknown symbol.
    virtual std::optional<Json> symbol_info(const std::string& symbol) = 0;
    // Shows (`enable` true) or hides a symbol in the terminal's list.
    virtual bool symbol_select(const std::string& symbol, bool enable) = 0;
    // A record with "time", "bid", "ask", ...; none for an unknown symbol.
    virtual std::optional<Json> symbol_info_tick(const std::string& symbol) = 0;
    // Every symbol's record, in the terminal's order; none on failure.
    virtual std::optional<std::vector<Json>> symbols_get() = 0;
    // Sends a trade request (an object of request field names to values); none when the
    // request could not be sent at all.
    virtual std::optional<OrderResult> order_send(const Json& request) = 0;
};

// The process-wide terminal interface. The first call creates a TerminalSelector (the
// simulated terminal, or the real one for a path that names the terminal's program). Thread-safe; the returned pointer stays
// valid while the caller holds it, even when it is replaced meanwhile.
std::shared_ptr<TerminalApi> terminal_api();

// Replaces the process-wide terminal interface (tests swap in their own); returns the
// previous one. A null `api` restores the default on the next terminal_api().
std::shared_ptr<TerminalApi> set_terminal_api(std::shared_ptr<TerminalApi> api);

}  // namespace kestrune
