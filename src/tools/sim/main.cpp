// kestrune-sim: plays the trader on a simulated terminal file, so that a person or a script
// can open, change and close positions while the master watches the same file.
//
// Every change goes through the simulated terminal itself (the same order execution that the
// adapter meets) and reaches the file through a temporary file and a rename. Exit codes: 0
// done, 1 the terminal refused or the file could not be written, 2 bad arguments (one line
// on standard error, the file untouched).
#include "core/platform.h"
#include "mt5/json_values.h"
#include "mt5/sim_terminal.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace kestrune {
namespace {

// Printed by run when -h or --help appears anywhere among the arguments, before any other argument
// is checked, so a help request wins even over bad arguments.
constexpr const char* USAGE = R"(usage: kestrune-sim [--file PATH] COMMAND [ARGS]

The terminal file is PATH, else the file named by KESTRUNE_TERMINAL_FILE.

commands:
  init [--login N] [--server NAME] [--balance X] [--symbols NAME[:BID:ASK],...] [--force]
                         write a new terminal file (an existing one only with --force)
  show                   print the account and the open positions
  open SYMBOL BUY|SELL VOLUME [--sl X] [--tp X] [--magic N] [--comment TEXT]
  modify TICKET [--sl X] [--tp X]        (an option left out keeps its value)
  close TICKET
  partial TICKET VOLUME                  (less than the position's volume)
  play [--count N] [--duration SECONDS] [--min-ms N] [--max-ms N] [--seed N]
                         a simulated trader: opens, modifies, moves to break-even, partly
                         closes and closes positions at random intervals (default 20 actions)
)";

// A bad argument: exit code 2.
struct UsageError {
    // Thrown by value and caught by type in main, which prints it after "kestrune-sim: error: "
    // and exits with 2.
    std::string message;
};
// The terminal refused or failed: exit code 1.
struct Refused {
    // Caught in main (printed after "kestrune-sim: ", exit 1), and also inside play_step, where it
    // is only printed and the trader goes on.
    std::string message;
};

// ---- Arguments ------------------------------------------------------------------------------

struct Args {
    // positional[0] is the command; the rest are its arguments in order, counted against
    // POSITIONALS.
    std::vector<std::string> positional;
    // Filled with operator[], so an option given twice keeps its last value.
    std::map<std::string, std::string> options;  // "--sl" -> "1.1"; flags map to ""
};

// The options each command accepts; its keys are also the set of known commands. --file (any
// command) and --force (init only) are not listed here because parse_args lets them through by
// name.
const std::map<std::string, std::vector<std::string>> OPTIONS = {
    {"init", {"--login", "--server", "--balance", "--symbols"}},
    {"show", {}},
    {"open", {"--sl", "--tp", "--magic", "--comment"}},
    {"modify", {"--sl", "--tp"}},
    {"close", {}},
    {"partial", {}},
    {"play", {"--count", "--duration", "--min-ms", "--max-ms", "--seed"}},
};
// How many arguments follow the command, e.g. open SYMBOL BUY|SELL VOLUME is 3.
const std::map<std::string, std::size_t> POSITIONALS = {
    {"init", 0}, {"show", 0}, {"open", 3}, {"modify", 1}, {"close", 1}, {"partial", 2}, {"play", 0},
};
// Read only when a command's count is nonzero, so every command with a nonzero count in
// POSITIONALS needs an entry here for its error text.
const std::map<std::string, const char*> POSITIONAL_NAMES = {
    {"open", "SYMBOL BUY|SELL VOLUME"},
    {"modify", "TICKET"},
    {"close", "TICKET"},
    {"partial", "TICKET VOLUME"},
};

// Options may come before or after the command, and every argument is collected before any is
// checked.
Args parse_args(int argc, char** argv) {
    Args args;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        // --force is the only flag without a value, so it is matched before the general option
        // rule.
        if (a == "--force") {
            args.options[a] = "";
        } else if (a.rfind("--", 0) == 0 && a.size() > 2) {
            if (i + 1 >= argc) throw UsageError{"option " + a + " needs a value"};
            args.options[a] = argv[++i];
        } else {
            args.positional.push_back(a);
        }
    }
    // Without a command the option and count checks below would have nothing to look up.
    if (args.positional.empty())
        throw UsageError{"no command (init, show, open, modify, close, partial, play); see --help"};
    const std::string& command = args.positional[0];
    auto allowed = OPTIONS.find(command);
    if (allowed == OPTIONS.end()) throw UsageError{"unknown command: " + command};
    // Checked only after the whole loop, so the command may appear after its options.
    for (const auto& [name, value] : args.options) {
        if (name == "--file") continue;
        if (name == "--force" && command == "init") continue;
        if (std::find(allowed->second.begin(), allowed->second.end(), name) ==
            allowed->second.end())
            throw UsageError{"unknown option for " + command + ": " + name};
    }
    std::size_t wanted = POSITIONALS.at(command);
    // Cannot underflow: positional holds at least the command here.
    if (args.positional.size() - 1 != wanted) {
        auto names = POSITIONAL_NAMES.find(command);
        throw UsageError{command + " takes " +
                         (wanted == 0 ? std::string("no arguments") : std::string(names->second))};
    }
    return args;
}

