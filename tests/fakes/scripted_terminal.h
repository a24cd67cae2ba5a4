// A TerminalApi that answers from a script and records every call, for tests where the exact
// sequence of calls to the terminal matters or where the terminal must answer what the
// simulated one never would. Single-threaded.
#pragma once

#include "mt5/terminal_api.h"

#include <deque>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace kestrune::testing {

class ScriptedTerminal : public TerminalApi {
  public:
    // ---- The script ----
    bool initialize_result = true;
    std::optional<std::string> initialize_throws;  // throws RuntimeError with this text
    LastError error{1, "Success"};
    bool last_error_throws = false;
    std::optional<Json> account = Json{{"login", 501}, {"server", "Demo-1"}};
    std::optional<Json> terminal = Json{{"connected", true}, {"trade_allowed", true}};
    std::optional<std::vector<Json>> positions = std::vector<Json>{};
    std::map<std::string, Json> symbols;  // symbol_info answers; others give no record
    std::optional<std::vector<Json>> symbol_list;
    std::map<std::string, Json> ticks;  // symbol_info_tick answers
    bool select_result = true;
    // order_send answers in turn; once used up, every send gives no result.
    std::deque<std::optional<OrderResult>> sends;

    // ---- What happened ----
    std::vector<std::string> calls;  // "initialize(path)", "positions_get(1001)", ...
    std::vector<Json> requests;      // every request given to order_send, as it was then

    static OrderResult result(std::int64_t retcode, std::string comment = "",
                              std::int64_t order = 0, std::int64_t deal = 0) {
        OrderResult r;
        r.retcode = retcode;
        r.comment = std::move(comment);
        r.order = order;
        r.deal = deal;
        return r;
    }

    bool initialize(const std::optional<std::string>& path) override {
        calls.push_back("initialize(" + path.value_or("") + ")");
        if (initialize_throws) throw RuntimeError(*initialize_throws);
        return initialize_result;
    }
    void shutdown() override { calls.push_back("shutdown"); }
    LastError last_error() override {
        calls.push_back("last_error");
        if (last_error_throws) throw std::logic_error("terminal gone");
        return error;
    }
    std::optional<Json> account_info() override {
        calls.push_back("account_info");
        return account;
    }
    std::optional<Json> terminal_info() override {
        calls.push_back("terminal_info");
        return terminal;
    }
    std::optional<std::vector<Json>> positions_get() override {
        calls.push_back("positions_get");
        return positions;
    }
    std::optional<std::vector<Json>> positions_get(std::int64_t ticket) override {
        calls.push_back("positions_get(" + std::to_string(ticket) + ")");
        if (!positions) return std::nullopt;
        std::vector<Json> out;
        for (const auto& p : *positions)
            if (p.value("ticket", Json()) == ticket) out.push_back(p);
        return out;
    }
    std::optional<Json> symbol_info(const std::string& symbol) override {
        calls.push_back("symbol_info(" + symbol + ")");
        auto it = symbols.find(symbol);
        if (it == symbols.end()) return std::nullopt;
        return it->second;
    }
    bool symbol_select(const std::string& symbol, bool enable) override {
        calls.push_back("symbol_select(" + symbol + (enable ? ", true)" : ", false)"));
        return select_result;
    }
    std::optional<Json> symbol_info_tick(const std::string& symbol) override {
        calls.push_back("symbol_info_tick(" + symbol + ")");
        auto it = ticks.find(symbol);
        if (it == ticks.end()) return std::nullopt;
        return it->second;
    }
    std::optional<std::vector<Json>> symbols_get() override {
        calls.push_back("symbols_get");
        return symbol_list;
    }
    std::optional<OrderResult> order_send(const Json& request) override {
        calls.push_back("order_send");
        requests.push_back(request);
        if (sends.empty()) return std::nullopt;
        auto answer = sends.front();
        sends.pop_front();
        return answer;
    }
};

}  // namespace kestrune::testing
