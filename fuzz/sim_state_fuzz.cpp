// The simulated terminal's state file: arbitrary bytes as the file a terminal attaches to,
// then every query the adapter makes, and the three kinds of order (open, close or part-close,
// stop levels) against what the file holds.
//
// Checked: nothing but the terminal's own errors is thrown (a fault asked for by "faults"); an
// order that was executed leaves a file that holds a sound state.
#include "core/errors.h"
#include "core/json.h"
#include "fuzz_files.h"
#include "mt5/sim_terminal.h"
#include "mt5/terminal_api.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

using namespace kestrune;
using namespace kestrune::fuzz;

namespace {

// Prints the broken rule to stderr and aborts, so the fuzzer records this input as a crash. It
// never returns.
[[noreturn]] void invariant_failed(const char* what) {
    std::fprintf(stderr, "invariant broken: %s\n", what);
    std::abort();
}

// Swallows only RuntimeError. Any other exception escapes and fails the run, which is how "nothing
// else is thrown" is checked.
template <typename F>
void quietly(F&& f) {
    try {
        f();
    } catch (const RuntimeError&) {  // "faults": raise
    }
}

// True only when initialize returned true without throwing. After a refusal, last_error is also
// exercised.
bool attach(SimTerminal& t, const std::filesystem::path& path) {
    bool ok = false;
    quietly([&] { ok = t.initialize(path.string()); });
    if (!ok) quietly([&] { (void)t.last_error(); });
    return ok;
}

// Sends `request`; true when the terminal executed it.
bool send(SimTerminal& t, const Json& request) {
    // Stays empty when order_send throws, so last_error is asked only in that case.
    std::optional<OrderResult> r;
    quietly([&] { r = t.order_send(request); });
    if (!r) quietly([&] { (void)t.last_error(); });
    // A partial fill counts as executed, so it also triggers the state check at the end.
    return r && (r->retcode == TRADE_RETCODE_DONE || r->retcode == TRADE_RETCODE_DONE_PARTIAL);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // Every input overwrites the same scratch file, so runs do not pile up files.
    const std::filesystem::path path = scratch_dir() / "terminal.json";
    write_file(path, std::string_view(reinterpret_cast<const char*>(data), size));

    SimTerminal t;
    // A file the terminal will not attach to ends the run with nothing checked.
    if (!attach(t, path)) return 0;

    quietly([&] { (void)t.account_info(); });
    quietly([&] { (void)t.terminal_info(); });
    std::vector<std::string> names;
    quietly([&] {
        if (const auto symbols = t.symbols_get()) {
            for (const Json& s : *symbols) {
                // Entries without a string "name" are skipped, not reported.
                if (s.is_object() && s.contains("name") && s["name"].is_string()) names.push_back(s["name"]);
            }
        }
    });
    for (const std::string& name : names) {
        quietly([&] { (void)t.symbol_info(name); });
        quietly([&] { (void)t.symbol_select(name, true); });
        quietly([&] { (void)t.symbol_info_tick(name); });
    }
    // Positions are read before any order is sent, so the loops below use the file's own
    // positions, not the one the buy may open.
    std::vector<Json> positions;
    quietly([&] {
        if (auto p = t.positions_get()) positions = std::move(*p);
    });
    for (const Json& p : positions) {
        if (p.is_object() && p.contains("ticket") && p["ticket"].is_number_integer())
            quietly([&] { (void)t.positions_get(p["ticket"].get<std::int64_t>()); });
    }

    bool executed = false;
    if (!names.empty()) {
        // One buy per filling mode, so a symbol that accepts only one of them can still execute.
        for (int filling : {ORDER_FILLING_FOK, ORDER_FILLING_IOC, ORDER_FILLING_RETURN}) {
            executed |= send(t, Json{{"action", TRADE_ACTION_DEAL}, {"symbol", names.front()}, {"volume", 0.01},
                                     {"type", ORDER_TYPE_BUY}, {"sl", 1.0}, {"tp", 2.0}, {"magic", 7},
                                     {"comment", "fuzz"}, {"type_filling", filling}});
        }
    }
    for (const Json& p : positions) {
        if (!p.is_object()) continue;
        // A position without a ticket is sent with a null position, so the terminal's handling of
        // that is exercised too.
        const Json ticket = p.contains("ticket") ? p["ticket"] : Json();
        // The position's own volume is used when present; 0.01 is the fallback.
        const Json volume = p.contains("volume") ? p["volume"] : Json(0.01);
        const Json symbol = p.contains("symbol") ? p["symbol"] : Json("");
        executed |= send(t, Json{{"action", TRADE_ACTION_SLTP}, {"position", ticket}, {"symbol", symbol},
                                 {"sl", 1.5}, {"tp", 0.0}});
        executed |= send(t, Json{{"action", TRADE_ACTION_DEAL}, {"position", ticket}, {"symbol", symbol},
                                 {"volume", volume}, {"type", ORDER_TYPE_SELL}, {"type_filling", ORDER_FILLING_IOC}});
    }
    // The file is read only after shutdown, so the check sees the file as the terminal left it.
    t.shutdown();

    // Runs where nothing executed are not checked, since the input file itself need not be sound.
    if (executed) {
        std::ifstream in(path, std::ios::binary);
        const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        std::string problem;
        try {
            // An empty result means a sound state. Text that does not parse counts as a problem
            // through the ValueError message.
            problem = sim_state_problem(json_parse(text));
        } catch (const ValueError& e) {
            problem = e.what();
        }
        if (!problem.empty()) {
            std::fprintf(stderr, "%s\n", problem.c_str());
            invariant_failed("an executed order left a file that is not a sound state");
        }
    }
    return 0;
}