// from_chars takes no leading space or '+', and the text must be consumed to its end: "1.5x" stops
// at 'x' and is refused. Out-of-range text fails through ec, and "inf" or "nan" parse but are
// refused by isfinite.
double parse_number(const std::string& what, const std::string& text) {
    double value = 0.0;
    auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || ec != std::errc() || ptr != text.data() + text.size() ||
        !std::isfinite(value))
        throw UsageError{"bad number for " + what + ": '" + text + "'"};
    return value;
}

// Zero is refused together with negatives.
double parse_positive(const std::string& what, const std::string& text) {
    double value = parse_number(what, text);
    if (value <= 0.0) throw UsageError{what + " must be positive: '" + text + "'"};
    return value;
}

// The trim comparison refuses any text that detail::trim would change, so surrounding whitespace
// is a bad number even where parse_int might skip it.
std::int64_t parse_integer(const std::string& what, const std::string& text) {
    auto value = detail::parse_int(text);
    if (!value || detail::trim(text) != text)
        throw UsageError{"bad number for " + what + ": '" + text + "'"};
    return *value;
}

// For --force the value is "", so callers test only for presence.
std::optional<std::string> option(const Args& args, const std::string& name) {
    auto it = args.options.find(name);
    if (it == args.options.end()) return std::nullopt;
    return it->second;
}

// ---- The terminal ---------------------------------------------------------------------------

std::filesystem::path terminal_file(const Args& args) {
    // --file wins over the environment; an empty environment value counts as unset.
    if (auto file = option(args, "--file")) return *file;
    std::string env = platform::getenv_str(TERMINAL_FILE_ENV);
    if (env.empty())
        throw UsageError{"no terminal file: give --file PATH or set " +
                         std::string(TERMINAL_FILE_ENV)};
    return env;
}

// Attaches to `file`; a missing or unsound file is a bad argument.
void attach(SimTerminal& terminal, const std::filesystem::path& file) {
    std::string path = file.string();
    if (!terminal.initialize(path)) throw UsageError{terminal.last_error().text};
}

// A failed query is a refusal (exit 1); a query that succeeds but finds no such ticket is a bad
// argument (exit 2).
Json position_of(SimTerminal& terminal, std::int64_t ticket) {
    auto positions = terminal.positions_get(ticket);
    if (!positions) throw Refused{terminal.last_error().text};
    if (positions->empty()) throw UsageError{"unknown ticket: " + std::to_string(ticket)};
    return positions->front();
}

Json symbol_of(SimTerminal& terminal, const std::string& name) {
    auto symbol = terminal.symbol_info(name);
    if (!symbol) throw UsageError{"unknown symbol: " + name};
    return *symbol;
}

