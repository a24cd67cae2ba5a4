/*
 * Wraps a terminal client API behind free functions that first pass through an availability guard:
 * a one-time load reads an environment setting and records in shared state whether the API may be
 * used, and each guarded call throws when it may not. Terminal records are read loosely through
 * the detail helpers with zero or empty defaults. Orders are built as JSON requests, and opening
 * and closing send them through one loop that retries across filling modes. The availability
 * record and the critical-record writer share one mutex, which is never held while the terminal is
 * called or a critical record is written.
 */
#include "mt5/mt5_adapter.h"

#include "core/critical_log.h"
#include "core/log_safe.h"
#include "core/platform.h"
#include "mt5/json_values.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <mutex>
#include <stdexcept>

namespace kestrune {

// ---- PositionSnapshot ----------------------------------------------------------------------

void PositionSnapshot::insert_or_assign(std::int64_t ticket, PositionInfo info) {
    // A repeated ticket replaces the stored info in its first slot, so items keep first-seen order
    // and each ticket appears once.
    if (auto it = index_.find(ticket); it != index_.end()) {
        items_[it->second].second = std::move(info);
        return;
    }
    // items_.size() before the push is the index the new pair will occupy.
    index_.emplace(ticket, items_.size());
    items_.emplace_back(ticket, std::move(info));
}

const PositionInfo* PositionSnapshot::find(std::int64_t ticket) const {
    auto it = index_.find(ticket);
    // nullptr for an unknown ticket; at() turns the same miss into std::out_of_range.
    return it == index_.end() ? nullptr : &items_[it->second].second;
}

const PositionInfo& PositionSnapshot::at(std::int64_t ticket) const {
    if (const PositionInfo* p = find(ticket)) return *p;
    throw std::out_of_range("no position with ticket " + std::to_string(ticket));
}

namespace mt5_adapter {
namespace {

using kestrune::detail::is_empty;
using kestrune::detail::member;
using kestrune::detail::to_double;
using kestrune::detail::to_int;

// ---- Availability and critical records ----------------------------------------------------

struct Availability {
    // Set once a load has run, whether or not it succeeded.
    bool loaded = false;
    // True until a load says otherwise; connect also resets it to true when the previous failure
    // came from a path.
    bool available = true;
    std::string error;  // "{kind}: {message}" of the failed load
    // The load failed when `connect` chose the real terminal's package for its path: the next
    // `connect` chooses again.
    bool by_path = false;
};

// Guards g_availability and g_critical_writer; as a plain std::mutex it must not be held while
// calling critical() or any other function that locks it.
std::mutex g_mutex;
Availability g_availability;
// Empty by default; when set, critical() hands records to it instead of critical_log.
detail::CriticalWriter g_critical_writer;

// The kind of a failure as it is named in last-error pairs and critical records.
std::string kind_name(const std::exception& e) {
    // The first match wins, so any listed type derived from another listed type has to be tested
    // before it.
    if (dynamic_cast<const TerminalUnavailableError*>(&e)) return "TerminalUnavailableError";
    if (dynamic_cast<const TimeoutError*>(&e)) return "TimeoutError";
    if (dynamic_cast<const ConnectionError*>(&e)) return "ConnectionError";
    if (dynamic_cast<const OSError*>(&e)) return "OSError";
    if (dynamic_cast<const ValueError*>(&e)) return "ValueError";
    if (dynamic_cast<const EndOfStream*>(&e)) return "EndOfStream";
    if (dynamic_cast<const RuntimeError*>(&e)) return "RuntimeError";
    if (dynamic_cast<const Error*>(&e)) return "Error";
    // std::bad_alloc is the only standard type named here; other standard exceptions fall through
    // to "Exception".
    if (dynamic_cast<const std::bad_alloc*>(&e)) return "MemoryError";
    return "Exception";
}

// A critical record never disturbs the operation that writes it.
void critical(const std::string& event, const std::exception* exc, const Json& fields) {
    try {
        detail::CriticalWriter writer;
        {
            std::lock_guard lock(g_mutex);
            // Copied under the lock and called outside it, so a writer that takes g_mutex itself,
            // or replaces itself through set_critical_writer, cannot deadlock.
            writer = g_critical_writer;
        }
        // Without a custom writer, records that carry an exception take critical_log's exception
        // form.
        if (writer)
            writer(event, exc, fields);
        else if (exc)
            critical_log::exception(event, *exc, fields);
        else
            critical_log::write(event, fields);
    } catch (...) {
    }
}

void ensure_loaded() {
    static std::once_flag once;
    // call_once runs the body once per process; if _load_api throws, the flag stays unset and the
    // next caller tries again.
    std::call_once(once, [] {
        bool loaded;
        {
            std::lock_guard lock(g_mutex);
            // _load_api has external linkage and may already have run outside this path; the
            // stored loaded flag then skips a second load.
            loaded = g_availability.loaded;
        }
        if (!loaded) _load_api();
    });
}

// _ensure_mt5: the availability guard.
std::shared_ptr<TerminalApi> _ensure_mt5() {
    ensure_loaded();
    {
        std::lock_guard lock(g_mutex);
        // Read under the lock, while terminal_api() below is called without it.
        if (!g_availability.available) throw RuntimeError(MT5_UNAVAILABLE_MESSAGE);
    }
    return terminal_api();
}

Json optional_text(const std::optional<std::string>& value) {
    return value ? Json(*value) : Json();
}

std::string error_text() {
    // Never throws for standard exceptions: get_last_error_safe folds them into the pair it
    // returns.
    return last_error_text(get_last_error_safe());
}

void shutdown_quietly(TerminalApi& api) {
    // Shutdown failures are swallowed so that closing a session before initialize or on an error
    // path never masks the outcome the caller reports.
    try {
        api.shutdown();
    } catch (...) {
    }
}

bool is_buy_type(const Json& type) {
    // Only a JSON number equal to POSITION_TYPE_BUY counts; numeric text, null or a missing type
    // gives false, which the snapshots report as SELL.
    return type.is_number() && type.get<double>() == static_cast<double>(POSITION_TYPE_BUY);
}

// Text fields: the text itself, "" for an empty value, the log form of anything else.
std::string text_or_empty(const Json& value) {
    // Example: null, false, 0 and "" all give "", so a symbol reported as 0 becomes empty rather
    // than "0"; 5 gives its log form.
    return is_empty(value) ? std::string() : kestrune::detail::to_text(value);
}

std::string number_text(std::optional<double> value) {
    // An absent value is written as the log form of JSON null.
    return value ? format_double(*value) : log_text(Json());
}

std::string upper(std::string text) {
    // The cast to unsigned char keeps bytes above 0x7F from reaching std::toupper as negative
    // values; case follows the current C locale, unlike ascii_upper.
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    return text;
}

// Civil date from days since 1970-01-01 (proleptic Gregorian).
void civil_from_days(std::int64_t z, std::int64_t& y, unsigned& m, unsigned& d) {
    // Shifts the day count so day 0 is 0000-03-01: years that start in March put the leap day
    // last, and 400-year eras of 146097 days repeat exactly.
    z += 719468;
    // Subtracting 146096 first makes the division round down for negative day counts.
    const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const auto doe = static_cast<unsigned>(z - era * 146097);
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    y = static_cast<std::int64_t>(yoe) + era * 400;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    d = doy - (153 * mp + 2) / 5 + 1;
    m = mp < 10 ? mp + 3 : mp - 9;
    // Example: z = 0 becomes 719468, era 4, doe 135080, yoe 369, doy 306, mp 10, d 1, m 1, and y
    // 1969 + 1 = 1970, so 1970-01-01.
    if (m <= 2) ++y;
}

// ---- The attempt loop ------------------------------------------------------------------------

struct AttemptRow {
    // Retcodes that end the loop with a result.
    std::vector<std::int64_t> success;
    std::string refusal;      // "order_send", "close", "partial close"
    // Thrown only when `modes` is empty, since every other path sets last_failure.
    std::string last_resort;  // "... failed: unknown error"
};

// Opening accepts a placed order; the closing rows accept a partial fill instead.
const AttemptRow OPEN_ROW{
    {TRADE_RETCODE_DONE, TRADE_RETCODE_PLACED}, "order_send", "order_send failed: unknown error"};
const AttemptRow CLOSE_ROW{
    {TRADE_RETCODE_DONE, TRADE_RETCODE_DONE_PARTIAL}, "close", "close failed: unknown error"};
const AttemptRow PARTIAL_ROW{{TRADE_RETCODE_DONE, TRADE_RETCODE_DONE_PARTIAL},
                             "partial close",
                             "partial close failed: unknown error"};

// Sends `request` once per filling mode until one succeeds; a refusal that is not about the
// filling mode ends the loop at once. `attempt_line` gives the INFO line of each answer.
template <typename AttemptLine>
OrderResult _attempt_loop(TerminalApi& api, Json& request, const std::vector<int>& modes,
                          const AttemptRow& row, const Logger& logger, AttemptLine attempt_line) {
    std::optional<std::string> last_failure;
    for (int mode : modes) {
        // Written into the caller's request, so after the loop it holds the last mode tried.
        request["type_filling"] = mode;
        std::optional<OrderResult> result = api.order_send(request);
        // No answer at all is recorded and the next mode is tried; it is not treated as a refusal.
        if (!result) {
            last_failure = "order_send failed: " + error_text();
            continue;
        }
        if (logger) log_info(logger, attempt_line(*result, mode));
        if (std::find(row.success.begin(), row.success.end(), result->retcode) != row.success.end())
            return *result;
        std::string refusal = row.refusal + " retcode=" + std::to_string(result->retcode) +
                              " comment=" + result->comment;
        // Case-insensitive check: a comment such as "Unsupported filling mode" moves on to the
        // next mode, while "No money" throws at once with its retcode.
        if (upper(result->comment).find("FILLING") == std::string::npos)
            throw RuntimeError(refusal);
        last_failure = std::move(refusal);
    }
    // Example: when every mode is refused for its filling mode, the last refusal text is thrown;
    // when the last mode got no answer, its order_send error is thrown instead.
    throw RuntimeError(last_failure.value_or(row.last_resort));
}

// What closing and partly closing share: the position's first record, the closing request.
struct CloseTarget {
    std::string symbol;
    double volume = 0.0;
    bool position_is_buy = true;
    std::int64_t magic = 0;
};

// Only the first record for the ticket is used; a missing volume or magic reads as 0.
std::optional<CloseTarget> find_open_position(TerminalApi& api, std::int64_t ticket) {
    auto positions = api.positions_get(ticket);
    if (!positions || positions->empty()) return std::nullopt;
    const Json& p = positions->front();
    CloseTarget t;
    t.symbol = text_or_empty(member(p, "symbol"));
    t.volume = to_double(member(p, "volume")).value_or(0.0);
    t.position_is_buy = is_buy_type(member(p, "type"));
    t.magic = to_int(member(p, "magic")).value_or(0);
    return t;
}

Json closing_request(TerminalApi& api, std::int64_t ticket, const CloseTarget& t, double volume,
                     const char* comment) {
    // The price comes from the current tick, so a symbol without one fails the close before any
    // order is sent.
    auto tick = api.symbol_info_tick(t.symbol);
    if (!tick) throw RuntimeError("symbol_info_tick failed: " + error_text());
    // A buy position closes by selling at bid, a sell by buying at ask; a tick without that price
    // sends 0.0.
    double price = to_double(member(*tick, t.position_is_buy ? "bid" : "ask")).value_or(0.0);
    // No type_filling here: _attempt_loop sets it for each attempt.
    return Json{
        {"action", TRADE_ACTION_DEAL},
        {"position", ticket},
        {"symbol", t.symbol},
        {"volume", volume},
        {"type", t.position_is_buy ? ORDER_TYPE_SELL : ORDER_TYPE_BUY},
        {"price", price},
        {"deviation", 50},
        {"magic", t.magic},
        {"comment", comment},
        {"type_time", ORDER_TIME_GTC},
    };
}

}  // namespace

// ---- Loading -------------------------------------------------------------------------------

void _load_api() {
    // Empty or "sim" leaves the API available; "unavailable" switches it off, and any other value
    // is reported as unknown and also switches it off.
    std::string setting = platform::getenv_str(TERMINAL_API_ENV);
    Availability next;
    next.loaded = true;
    std::optional<TerminalUnavailableError> failure;
    if (!setting.empty() && setting != "sim") {
        failure.emplace(setting == "unavailable"
                            ? "the terminal client API is switched off (" +
                                  std::string(TERMINAL_API_ENV) + "=unavailable)"
                            : "unknown terminal client API '" + setting + "' (" +
                                  std::string(TERMINAL_API_ENV) + ")");
        next.available = false;
        // Stored as "{kind}: {message}", the form that load_error_text and get_last_error_safe
        // return.
        next.error = kind_name(*failure) + ": " + failure->what();
    }
    {
        std::lock_guard lock(g_mutex);
        // The whole record is replaced in one assignment under the lock, so readers see it either
        // before or after the load, never half set.
        g_availability = next;
    }
    // Written after the lock is released, because critical() takes g_mutex itself.
    if (failure) critical("mt5_import_failed", &*failure, Json::object());
}

bool is_available() {
    ensure_loaded();
    std::lock_guard lock(g_mutex);
    return g_availability.available;
}

std::string load_error_text() {
    ensure_loaded();
    std::lock_guard lock(g_mutex);
    return g_availability.error;
}

// ---- Snapshots -----------------------------------------------------------------------------

PositionSnapshot positions_snapshot() {
    auto api = _ensure_mt5();
    auto positions = api->positions_get();
    if (!positions) throw RuntimeError("positions_get failed: " + error_text());
    PositionSnapshot snapshot;
    for (const Json& p : *positions) {
        PositionInfo info;
        // A missing ticket reads as 0, so several positions without tickets collapse into one
        // entry keyed 0, with the last one winning.
        info.ticket = to_int(member(p, "ticket")).value_or(0);
        info.symbol = text_or_empty(member(p, "symbol"));
        info.volume = to_double(member(p, "volume")).value_or(0.0);
        info.type = is_buy_type(member(p, "type")) ? "BUY" : "SELL";
        info.price_open = to_double(member(p, "price_open")).value_or(0.0);
        info.sl = to_double(member(p, "sl")).value_or(0.0);
        info.tp = to_double(member(p, "tp")).value_or(0.0);
        info.magic = to_int(member(p, "magic")).value_or(0);
        info.comment = text_or_empty(member(p, "comment"));
        info.time = to_int(member(p, "time")).value_or(0);
        // The key is copied before `info` is moved into the call.
        std::int64_t ticket = info.ticket;
        snapshot.insert_or_assign(ticket, std::move(info));
    }
    return snapshot;
}

Json positions_metrics_list() {
    auto api = _ensure_mt5();
    auto positions = api->positions_get();
    if (!positions) throw RuntimeError("positions_get failed: " + error_text());
    // Missing or non-numeric volume, price and profit read as 0.
    auto number = [](const Json& v) { return to_double(v).value_or(0.0); };
    auto number_or_null = [](const Json& v) {
        auto d = to_double(v);
        // sl and tp that are 0, missing or non-numeric become null rather than 0.
        return d && *d != 0.0 ? Json(*d) : Json();
    };
    Json list = Json::array();
    for (const Json& p : *positions) {
        auto ticket = to_int(member(p, "ticket")).value_or(0);
        auto open_time = _ts_to_iso(member(p, "time"));
        Json entry = {
            {"ticket", ticket},
            {"symbol", text_or_empty(member(p, "symbol"))},
            {"side", is_buy_type(member(p, "type")) ? "BUY" : "SELL"},
            {"volume", number(member(p, "volume"))},
            {"open_time", open_time ? Json(*open_time) : Json()},
            {"open_price", number(member(p, "price_open"))},
            {"sl", number_or_null(member(p, "sl"))},
            {"tp", number_or_null(member(p, "tp"))},
            {"profit", number(member(p, "profit"))},
        };
        // swap and commission appear only when the record has them; present but non-numeric gives
        // 0.
        if (p.contains("swap")) entry["swap"] = number(p["swap"]);
        if (p.contains("commission")) entry["commission"] = number(p["commission"]);
        list.push_back(std::move(entry));
    }
    return list;
}

std::optional<std::string> _ts_to_iso(const Json& ts) {
    if (ts.is_null()) return std::nullopt;
    std::optional<double> value = to_double(ts);
    // Zero, negative, infinite or non-numeric times give nothing; numeric text is accepted through
    // to_double.
    if (!value || !std::isfinite(*value) || *value <= 0.0) return std::nullopt;
    // The last instant of the year 9999, the last that the form can write.
    constexpr double LAST_SECOND = 253402300799.0;
    double whole = std::floor(*value);
    if (whole > LAST_SECOND) return std::nullopt;
    // nearbyint rounds half to even in the default rounding mode.
    auto micros = static_cast<std::int64_t>(std::nearbyint((*value - whole) * 1e6));
    auto seconds = static_cast<std::int64_t>(whole);
    // Rounding can reach a full second: 59.9999996 gives micros 1000000, which carries into
    // seconds.
    if (micros >= 1000000) {
        seconds += 1;
        micros -= 1000000;
    }
    // The carry can pass the last writable second, so the bound is checked again.
    if (seconds > static_cast<std::int64_t>(LAST_SECOND)) return std::nullopt;
    // seconds is positive here, so / and % split it into whole days and a time of day without
    // correction.
    std::int64_t days = seconds / 86400;
    std::int64_t rest = seconds % 86400;
    std::int64_t year;
    unsigned month, day;
    civil_from_days(days, year, month, day);
    char buf[48];
    int n =
        std::snprintf(buf, sizeof buf, "%04lld-%02u-%02uT%02lld:%02lld:%02lld",
                      static_cast<long long>(year), month, day, static_cast<long long>(rest / 3600),
                      static_cast<long long>(rest / 60 % 60), static_cast<long long>(rest % 60));
    std::string out(buf, static_cast<std::size_t>(n));
    // Whole seconds omit the fraction: 86400 gives 1970-01-02T00:00:00Z.
    if (micros != 0) {
        std::snprintf(buf, sizeof buf, ".%06lld", static_cast<long long>(micros));
        out += buf;
    }
    out += 'Z';
    return out;
}

// ---- Session -------------------------------------------------------------------------------

LastError get_last_error_safe() {
    ensure_loaded();
    {
        std::lock_guard lock(g_mutex);
        // While the API is unavailable the terminal is not asked; the stored load error is
        // returned.
        if (!g_availability.available) return LastError{"import_failed", g_availability.error};
    }
    try {
        // Exceptions become a "last_error_failed" pair, so callers building error text never throw
        // from here.
        return terminal_api()->last_error();
    } catch (const std::exception& e) {
        return LastError{"last_error_failed", kind_name(e) + ": " + e.what()};
    } catch (...) {
        return LastError{"last_error_failed", "Exception: unknown failure"};
    }
}

bool connect(const Logger& logger, const std::optional<std::string>& terminal_path,
             const std::optional<std::string>& expected_login) {
    ensure_loaded();
    {
        std::lock_guard lock(g_mutex);
        // A failure caused by a path is cleared so this call tries again; a failure from _load_api
        // stays, and the guard below throws.
        if (g_availability.by_path) g_availability = Availability{true, true, {}, false};
    }
    auto api = _ensure_mt5();
    // Any previous session is closed before initialize; a failure to close it is ignored.
    shutdown_quietly(*api);

    // An empty path counts as none.
    const bool with_path = terminal_path && !terminal_path->empty();
    bool ok = false;
    try {
        ok = api->initialize(with_path ? terminal_path : std::nullopt);
    } catch (const TerminalUnavailableError& e) {
        // The path chose the terminal's package and it could not be loaded: the API is
        // unavailable, as when it fails to load at start.
        {
            std::lock_guard lock(g_mutex);
            // by_path = true marks this failure as one the next connect clears; until then each
            // guarded call throws.
            g_availability = Availability{true, false, kind_name(e) + ": " + e.what(), true};
        }
        critical("mt5_import_failed", &e,
                 Json{{"terminal_path", optional_text(terminal_path)},
                      {"expected_login", optional_text(expected_login)}});
        // The caller sees the same message as for an API that was unavailable from the start.
        throw RuntimeError(MT5_UNAVAILABLE_MESSAGE);
    } catch (const std::exception& e) {
        critical("mt5_initialize_exception", &e,
                 Json{{"terminal_path", optional_text(terminal_path)},
                      {"expected_login", optional_text(expected_login)}});
        throw;
    }
    // A refused initialize is logged and recorded but returns false rather than throwing; the
    // session is not shut down here.
    if (!ok) {
        std::string error = error_text();
        if (logger) log_error(logger, "MT5 initialize FAILED: " + log_safe(error));
        critical("mt5_initialize_failed", nullptr,
                 Json{{"terminal_path", optional_text(terminal_path)},
                      {"expected_login", optional_text(expected_login)},
                      {"last_error", error}});
        return false;
    }
    if (logger)
        log_info(logger,
                 "MT5 initialize OK" +
                     (with_path ? " | terminal=" + log_safe(*terminal_path) : std::string()));

    // The login is checked only when a non-empty expected login is given; each failed check shuts
    // the session down before throwing.
    if (expected_login && !expected_login->empty()) {
        // The account is read before the login is parsed: a terminal without an account
        // says so even when the expected login is malformed.
        auto account = api->account_info();
        if (!account) {
            shutdown_quietly(*api);
            throw RuntimeError("account_info failed after initialize: " + error_text());
        }
        std::string wanted = kestrune::detail::trim(*expected_login);
        // Example: " +000123 " trims and parses to 123, so messages show "123".
        std::optional<std::int64_t> expected = kestrune::detail::parse_int(wanted);
        std::string expected_text;
        if (expected) {
            expected_text = std::to_string(*expected);
        } else {
            // Digits beyond the 64-bit range are still a number, just one no account has.
            std::string digits = wanted;
            bool negative = false;
            if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
                negative = digits[0] == '-';
                digits.erase(0, 1);
            }
            bool numeric = !digits.empty() &&
                           std::all_of(digits.begin(), digits.end(),
                                       [](unsigned char c) { return c >= '0' && c <= '9'; });
            if (!numeric) {
                shutdown_quietly(*api);
                throw RuntimeError("Expected login must be numeric");
            }
            // Strips leading zeros but keeps at least one digit: "000" becomes "0", since npos is
            // capped at size - 1.
            digits.erase(0, std::min(digits.find_first_not_of('0'), digits.size() - 1));
            // Example: "0099999999999999999999" is too big for int64 and is shown as
            // "99999999999999999999"; expected stays empty, so the check below always fails.
            expected_text = (negative ? "-" : "") + digits;
        }
        const Json& login = member(*account, "login");
        // Only a JSON integer login can match; the text "123" or the float 123.0 gives nothing and
        // fails.
        std::optional<std::int64_t> actual =
            login.is_number_integer() || login.is_number_unsigned() ? to_int(login) : std::nullopt;
        if (!expected || actual != expected) {
            shutdown_quietly(*api);
            throw RuntimeError("Connected MT5 login " + log_text(login) +
                               " does not match expected " + expected_text);
        }
    }
    return true;
}

void shutdown() {
    // Unlike shutdown_quietly, errors from the terminal's shutdown reach the caller.
    if (!is_available()) return;
    terminal_api()->shutdown();
}

Json account_info() {
    auto api = _ensure_mt5();
    auto account = api->account_info();
    if (!account) throw RuntimeError("account_info failed: " + error_text());
    return *account;
}

Json terminal_info() {
    auto api = _ensure_mt5();
    auto terminal = api->terminal_info();
    // A missing terminal record gives an empty object, not an error.
    return terminal ? *terminal : Json::object();
}

bool terminal_trade_allowed() {
    auto api = _ensure_mt5();
    auto terminal = api->terminal_info();
    if (!terminal) return true;
    // The first field present decides and the rest are ignored; tradeapi_disabled counts inverted.
    // Example: {"trade_allowed": 0, "tradeapi_disabled": false} gives false from trade_allowed
    // alone.
    for (const char* field : {"trade_allowed", "trade_allowed_by_terminal", "tradeapi_disabled"}) {
        if (!terminal->contains(field)) continue;
        bool truth = !is_empty((*terminal)[field]);
        return std::string_view(field) == "tradeapi_disabled" ? !truth : truth;
    }
    // No terminal record, or none of the three fields, allows trading.
    return true;
}

// ---- Symbols and orders --------------------------------------------------------------------

std::string _symbol_fix(const std::string& symbol, const std::string& prefix,
                        const std::string& suffix) {
    // Plain concatenation with no check: prefix "a" and suffix ".m" make "aEURUSD.m" from
    // "EURUSD".
    return prefix + symbol + suffix;
}

void ensure_symbol(const std::string& symbol, const Logger& logger) {
    auto api = _ensure_mt5();
    auto info = api->symbol_info(symbol);
    if (!info) throw RuntimeError("symbol not found: " + symbol);
    // A missing, false or 0 visible flag triggers symbol_select; its result is only logged, never
    // checked.
    if (is_empty(member(*info, "visible"))) {
        bool ok = api->symbol_select(symbol, true);
        if (logger) log_info(logger, "symbol_select(" + log_safe(symbol) + ")=" + log_text(ok));
    }
}

std::vector<std::string> list_symbol_names() {
    auto api = _ensure_mt5();
    auto symbols = api->symbols_get();
    std::vector<std::string> names;
    // A missing list gives no names rather than an error; a missing name is kept as "".
    if (!symbols) return names;
    names.reserve(symbols->size());
    for (const Json& s : *symbols) names.push_back(text_or_empty(member(s, "name")));
    return names;
}

std::vector<std::string> find_symbol_variants(const std::optional<std::string>& base_symbol) {
    std::string base = upper(kestrune::detail::trim(base_symbol.value_or("")));
    if (base.empty()) return {};
    std::vector<std::string> found;
    // Substring match on upper-cased names: base "eurusd" finds "EURUSD" and "EURUSD.m", each
    // returned in its own case.
    for (auto& name : list_symbol_names())
        if (upper(name).find(base) != std::string::npos) found.push_back(std::move(name));
    return found;
}

std::vector<int> _best_filling_modes(const std::string& symbol) {
    auto api = _ensure_mt5();
    std::vector<int> modes;
    if (auto info = api->symbol_info(symbol); info && info->contains("filling_mode")) {
        auto mode = to_int((*info)["filling_mode"]);
        // The symbol's own mode goes first only when it is an integer in 0..2.
        if (mode && *mode >= 0 && *mode <= 2) modes.push_back(static_cast<int>(*mode));
    }
    // The three fixed modes follow, each added once, so the list always holds all three and never
    // repeats one.
    for (int mode : {ORDER_FILLING_RETURN, ORDER_FILLING_IOC, ORDER_FILLING_FOK})
        if (std::find(modes.begin(), modes.end(), mode) == modes.end()) modes.push_back(mode);
    return modes;
}

std::int64_t open_market(const std::string& symbol, const std::string& side, double volume,
                         std::optional<double> sl, std::optional<double> tp, std::int64_t magic,
                         const std::string& prefix, const std::string& suffix,
                         const Logger& logger) {
    auto api = _ensure_mt5();
    const std::string sym = _symbol_fix(symbol, prefix, suffix);
    // Throws when the symbol is unknown; a symbol that is not visible is selected first.
    ensure_symbol(sym, logger);
    auto tick = api->symbol_info_tick(sym);
    if (!tick) throw RuntimeError("symbol_info_tick failed: " + error_text());
    // Only the exact text "BUY" buys; any other side, "buy" included, sends a sell.
    const bool buy = side == "BUY";
    // Buy at ask, sell at bid; a tick without that price sends 0.0, and an absent sl or tp is sent
    // as 0.0.
    Json request = {
        {"action", TRADE_ACTION_DEAL},
        {"symbol", sym},
        {"volume", volume},
        {"type", buy ? ORDER_TYPE_BUY : ORDER_TYPE_SELL},
        {"price", to_double(member(*tick, buy ? "ask" : "bid")).value_or(0.0)},
        {"sl", sl.value_or(0.0)},
        {"tp", tp.value_or(0.0)},
        {"deviation", 50},
        {"magic", magic},
        {"comment", "KESTRUNE_SLAVE"},
        {"type_time", ORDER_TIME_GTC},
    };
    OrderResult result = _attempt_loop(
        *api, request, _best_filling_modes(sym), OPEN_ROW, logger,
        [&](const OrderResult& r, int filling) {
            return "OPEN " + log_safe(side) + " " + log_safe(sym) +
                   " vol=" + format_double(volume) + " retcode=" + std::to_string(r.retcode) +
                   " order=" + std::to_string(r.order) + " deal=" + std::to_string(r.deal) +
                   " filling=" + std::to_string(filling);
        });
    // The order ticket, or the deal ticket when the result reports no order.
    return result.order != 0 ? result.order : result.deal;
}

void modify_sltp(std::int64_t position_ticket, std::optional<double> sl, std::optional<double> tp,
                 const Logger& logger) {
    auto api = _ensure_mt5();
    Json request = {
        {"action", TRADE_ACTION_SLTP}, {"position", position_ticket},  {"sl", sl.value_or(0.0)},
        {"tp", tp.value_or(0.0)},      {"comment", "KESTRUNE_MODIFY"},
    };
    // One send with no filling-mode loop; an absent sl or tp is sent as 0.0.
    auto result = api->order_send(request);
    if (!result) throw RuntimeError("order_send failed: " + error_text());
    if (logger)
        log_info(logger, "MODIFY pos=" + std::to_string(position_ticket) +
                             " sl=" + number_text(sl) + " tp=" + number_text(tp) +
                             " retcode=" + std::to_string(result->retcode));
    // A refusal throws here even though the line above has already logged its retcode.
    if (result->retcode != TRADE_RETCODE_DONE && result->retcode != TRADE_RETCODE_DONE_PARTIAL)
        throw RuntimeError("modify retcode=" + std::to_string(result->retcode) +
                           " comment=" + result->comment);
}

void close_position(std::int64_t position_ticket, const Logger& logger) {
    auto api = _ensure_mt5();
    auto target = find_open_position(*api, position_ticket);
    // A position that is not open only draws a warning; the call returns without error.
    if (!target) {
        if (logger)
            log_warning(logger, "close_position: position not found ticket=" +
                                    std::to_string(position_ticket));
        return;
    }
    Json request =
        closing_request(*api, position_ticket, *target, target->volume, "KESTRUNE_CLOSE");
    _attempt_loop(*api, request, _best_filling_modes(target->symbol), CLOSE_ROW, logger,
                  [&](const OrderResult& r, int filling) {
                      return "CLOSE pos=" + std::to_string(position_ticket) +
                             " vol=" + format_double(target->volume) +
                             " retcode=" + std::to_string(r.retcode) +
                             " filling=" + std::to_string(filling);
                  });
}

void partial_close(std::int64_t position_ticket, double volume_to_close, const Logger& logger) {
    auto api = _ensure_mt5();
    // min() with a NaN would close the whole position: no volume is no order.
    if (std::isnan(volume_to_close))
        throw RuntimeError("partial close failed: volume_to_close must be a number");
    auto target = find_open_position(*api, position_ticket);
    if (!target) {
        if (logger)
            log_warning(logger, "partial_close: position not found ticket=" +
                                    std::to_string(position_ticket));
        return;
    }
    // Example: with 1.0 open, a request for 2.5 gives 1.0 and closes everything, while a request
    // for 0.3 gives 0.3.
    const double vol = std::min(target->volume, volume_to_close);
    // A zero or negative volume, or an open volume of 0, sends nothing and returns quietly.
    if (!(vol > 0.0)) return;
    Json request = closing_request(*api, position_ticket, *target, vol, "KESTRUNE_PARTIAL");
    _attempt_loop(*api, request, _best_filling_modes(target->symbol), PARTIAL_ROW, logger,
                  [&](const OrderResult& r, int filling) {
                      return "PARTIAL_CLOSE pos=" + std::to_string(position_ticket) +
                             " vol=" + format_double(vol) +
                             " retcode=" + std::to_string(r.retcode) +
                             " filling=" + std::to_string(filling);
                  });
}

namespace detail {
void set_critical_writer(CriticalWriter writer) {
    std::lock_guard lock(g_mutex);
    // An empty writer restores the critical_log path, since critical() tests the writer before
    // calling it.
    g_critical_writer = std::move(writer);
}
}  // namespace detail

}  // namespace mt5_adapter
}  // namespace kestrune
