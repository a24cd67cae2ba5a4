/*
 * Simulates the trading terminal on a JSON state: either a built-in demo state held only in
 * memory, or a file named by initialize or the environment, read again on each query. Each public
 * operation takes the mutex, and the queries first go through _refresh. That step re-parses the
 * file only when its text changed, and it drops the state when the file is unreadable or of the
 * wrong shape. The "faults" object in the state forces chosen calls to fail. order_send runs the
 * trade on a copy-guarded state through _execute, which hands deals to _open or _close, and then
 * writes the file back.
 */
#include "mt5/sim_terminal.h"

#include "core/files.h"
#include "core/platform.h"
#include "core/utils.h"
#include "mt5/json_values.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cmath>
#include <fstream>
#include <iterator>
#include <sstream>
#include <system_error>
#include <thread>

namespace kestrune {
namespace {

using detail::member;
using detail::to_double;
using detail::to_int;

// Whole seconds since the Unix epoch, used as the time of ticks and new positions.
std::int64_t now_seconds() {
    return std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

bool ends_with_json(const std::string& path) {
    // Anything shorter than ".json" cannot end with it; the comparison ignores case, so
    // "STATE.JSON" passes.
    if (path.size() < 5) return false;
    std::string tail = path.substr(path.size() - 5);
    std::transform(tail.begin(), tail.end(), tail.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return tail == ".json";
}

// Volumes are lot counts with at most a few decimals; rounding keeps 0.3 - 0.1 at 0.2. A
// volume too large for the scaling stays as it is (scaling it would make it infinite).
double round_volume(double v) {
    if (!std::isfinite(v) || std::fabs(v) >= 1e15) return v;
    // Example: 0.30000000000000004 times 1e8 rounds to 30000000, giving 0.3; at most eight
    // decimals survive.
    return std::round(v * 1e8) / 1e8;
}

// A symbol's volume limits: its members when they are numbers, else the defaults.
struct VolumeLimits {
    double min = SIM_DEFAULT_VOLUME_MIN;
    double max = SIM_DEFAULT_VOLUME_MAX;
    double step = SIM_DEFAULT_VOLUME_STEP;
};

// Members that to_double cannot read keep the default, so a symbol may override only some of the
// three.
VolumeLimits volume_limits(const Json& symbol) {
    VolumeLimits l;
    if (auto v = to_double(member(symbol, "volume_min"))) l.min = *v;
    if (auto v = to_double(member(symbol, "volume_max"))) l.max = *v;
    if (auto v = to_double(member(symbol, "volume_step"))) l.step = *v;
    return l;
}

// Why the rounded volume `v` cannot be traded on a symbol with `limits`; empty when it can.
std::string volume_problem(double v, const VolumeLimits& limits) {
    // Checks run in this order and the first problem found is returned: not finite, not positive,
    // below min, above max, off the step grid.
    if (!std::isfinite(v)) return "Invalid volume: " + format_double(v) + " is no number";
    if (v <= 0.0) return "Invalid volume: " + format_double(v) + " is not positive";
    // The tolerance covers the binary remainder of decimal lot counts (0.3 / 0.1).
    constexpr double eps = 1e-9;
    if (v < limits.min - eps)
        return "Invalid volume: " + format_double(v) + " is below volume_min " +
               format_double(limits.min);
    if (v > limits.max + eps)
        return "Invalid volume: " + format_double(v) + " is above volume_max " +
               format_double(limits.max);
    // Example with step 0.1: 0.3 gives 2.9999999999999996 steps, within 1e-6 of 3, so it passes;
    // 0.15 gives 1.5 steps and is refused.
    const double steps = v / limits.step;
    if (std::fabs(steps - std::round(steps)) > 1e-6)
        return "Invalid volume: " + format_double(v) + " is no multiple of volume_step " +
               format_double(limits.step);
    return {};
}

// Returns a pointer into the state's symbols array, or null when there is no "symbols" member or
// no match. The first record with the name wins when names repeat.
Json* find_symbol(Json& state, const std::string& name) {
    auto it = state.find("symbols");
    if (it == state.end()) return nullptr;
    for (auto& s : *it)
        if (member(s, "name") == name) return &s;
    return nullptr;
}

// Index of the position with `ticket`, or -1.
std::ptrdiff_t find_position(const Json& state, std::int64_t ticket) {
    const Json& positions = member(state, "positions");
    if (!positions.is_array()) return -1;
    for (std::size_t i = 0; i < positions.size(); ++i)
        if (to_int(member(positions[i], "ticket")) == ticket) return static_cast<std::ptrdiff_t>(i);
    return -1;
}

// Only the retcode and comment are set; order, deal, volume and price keep OrderResult's defaults.
OrderResult refused(std::int64_t retcode, std::string comment) {
    OrderResult r;
    r.retcode = retcode;
    r.comment = std::move(comment);
    return r;
}

// Returns the file's text, or an empty string with `problem` set. Callers must test `problem`, not
// the text, because an empty file reads as an empty string with no problem.
std::string read_file(const std::filesystem::path& path, std::string& problem) {
    std::error_code ec;
    if (!std::filesystem::exists(path, ec)) {
        problem = "terminal file not found: " + path.string();
        return {};
    }
    // The type is checked before the open: opening a FIFO waits for a writer, and a device
    // may never end, either of which would hang the caller.
    if (!std::filesystem::is_regular_file(path, ec)) {
        problem = "terminal file is not a regular file: " + path.string();
        return {};
    }
    std::ifstream in(path, std::ios::binary);
#ifdef _WIN32
    // While a writer replaces the file, Windows refuses to open it for a moment: try again for
    // up to a second.
    for (int i = 0; !in && i < 200; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        in.clear();
        in.open(path, std::ios::binary);
    }
#endif
    if (!in) {
        problem = "terminal file cannot be read: " + path.string();
        return {};
    }
    std::ostringstream buf;
    buf << in.rdbuf();
    // A read error shows only after the copy, through badbit, and is reported like a failed open.
    if (in.bad()) {
        problem = "terminal file cannot be read: " + path.string();
        return {};
    }
    return buf.str();
}

// Keeps "equity" at balance plus the open profit, when the file carries both.
void update_equity(Json& state) {
    Json& account = state["account"];
    auto balance = to_double(member(account, "balance"));
    // A file with no "equity" member keeps none; the demo state has one, so it follows the trades.
    // Example: balance 10000 with open profits 25 and -5 gives equity 10020.
    if (!balance || !account.contains("equity")) return;
    double open_profit = 0.0;
    for (const auto& p : member(state, "positions"))
        open_profit += to_double(member(p, "profit")).value_or(0.0);
    account["equity"] = *balance + open_profit;
}

}  // namespace

// The demo has no filling_modes, volume limits or next_ticket. Each symbol therefore accepts only
// its one filling mode and the default volume limits, and the first order adds the ticket counter.
// XAUUSD starts hidden and there are no positions.
Json sim_demo_state() {
    auto symbol = [](const char* name, bool visible, int filling, double bid, double ask) {
        return Json{{"name", name},
                    {"visible", visible},
                    {"filling_mode", filling},
                    {"bid", bid},
                    {"ask", ask}};
    };
    return Json{
        {"account",
         {{"login", 501},
          {"server", "Demo-1"},
          {"name", "Demo"},
          {"currency", "USD"},
          {"leverage", 100},
          {"trade_mode", 0},
          {"company", "Demo Broker"},
          {"balance", 10000.0},
          {"equity", 10000.0},
          {"margin", 0.0},
          {"margin_free", 10000.0},
          {"margin_level", 0.0}}},
        {"terminal",
         {{"path", "/opt/terminal"},
          {"community_account", false},
          {"connected", true},
          {"trade_allowed", true},
          {"dlls_allowed", false}}},
        {"symbols", Json::array({symbol("EURUSD", true, ORDER_FILLING_IOC, 1.1000, 1.1002),
                                 symbol("GBPUSD", true, ORDER_FILLING_IOC, 1.2700, 1.2702),
                                 symbol("USDJPY", true, ORDER_FILLING_RETURN, 150.00, 150.02),
                                 symbol("XAUUSD", false, ORDER_FILLING_FOK, 2000.00, 2000.30)})},
        {"positions", Json::array()},
    };
}

// Returns the first shape problem as text, or an empty string when the state can be used. Only
// "account" is required; every other member is checked just when present, except that symbols need
// a "name" and positions need a "ticket" and a "symbol".
std::string sim_state_problem(const Json& state) {
    if (!state.is_object()) return "the state must be an object";
    const Json& account = member(state, "account");
    if (!account.is_object()) return "\"account\" must be an object";
    if (account.contains("login") && !account["login"].is_number_integer())
        return "\"account\".\"login\" must be an integer";
    if (state.contains("terminal") && !state["terminal"].is_object())
        return "\"terminal\" must be an object";
    if (state.contains("faults") && !state["faults"].is_object())
        return "\"faults\" must be an object";
    if (state.contains("next_ticket") && !state["next_ticket"].is_number_integer())
        return "\"next_ticket\" must be an integer";
    if (state.contains("symbols")) {
        const Json& symbols = state["symbols"];
        if (!symbols.is_array()) return "\"symbols\" must be an array";
        for (std::size_t i = 0; i < symbols.size(); ++i) {
            const Json& s = symbols[i];
            std::string where = "symbols[" + std::to_string(i) + "]";
            if (!s.is_object()) return where + " must be an object";
            if (!member(s, "name").is_string()) return where + ": \"name\" must be text";
            for (const char* key : {"bid", "ask"})
                if (s.contains(key) && !s[key].is_number())
                    return where + ": \"" + key + "\" must be a number";
            if (s.contains("filling_modes") && !s["filling_modes"].is_array())
                return where + ": \"filling_modes\" must be an array";
            for (const char* key : {"volume_min", "volume_max", "volume_step"}) {
                if (!s.contains(key)) continue;
                const Json& v = s[key];
                // Zero, negative and non-finite limits are refused here, so a file's volume_step
                // can never make volume_problem divide by zero.
                if (!v.is_number() || !std::isfinite(v.get<double>()) || v.get<double>() <= 0.0)
                    return where + ": \"" + key + "\" must be a positive number";
            }
            // Reached only after the three limits passed, so the compare is between the file's
            // values or defaults. Example: volume_min 0.5 with volume_max 0.1 is refused.
            if (const VolumeLimits l = volume_limits(s); l.min > l.max)
                return where + ": \"volume_min\" must not exceed \"volume_max\"";
        }
    }
    if (state.contains("positions")) {
        const Json& positions = state["positions"];
        if (!positions.is_array()) return "\"positions\" must be an array";
        for (std::size_t i = 0; i < positions.size(); ++i) {
            const Json& p = positions[i];
            std::string where = "positions[" + std::to_string(i) + "]";
            if (!p.is_object()) return where + " must be an object";
            if (!member(p, "ticket").is_number_integer())
                return where + ": \"ticket\" must be an integer";
            if (!member(p, "symbol").is_string()) return where + ": \"symbol\" must be text";
            for (const char* key : {"volume", "price_open", "sl", "tp", "profit", "swap"})
                if (p.contains(key) && !p[key].is_number())
                    return where + ": \"" + key + "\" must be a number";
            for (const char* key : {"type", "magic", "time"})
                if (p.contains(key) && !p[key].is_number_integer())
                    return where + ": \"" + key + "\" must be an integer";
        }
    }
    return {};
}

// A "filling_modes" array takes precedence even when empty, and then no mode is accepted. Entries
// outside 0 to 2 are dropped, so [1, 5] accepts only 1. Without the array a single valid
// "filling_mode" is the only one; failing both, all three are accepted.
std::vector<int> sim_accepted_filling(const Json& symbol_record) {
    std::vector<int> modes;
    const Json& list = member(symbol_record, "filling_modes");
    if (list.is_array()) {
        for (const auto& m : list)
            if (auto v = to_int(m); v && *v >= 0 && *v <= 2) modes.push_back(static_cast<int>(*v));
        return modes;
    }
    if (auto v = to_int(member(symbol_record, "filling_mode")); v && *v >= 0 && *v <= 2)
        return {static_cast<int>(*v)};
    return {ORDER_FILLING_FOK, ORDER_FILLING_IOC, ORDER_FILLING_RETURN};
}

void sim_write_state(const std::filesystem::path& path, const Json& state) {
    // The same text, indented with a trailing newline, is what _save keeps as last_text_, so the
    // next refresh recognises its own write and skips parsing.
    std::string text = json_dump(state, JsonLayout::indented) + "\n";
    write_file_replacing(path, text, "terminal file");
}

// ---- SimTerminal ------------------------------------------------------------------------

bool SimTerminal::_fail(int code, const std::string& text) {
    // A "faults" member "last_error" that is a two-element array with text second replaces the
    // code and text given. Returning false lets callers write `return _fail(...)`.
    const Json& forced = member(member(state_, "faults"), "last_error");
    if (forced.is_array() && forced.size() == 2 && forced[1].is_string())
        last_error_ = LastError{forced[0], forced[1].get<std::string>()};
    else
        last_error_ = LastError{code, text};
    return false;
}

std::nullopt_t SimTerminal::_none(int code, const std::string& text) {
    _fail(code, text);
    return std::nullopt;
}

// Any value under the fault's name counts as set unless detail::is_empty says it is empty.
bool SimTerminal::_fault(const char* name) const {
    return !detail::is_empty(member(member(state_, "faults"), name));
}

bool SimTerminal::_refresh() {
    // Everything answers "no connection" until initialize succeeds and after shutdown.
    if (!attached_) return _fail(SIM_ERR_NO_CONNECTION, "No connection to the terminal");
    // With no file the in-memory state, such as the demo, is the whole truth and is never re-read.
    if (file_.empty()) return true;
    std::string problem;
    std::string text = read_file(file_, problem);
    if (!problem.empty()) {
        state_ = Json();
        last_text_.clear();
        return _fail(SIM_ERR_STATE, problem);
    }
    // The null test forces a parse after a failure, which cleared both the state and the
    // remembered text.
    if (text == last_text_ && !state_.is_null()) return true;
    Json parsed;
    try {
        parsed = json_parse(text);
    } catch (const std::exception& e) {
        problem = "terminal file is not JSON: " + file_.string() + ": " + e.what();
    }
    if (problem.empty()) {
        if (std::string shape = sim_state_problem(parsed); !shape.empty())
            problem = "terminal file of the wrong shape: " + file_.string() + ": " + shape;
    }
    if (!problem.empty()) {
        // Forget the last good state: answering from it would show positions that the file
        // no longer holds.
        state_ = Json();
        last_text_.clear();
        return _fail(SIM_ERR_STATE, problem);
    }
    // The text is stored only together with a state that parsed and passed the shape check.
    state_ = std::move(parsed);
    last_text_ = std::move(text);
    return true;
}

void SimTerminal::_save() {
    // Without a file the changes live only in memory until shutdown or the next initialize.
    if (file_.empty()) return;
    sim_write_state(file_, state_);
    // sim_write_state may throw; the callers restore the state when it does. last_text_ is set
    // only after a write that succeeded.
    last_text_ = json_dump(state_, JsonLayout::indented) + "\n";
}

bool SimTerminal::initialize(const std::optional<std::string>& path) {
    std::lock_guard lock(mutex_);
    // Everything is reset first, so a failing initialize leaves the terminal detached, even when
    // it was attached before.
    attached_ = false;
    state_ = Json();
    last_text_.clear();
    file_.clear();
    // An explicit non-empty path comes first and must end in ".json"; next comes the environment
    // variable; else the demo state.
    if (path && !path->empty()) {
        if (!ends_with_json(*path))
            return _fail(SIM_ERR_INVALID_PARAMS,
                         "not a simulated terminal file (*.json): " + *path);
        file_ = *path;
    } else if (std::string env = platform::getenv_str(TERMINAL_FILE_ENV); !env.empty()) {
        file_ = env;
    } else {
        state_ = sim_demo_state();
    }
    // Set before the refresh because _refresh refuses on a detached terminal; it is cleared again
    // on failure.
    attached_ = true;
    if (!_refresh()) {
        attached_ = false;
        file_.clear();
        return false;
    }
    const Json& fault = member(member(state_, "faults"), "initialize");
    // The fault "raise" makes initialize throw and "fail" makes it return false. Both leave the
    // terminal detached; any other value is ignored here.
    if (fault == "raise" || fault == "fail") {
        attached_ = false;
        file_.clear();
        if (fault == "raise") throw RuntimeError("initialize failed on purpose (faults)");
        return _fail(SIM_ERR_FAIL, "initialize failed on purpose (faults)");
    }
    // A success clears any error left from earlier calls.
    last_error_ = LastError{};
    return true;
}

// last_error_ is kept, so the reason of the last failure can still be read after shutting down.
void SimTerminal::shutdown() {
    std::lock_guard lock(mutex_);
    attached_ = false;
    file_.clear();
    state_ = Json();
    last_text_.clear();
}

// Answers from the state as it is, without a refresh; the "last_error_raise" fault makes the call
// itself throw.
LastError SimTerminal::last_error() {
    std::lock_guard lock(mutex_);
    if (_fault("last_error_raise")) throw RuntimeError("last_error failed on purpose (faults)");
    return last_error_;
}

std::optional<Json> SimTerminal::account_info() {
    std::lock_guard lock(mutex_);
    if (!_refresh()) return std::nullopt;
    if (_fault("account_info")) return _none(SIM_ERR_FAIL, "account_info failed on purpose");
    last_error_ = LastError{};
    // The account record is returned as a copy; the shape check guarantees that a file state has
    // it.
    return state_["account"];
}

std::optional<Json> SimTerminal::terminal_info() {
    std::lock_guard lock(mutex_);
    if (!_refresh()) return std::nullopt;
    // "terminal" is optional in a file, and a state without it answers like a failed call.
    if (_fault("terminal_info") || !state_.contains("terminal"))
        return _none(SIM_ERR_FAIL, "terminal_info failed");
    last_error_ = LastError{};
    return state_["terminal"];
}

std::optional<std::vector<Json>> SimTerminal::positions_get() {
    std::lock_guard lock(mutex_);
    if (!_refresh()) return std::nullopt;
    if (_fault("positions_get")) return _none(SIM_ERR_FAIL, "positions_get failed on purpose");
    last_error_ = LastError{};
    const Json& positions = member(state_, "positions");
    return std::vector<Json>(positions.begin(), positions.end());
}

// Returns every position with the ticket, so duplicates all come back. No match is a success with
// an empty list, not a failure.
std::optional<std::vector<Json>> SimTerminal::positions_get(std::int64_t ticket) {
    std::lock_guard lock(mutex_);
    if (!_refresh()) return std::nullopt;
    if (_fault("positions_get")) return _none(SIM_ERR_FAIL, "positions_get failed on purpose");
    last_error_ = LastError{};
    std::vector<Json> out;
    for (const auto& p : member(state_, "positions"))
        if (to_int(member(p, "ticket")) == ticket) out.push_back(p);
    return out;
}

// There is no fault for symbol_info; only an unknown name fails.
std::optional<Json> SimTerminal::symbol_info(const std::string& symbol) {
    std::lock_guard lock(mutex_);
    if (!_refresh()) return std::nullopt;
    Json* s = find_symbol(state_, symbol);
    if (!s) return _none(SIM_ERR_NOT_FOUND, "Symbol not found: " + symbol);
    last_error_ = LastError{};
    // A terminal always reports the volume limits; the file may leave them out.
    Json info = *s;
    const VolumeLimits l = volume_limits(*s);
    info["volume_min"] = l.min;
    info["volume_max"] = l.max;
    info["volume_step"] = l.step;
    return info;
}

bool SimTerminal::symbol_select(const std::string& symbol, bool enable) {
    std::lock_guard lock(mutex_);
    if (!_refresh()) return false;
    Json* s = find_symbol(state_, symbol);
    if (!s) return _fail(SIM_ERR_NOT_FOUND, "Symbol not found: " + symbol);
    // A full copy of the state, restored when the file cannot be written, so memory never holds a
    // selection the file lacks.
    Json before = state_;
    (*s)["visible"] = enable;
    try {
        _save();
    } catch (const std::exception& e) {
        state_ = std::move(before);
        return _fail(SIM_ERR_STATE, e.what());
    }
    last_error_ = LastError{};
    return true;
}

std::optional<Json> SimTerminal::symbol_info_tick(const std::string& symbol) {
    std::lock_guard lock(mutex_);
    if (!_refresh()) return std::nullopt;
    if (_fault("symbol_info_tick"))
        return _none(SIM_ERR_FAIL, "symbol_info_tick failed on purpose");
    Json* s = find_symbol(state_, symbol);
    if (!s) return _none(SIM_ERR_NOT_FOUND, "Symbol not found: " + symbol);
    if (!member(*s, "bid").is_number() || !member(*s, "ask").is_number())
        return _none(SIM_ERR_NOT_FOUND, "No prices for " + symbol);
    last_error_ = LastError{};
    // The tick is built on each call: the current time, the symbol's stored prices, and zero for
    // last and volume.
    return Json{{"time", now_seconds()},
                {"bid", (*s)["bid"]},
                {"ask", (*s)["ask"]},
                {"last", 0.0},
                {"volume", 0}};
}

std::optional<std::vector<Json>> SimTerminal::symbols_get() {
    std::lock_guard lock(mutex_);
    if (!_refresh()) return std::nullopt;
    if (_fault("symbols_get")) return _none(SIM_ERR_FAIL, "symbols_get failed on purpose");
    last_error_ = LastError{};
    const Json& symbols = member(state_, "symbols");
    return std::vector<Json>(symbols.begin(), symbols.end());
}

std::optional<OrderResult> SimTerminal::order_send(const Json& request) {
    std::lock_guard lock(mutex_);
    if (!_refresh()) return std::nullopt;
    // An object fault is a trade refusal, not a failed call. last_error is cleared and the result
    // carries the fault's retcode, TRADE_RETCODE_REJECT when it has none, and its comment.
    const Json& fault = member(member(state_, "faults"), "order_send");
    if (fault.is_object()) {
        last_error_ = LastError{};
        return refused(to_int(member(fault, "retcode")).value_or(TRADE_RETCODE_REJECT),
                       detail::to_text(member(fault, "comment")));
    }
    // Any other non-empty fault value makes the call fail with no result.
    if (!detail::is_empty(fault)) return _none(SIM_ERR_FAIL, "order_send failed on purpose");
    last_error_ = LastError{};
    // Execute on the state, and put it back when the file cannot take the result: the
    // terminal then has not done what it could not record.
    Json before = state_;
    OrderResult result = _execute(request);
    // Only executed trades touch the file. A refused request writes nothing and leaves the equity
    // as it was.
    if (result.retcode == TRADE_RETCODE_DONE) {
        try {
            update_equity(state_);
            _save();
        } catch (const std::exception& e) {
            state_ = std::move(before);
            return refused(TRADE_RETCODE_REJECT, e.what());
        }
    }
    return result;
}

// Returns a number above every position's ticket and at least the stored counter (1001 when there
// is none), then stores the next one. Example: no counter and positions up to ticket 1005 give
// 1006, with 1007 stored.
std::int64_t SimTerminal::_next_ticket() {
    std::int64_t next = to_int(member(state_, "next_ticket")).value_or(1001);
    for (const auto& p : member(state_, "positions"))
        next = std::max(next, to_int(member(p, "ticket")).value_or(0) + 1);
    state_["next_ticket"] = next + 1;
    return next;
}

OrderResult SimTerminal::_execute(const Json& request) {
    if (!request.is_object()) return refused(TRADE_RETCODE_INVALID, "Invalid request");
    // Adding a top-level member may copy every other one (the ordered map's elements are
    // not nothrow-movable), which would leave the references below dangling: add it first.
    if (!state_.contains("next_ticket")) {
        // _next_ticket stores 1002 after returning 1001 on an empty state; the next line puts back
        // 1001, so the number is not used up and the first order still gets it.
        std::int64_t next = _next_ticket();
        state_["next_ticket"] = next;
    }
    auto action = to_int(member(request, "action"));
    // A request without "type_filling" is treated as Fill or Kill.
    int filling =
        static_cast<int>(to_int(member(request, "type_filling")).value_or(ORDER_FILLING_FOK));

    // A stop-loss/take-profit change replaces both levels, and a level left out becomes 0.0, which
    // clears it. There is no price check, and the result carries no order or deal.
    if (action == TRADE_ACTION_SLTP) {
        auto ticket = to_int(member(request, "position"));
        std::ptrdiff_t index = ticket ? find_position(state_, *ticket) : -1;
        if (index < 0) return refused(TRADE_RETCODE_POSITION_CLOSED, "Position not found");
        Json& p = state_["positions"][static_cast<std::size_t>(index)];
        p["sl"] = to_double(member(request, "sl")).value_or(0.0);
        p["tp"] = to_double(member(request, "tp")).value_or(0.0);
        OrderResult r;
        r.retcode = TRADE_RETCODE_DONE;
        r.comment = "Request executed";
        return r;
    }
    if (action != TRADE_ACTION_DEAL) return refused(TRADE_RETCODE_INVALID, "Invalid request");
    // A deal without "position" opens a new position; with one it closes that position, and a
    // ticket that does not read as an integer gives "Position not found".
    if (!request.contains("position")) return _open(request, filling);

    auto ticket = to_int(member(request, "position"));
    std::ptrdiff_t index = ticket ? find_position(state_, *ticket) : -1;
    if (index < 0) return refused(TRADE_RETCODE_POSITION_CLOSED, "Position not found");
    auto i = static_cast<std::size_t>(index);
    return _close(request, state_["positions"][i], i, filling);
}

// Checks the symbol, the type, the volume, its limits, the filling mode and then the price, and
// refuses at the first that fails. Nothing in the state changes before all of them pass.
OrderResult SimTerminal::_open(const Json& request, int filling) {
    const Json& name = member(request, "symbol");
    Json* symbol = name.is_string() ? find_symbol(state_, name.get<std::string>()) : nullptr;
    if (!symbol) return refused(TRADE_RETCODE_INVALID, "Unknown symbol");
    auto type = to_int(member(request, "type"));
    if (type != ORDER_TYPE_BUY && type != ORDER_TYPE_SELL)
        return refused(TRADE_RETCODE_INVALID, "Invalid order type");
    auto requested = to_double(member(request, "volume"));
    if (!requested) return refused(TRADE_RETCODE_INVALID_VOLUME, "Invalid volume");
    // What is checked is what would be recorded: the rounded volume.
    const double volume = round_volume(*requested);
    if (std::string problem = volume_problem(volume, volume_limits(*symbol)); !problem.empty())
        return refused(TRADE_RETCODE_INVALID_VOLUME, std::move(problem));
    auto accepted = sim_accepted_filling(*symbol);
    if (std::find(accepted.begin(), accepted.end(), filling) == accepted.end())
        return refused(TRADE_RETCODE_INVALID_FILL, "Unsupported filling mode");
    // A buy opens at the ask and a sell at the bid.
    const Json& quote = member(*symbol, type == ORDER_TYPE_BUY ? "ask" : "bid");
    if (!quote.is_number()) return refused(TRADE_RETCODE_INVALID_PRICE, "No prices");
    const double price = quote.get<double>();

    // Two fresh numbers: the position's ticket, which is also the reported order, and the deal. On
    // a fresh demo state that is 1001 and 1002, leaving next_ticket at 1003.
    std::int64_t ticket = _next_ticket();
    std::int64_t deal = _next_ticket();
    const Json& comment = member(request, "comment");
    Json position = {
        {"ticket", ticket},
        {"time", now_seconds()},
        {"type", *type == ORDER_TYPE_BUY ? POSITION_TYPE_BUY : POSITION_TYPE_SELL},
        {"magic", to_int(member(request, "magic")).value_or(0)},
        {"volume", volume},
        {"price_open", price},
        {"sl", to_double(member(request, "sl")).value_or(0.0)},
        {"tp", to_double(member(request, "tp")).value_or(0.0)},
        {"profit", 0.0},
        {"symbol", name},
        {"comment", comment.is_string() ? comment : Json("")},
        {"swap", 0.0},
    };
    // A state may have no positions member yet; it is created on the first trade.
    if (!state_["positions"].is_array()) state_["positions"] = Json::array();
    state_["positions"].push_back(std::move(position));

    OrderResult r;
    r.retcode = TRADE_RETCODE_DONE;
    r.order = ticket;
    r.deal = deal;
    r.volume = volume;
    r.price = price;
    r.comment = "Request executed";
    return r;
}

// `position` is the element at `index` of the positions array. It is written before the erase
// branch and not used after it.
OrderResult SimTerminal::_close(const Json& request, Json& position, std::size_t index,
                                int filling) {
    Json* symbol = find_symbol(state_, detail::to_text(member(position, "symbol")));
    if (!symbol) return refused(TRADE_RETCODE_INVALID, "Unknown symbol");
    // A position without a type counts as a buy; the request must trade the opposite way.
    bool is_buy = to_int(member(position, "type")).value_or(POSITION_TYPE_BUY) == POSITION_TYPE_BUY;
    auto type = to_int(member(request, "type"));
    if (type != (is_buy ? ORDER_TYPE_SELL : ORDER_TYPE_BUY))
        return refused(TRADE_RETCODE_INVALID, "Invalid order type");
    double held = to_double(member(position, "volume")).value_or(0.0);
    auto requested = to_double(member(request, "volume"));
    if (!requested) return refused(TRADE_RETCODE_INVALID_VOLUME, "Invalid volume");
    const double volume = round_volume(*requested);
    // Closing the whole position is always allowed, whatever the limits say now; a part must
    // be a tradable volume of its own.
    const bool whole = std::isfinite(volume) && std::fabs(volume - held) <= 1e-9;
    if (!whole) {
        if (std::string problem = volume_problem(volume, volume_limits(*symbol)); !problem.empty())
            return refused(TRADE_RETCODE_INVALID_VOLUME, std::move(problem));
        if (volume > held)
            return refused(TRADE_RETCODE_INVALID_VOLUME,
                           "Invalid volume: " + format_double(volume) +
                               " is more than the position's " + format_double(held));
    }
    auto accepted = sim_accepted_filling(*symbol);
    if (std::find(accepted.begin(), accepted.end(), filling) == accepted.end())
        return refused(TRADE_RETCODE_INVALID_FILL, "Unsupported filling mode");
    // A buy is closed at the bid and a sell at the ask.
    const Json& quote = member(*symbol, is_buy ? "bid" : "ask");
    if (!quote.is_number()) return refused(TRADE_RETCODE_INVALID_PRICE, "No prices");
    const double price = quote.get<double>();

    // The closed share of the open profit becomes balance.
    double profit = to_double(member(position, "profit")).value_or(0.0);
    // Example: 1.0 lots held with profit 50, closing 0.4, moves 20 into the balance and leaves 30
    // on 0.6 lots. With nothing held the whole profit moves.
    double share = held > 0.0 ? profit * std::min(1.0, volume / held) : profit;
    Json& account = state_["account"];
    // An account without a numeric balance keeps no balance; the profit share is then dropped.
    if (auto balance = to_double(member(account, "balance"))) account["balance"] = *balance + share;

    // Rounding keeps 0.3 - 0.1 at 0.2, so a partial close never leaves a tiny remainder.
    double rest = whole ? 0.0 : round_volume(held - volume);
    if (rest <= 0.0) {
        state_["positions"].erase(index);
    } else {
        position["volume"] = rest;
        if (position.contains("profit")) position["profit"] = profit - share;
    }
    OrderResult r;
    r.retcode = TRADE_RETCODE_DONE;
    // A close takes two new numbers for the order and the deal; the position keeps its own ticket.
    r.order = _next_ticket();
    r.deal = _next_ticket();
    r.volume = volume;
    r.price = price;
    r.comment = "Request executed";
    return r;
}

// Empty while the demo state is in use or the terminal is detached.
std::filesystem::path SimTerminal::file() const {
    std::lock_guard lock(mutex_);
    return file_;
}

}  // namespace kestrune