// Takes the first mode the symbol accepts; no accepted mode means no order can be built.
int filling_for(const Json& symbol) {
    auto modes = sim_accepted_filling(symbol);
    if (modes.empty())
        throw Refused{"symbol " + detail::to_text(symbol["name"]) + " accepts no filling mode"};
    return modes.front();
}

// Both a failed call and any retcode other than TRADE_RETCODE_DONE become Refused, the latter
// carrying the retcode and the terminal's comment.
OrderResult send(SimTerminal& terminal, const Json& request) {
    auto result = terminal.order_send(request);
    if (!result) throw Refused{terminal.last_error().text};
    if (result->retcode != TRADE_RETCODE_DONE)
        throw Refused{"refused: retcode=" + std::to_string(result->retcode) +
                      " comment=" + result->comment};
    return *result;
}

std::string num(double v) {
    return format_double(v);
}

// ---- Commands ---------------------------------------------------------------------------------

struct Opened {
    // Taken from the result's order field, which this tool prints as the ticket.
    std::int64_t ticket;
    double price;
};

// Priced at the ask for a buy and the bid for a sell (0.0 when the symbol lacks that quote), with
// zero deviation; an sl or tp of 0.0 passes straight into the request.
Opened open_position(SimTerminal& terminal, const std::string& symbol_name, bool buy, double volume,
                     double sl, double tp, std::int64_t magic, const std::string& comment) {
    Json symbol = symbol_of(terminal, symbol_name);
    Json request = {
        {"action", TRADE_ACTION_DEAL},
        {"symbol", symbol_name},
        {"volume", volume},
        {"type", buy ? ORDER_TYPE_BUY : ORDER_TYPE_SELL},
        {"price", symbol.value(buy ? "ask" : "bid", 0.0)},
        {"sl", sl},
        {"tp", tp},
        {"deviation", 0},
        {"magic", magic},
        {"comment", comment},
        {"type_time", ORDER_TIME_GTC},
        {"type_filling", filling_for(symbol)},
    };
    OrderResult r = send(terminal, request);
    // The volume the terminal recorded (rounded), not the one asked for.
    std::cout << "opened ticket=" << r.order << " " << symbol_name << (buy ? " BUY" : " SELL")
              << " vol=" << num(r.volume) << " price=" << num(r.price) << std::endl;
    return {r.order, r.price};
}

// An sl or tp left out is filled from the position's current value (0.0 when it is missing or not
// a number), so the SLTP request always carries both.
void modify_position(SimTerminal& terminal, std::int64_t ticket, std::optional<double> sl,
                     std::optional<double> tp, const char* verb = "modified") {
    Json p = position_of(terminal, ticket);
    double new_sl = sl.value_or(detail::to_double(p.value("sl", Json(0.0))).value_or(0.0));
    double new_tp = tp.value_or(detail::to_double(p.value("tp", Json(0.0))).value_or(0.0));
    send(terminal, {{"action", TRADE_ACTION_SLTP},
                    {"position", ticket},
                    {"sl", new_sl},
                    {"tp", new_tp},
                    {"comment", ""}});
    std::cout << verb << " ticket=" << ticket << " sl=" << num(new_sl) << " tp=" << num(new_tp)
              << std::endl;
}

// Closes by an opposite-side deal on the same position: a buy position is sold at the bid, a sell
// position bought at the ask. With no part, the whole held volume goes.
void close_volume(SimTerminal& terminal, std::int64_t ticket, std::optional<double> part) {
    Json p = position_of(terminal, ticket);
    double held = detail::to_double(p.value("volume", Json(0.0))).value_or(0.0);
    // Strictly less: holding 1.0, a partial of 1.0 is refused and close must be used instead.
    if (part && *part >= held)
        throw UsageError{"VOLUME must be less than the position's volume " + num(held) +
                         " (use close)"};
    bool buy = p.value("type", Json(0)) == POSITION_TYPE_BUY;
    std::string name = detail::to_text(p["symbol"]);
    Json symbol = symbol_of(terminal, name);
    double volume = part.value_or(held);
    Json request = {
        {"action", TRADE_ACTION_DEAL},
        {"position", ticket},
        {"symbol", name},
        {"volume", volume},
        {"type", buy ? ORDER_TYPE_SELL : ORDER_TYPE_BUY},
        {"price", symbol.value(buy ? "bid" : "ask", 0.0)},
        {"deviation", 0},
        {"magic", p.value("magic", Json(0))},
        {"comment", ""},
        {"type_time", ORDER_TIME_GTC},
        {"type_filling", filling_for(symbol)},
    };
    OrderResult r = send(terminal, request);
    std::cout << (part ? "partly closed" : "closed") << " ticket=" << ticket
              << " vol=" << num(r.volume) << " price=" << num(r.price) << std::endl;
}

// Starts from the demo state and overrides only what is given; the state is built and checked in
// full before the file is touched.
int cmd_init(const Args& args, const std::filesystem::path& file) {
    Json state = sim_demo_state();
    if (auto login = option(args, "--login"))
        state["account"]["login"] = parse_integer("--login", *login);
    if (auto server = option(args, "--server")) state["account"]["server"] = *server;
    if (auto balance = option(args, "--balance")) {
        double b = parse_number("--balance", *balance);
        // One --balance value sets balance, equity and free margin alike.
        for (const char* key : {"balance", "equity", "margin_free"}) state["account"][key] = b;
    }
    if (auto list = option(args, "--symbols")) {
        std::map<std::string, Json> known;
        // Indexed by name, so a demo symbol named in --symbols keeps all its fields unless BID and
        // ASK are given.
        for (const auto& s : state["symbols"]) known[s["name"].get<std::string>()] = s;
        Json symbols = Json::array();
        std::size_t start = 0;
        // Splits on commas, with <= so an item after a trailing comma is still read: "A,B" yields
        // "A" and "B", while "A," yields "A" and "", and the empty name is refused below; an empty
        // list is refused the same way.
        while (start <= list->size()) {
            std::size_t end = list->find(',', start);
            if (end == std::string::npos) end = list->size();
            std::string item = list->substr(start, end - start);
            start = end + 1;
            // NAME or NAME:BID:ASK
            std::vector<std::string> parts;
            // The same split on colons: "X:1.1:1.2" gives three parts, "X:1" or "X:" two, which
            // are refused.
            for (std::size_t p = 0; p <= item.size();) {
                std::size_t q = item.find(':', p);
                if (q == std::string::npos) q = item.size();
                parts.push_back(item.substr(p, q - p));
                p = q + 1;
            }
            if (parts[0].empty() || (parts.size() != 1 && parts.size() != 3))
                throw UsageError{"bad symbol in --symbols: '" + item + "' (NAME or NAME:BID:ASK)"};
            // A name unknown to the demo state gets visible, IOC filling and quotes 100.0/100.02.
            Json symbol = known.count(parts[0]) ? known[parts[0]]
                                                : Json{{"name", parts[0]},
                                                       {"visible", true},
                                                       {"filling_mode", ORDER_FILLING_IOC},
                                                       {"bid", 100.0},
                                                       {"ask", 100.02}};
            if (parts.size() == 3) {
                double bid = parse_positive("BID of " + parts[0], parts[1]);
                double ask = parse_positive("ASK of " + parts[0], parts[2]);
                // ASK equal to BID is allowed; only below is refused.
                if (ask < bid) throw UsageError{"ASK below BID for " + parts[0]};
                symbol["bid"] = bid;
                symbol["ask"] = ask;
            }
            // The result replaces the whole symbol list, in the order given.
            symbols.push_back(std::move(symbol));
        }
        state["symbols"] = std::move(symbols);
    }
    std::error_code ec;
    // When the existence check itself fails, the overload taking ec returns false, so the file is
    // written as though absent.
    if (std::filesystem::exists(file, ec) && !option(args, "--force"))
        throw UsageError{"terminal file exists: " + file.string() + " (use --force)"};
    try {
        // Any failure while writing counts as a refusal, exit 1.
        sim_write_state(file, state);
    } catch (const std::exception& e) {
        throw Refused{e.what()};
    }
    std::cout << "initialised " << file.string() << " login=" << state["account"]["login"]
              << " server=" << detail::to_text(state["account"]["server"]) << std::endl;
    return 0;
}

int cmd_show(SimTerminal& terminal) {
    // A failed account or symbol query prints as empty fields rather than an error.
    auto account = terminal.account_info().value_or(Json::object());
    std::cout << "account " << log_text(detail::member(account, "login")) << " on "
              << log_text(detail::member(account, "server"))
              << " balance=" << log_text(detail::member(account, "balance"))
              << " equity=" << log_text(detail::member(account, "equity")) << " "
              << log_text(detail::member(account, "currency")) << "\n";
    std::cout << "symbols:";
    for (const auto& s : terminal.symbols_get().value_or(std::vector<Json>{}))
        std::cout << " " << log_text(s["name"]) << " " << log_text(detail::member(s, "bid")) << "/"
                  << log_text(detail::member(s, "ask"));
    std::cout << "\n";
    auto positions = terminal.positions_get().value_or(std::vector<Json>{});
    if (positions.empty()) std::cout << "no open positions\n";
    for (const auto& p : positions) {
        using detail::member;
        std::cout << log_text(member(p, "ticket")) << " " << log_text(member(p, "symbol"))
                  << (member(p, "type") == POSITION_TYPE_BUY ? " BUY" : " SELL")
                  << " vol=" << log_text(member(p, "volume"))
                  << " open=" << log_text(member(p, "price_open"))
                  << " sl=" << log_text(member(p, "sl")) << " tp=" << log_text(member(p, "tp"))
                  << " profit=" << log_text(member(p, "profit"))
                  << " magic=" << log_text(member(p, "magic"))
                  << " comment=" << json_dump(member(p, "comment")) << "\n";
    }
    std::cout << std::flush;
    return 0;
}

// Rounds to five decimals: 1.234567 becomes 123456.7, then 123457, then 1.23457.
double round_price(double v) {
    return std::round(v * 1e5) / 1e5;
}

// One random action of the simulated trader. Refusals are printed and the trader goes on.
void play_step(SimTerminal& terminal, std::mt19937_64& rng) {
    // n must be at least 1; it is only called on non-empty lists or with 4 and 5.
    auto pick = [&](std::size_t n) {
        return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng);
    };
    auto chance = [&](double p) { return std::uniform_real_distribution<double>(0, 1)(rng) < p; };
    auto positions = terminal.positions_get();
    auto symbols = terminal.symbols_get();
    // Thrown outside the try below, so a failed read ends the whole play with exit 1.
    if (!positions || !symbols) throw Refused{terminal.last_error().text};
    std::vector<Json> tradable;
    // Only symbols quoting both sides can be opened, since the side's price is read from them.
    for (const auto& s : *symbols)
        if (s.contains("bid") && s.contains("ask")) tradable.push_back(s);

    try {
        // Opens when nothing is open, otherwise with a 30% chance while fewer than 5 are open; at
        // 5 or more positions the step always acts on one of them.
        if (!tradable.empty() && (positions->empty() || (positions->size() < 5 && chance(0.3)))) {
            const Json& s = tradable[pick(tradable.size())];
            bool buy = chance(0.5);
            double price = (buy ? s["ask"] : s["bid"]).get<double>();
            // Stop 0.5% on the losing side and target 1% on the winning side, each half the time,
            // 0.0 meaning none: a buy at 1.10000 gets sl 1.0945 and tp 1.111.
            double sl = chance(0.5) ? round_price(price * (buy ? 0.995 : 1.005)) : 0.0;
            double tp = chance(0.5) ? round_price(price * (buy ? 1.01 : 0.99)) : 0.0;
            const double volumes[] = {0.1, 0.2, 0.5, 1.0};
            open_position(terminal, s["name"].get<std::string>(), buy, volumes[pick(4)], sl, tp, 0,
                          "");
            return;
        }
        // Reached with no positions only when no symbol is tradable, and then the step does
        // nothing.
        if (positions->empty()) return;
        const Json& p = (*positions)[pick(positions->size())];
        std::int64_t ticket = p["ticket"].get<std::int64_t>();
        double open = detail::to_double(detail::member(p, "price_open")).value_or(0.0);
        bool buy = detail::member(p, "type") == POSITION_TYPE_BUY;
        double volume = detail::to_double(detail::member(p, "volume")).value_or(0.0);
        // Four equally likely actions: new stops, break-even, half close, full close.
        switch (pick(4)) {
            case 0: {
                // A step of 0.1% to 0.5% of the open price; the stop goes one step against the
                // position and the target two steps in its favour: a buy opened at 100 with a step
                // of 0.3 gets sl 99.7 and tp 100.6.
                double step = open * 0.001 * static_cast<double>(1 + pick(5));
                modify_position(terminal, ticket, round_price(buy ? open - step : open + step),
                                round_price(buy ? open + 2 * step : open - 2 * step));
                break;
            }
            case 1:
                // Moves the stop to the open price and keeps the target.
                modify_position(terminal, ticket, open, std::nullopt, "break-even");
                break;
            case 2: {
                // Half the volume floored to hundredths: 0.5 gives 0.25, 0.03 gives 0.01, and 0.01
                // gives 0.0, which falls back to a full close.
                double half = std::floor(volume / 2 * 100) / 100;
                if (half >= 0.01 && half < volume)
                    close_volume(terminal, ticket, half);
                else
                    close_volume(terminal, ticket, std::nullopt);
                break;
            }
            default:
                close_volume(terminal, ticket, std::nullopt);
        }
    } catch (const Refused& r) {
        std::cout << r.message << std::endl;
    } catch (const UsageError& e) {
        // A position closed by someone else between the read and the order.
        std::cout << e.message << std::endl;
    }
}

// Runs until the action count or the duration is reached, whichever comes first; the default of 20
// actions applies only when neither is given.
int cmd_play(const Args& args, SimTerminal& terminal) {
    std::optional<std::int64_t> count;
    std::optional<double> duration;
    if (auto v = option(args, "--count")) {
        count = parse_integer("--count", *v);
        if (*count < 0) throw UsageError{"--count must not be negative: '" + *v + "'"};
    }
    if (auto v = option(args, "--duration")) {
        duration = parse_number("--duration", *v);
        if (*duration < 0) throw UsageError{"--duration must not be negative: '" + *v + "'"};
    }
    if (!count && !duration) count = 20;
    std::int64_t min_ms = 500, max_ms = 3000;
    if (auto v = option(args, "--min-ms")) min_ms = parse_integer("--min-ms", *v);
    if (auto v = option(args, "--max-ms")) max_ms = parse_integer("--max-ms", *v);
    if (min_ms < 0 || max_ms < min_ms) throw UsageError{"need 0 <= --min-ms <= --max-ms"};
    // Without --seed every run differs; a negative seed is cast, so it still repeats the same run.
    std::uint64_t seed = std::random_device{}();
    if (auto v = option(args, "--seed"))
        seed = static_cast<std::uint64_t>(parse_integer("--seed", *v));
    std::mt19937_64 rng(seed);

    const auto start = std::chrono::steady_clock::now();
    auto out_of_time = [&] {
        return duration &&
               std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() >=
                   *duration;
    };
    // The first action comes at once; a pause comes only before each later one.
    for (std::int64_t done = 0; (!count || done < *count) && !out_of_time(); ++done) {
        if (done > 0) {
            auto pause = std::uniform_int_distribution<std::int64_t>(min_ms, max_ms)(rng);
            // The pause is capped at the time left plus 1 ms, so the loop wakes just past the
            // deadline instead of sleeping beyond it: with 0.25 s left, a drawn 3000 ms becomes
            // 251 ms.
            if (duration) {
                double left =
                    *duration -
                    std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
                pause = std::min<std::int64_t>(pause, static_cast<std::int64_t>(left * 1000) + 1);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(pause));
            // Checked again after the sleep so that no action runs once the duration has passed.
            if (out_of_time()) break;
        }
        play_step(terminal, rng);
    }
    return 0;
}

int run(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        if (std::string(argv[i]) == "--help" || std::string(argv[i]) == "-h") {
            std::cout << USAGE;
            return 0;
        }
    }
    Args args = parse_args(argc, argv);
    const std::string command = args.positional[0];
    // Resolved for every command, init included, so a missing file name fails before any command
    // work.
    std::filesystem::path file = terminal_file(args);
    if (command == "init") {
        std::string name = file.filename().string();
        // Only init checks the name; the other commands take whatever file they are given.
        if (name.size() < 5 || name.substr(name.size() - 5) != ".json")
            throw UsageError{"a terminal file name ends in .json: " + file.string()};
        return cmd_init(args, file);
    }

    SimTerminal terminal;
    // Check every argument before the file is attached, so that a bad one never gets as far
    // as an order.
    const auto& pos = args.positional;
    if (command == "open") {
        // Case-sensitive: "buy" is refused.
        std::string side = pos[2];
        if (side != "BUY" && side != "SELL")
            throw UsageError{"side must be BUY or SELL: '" + side + "'"};
        double volume = parse_positive("VOLUME", pos[3]);
        double sl = option(args, "--sl") ? parse_number("--sl", *option(args, "--sl")) : 0.0;
        double tp = option(args, "--tp") ? parse_number("--tp", *option(args, "--tp")) : 0.0;
        std::int64_t magic =
            option(args, "--magic") ? parse_integer("--magic", *option(args, "--magic")) : 0;
        attach(terminal, file);
        open_position(terminal, pos[1], side == "BUY", volume, sl, tp, magic,
                      option(args, "--comment").value_or(""));
        return 0;
    }
    if (command == "modify") {
        std::int64_t ticket = parse_integer("TICKET", pos[1]);
        std::optional<double> sl, tp;
        if (auto v = option(args, "--sl")) sl = parse_number("--sl", *v);
        if (auto v = option(args, "--tp")) tp = parse_number("--tp", *v);
        // Both options may be absent individually, but one of them must be there.
        if (!sl && !tp) throw UsageError{"modify needs --sl or --tp"};
        attach(terminal, file);
        modify_position(terminal, ticket, sl, tp);
        return 0;
    }
    if (command == "close" || command == "partial") {
        std::int64_t ticket = parse_integer("TICKET", pos[1]);
        std::optional<double> part;
        if (command == "partial") part = parse_positive("VOLUME", pos[2]);
        attach(terminal, file);
        close_volume(terminal, ticket, part);
        return 0;
    }
    // show and play are the commands left, and both attach here.
    attach(terminal, file);
    if (command == "show") return cmd_show(terminal);
    return cmd_play(args, terminal);
}

}  // namespace
}  // namespace kestrune

// Other standard exceptions also end with exit 1, printed after "kestrune-sim: ".
int main(int argc, char** argv) {
    try {
        return kestrune::run(argc, argv);
    } catch (const kestrune::UsageError& e) {
        std::cerr << "kestrune-sim: error: " << e.message << std::endl;
        return 2;
    } catch (const kestrune::Refused& e) {
        std::cerr << "kestrune-sim: " << e.message << std::endl;
        return 1;
    } catch (const std::exception& e) {
        std::cerr << "kestrune-sim: " << e.what() << std::endl;
        return 1;
    }
}
