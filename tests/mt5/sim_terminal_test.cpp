// The simulated terminal: which state it attaches to, bad files, a file rewritten by someone
// else while attached, what it writes back, and its faults.
#include "adapter_fixture.h"

#ifndef _WIN32
#include <sys/stat.h>
#endif

#include <atomic>
#include <thread>

namespace kestrune::testing {
namespace {

// The demo state with its login changed, so a test can tell which file got attached.
Json state_with_login(std::int64_t login) {
    Json state = sim_demo_state();
    state["account"]["login"] = login;
    return state;
}

// A complete position: type 0, 0.1 lots at 1.1, no stops or profit. Tests set only what they
// check.
Json position(std::int64_t ticket, const char* symbol = "EURUSD") {
    return {{"ticket", ticket}, {"time", 1700000000}, {"type", 0},    {"magic", 0},
            {"volume", 0.1},    {"price_open", 1.1},  {"sl", 0.0},    {"tp", 0.0},
            {"profit", 0.0},    {"symbol", symbol},   {"comment", ""}};
}

// A path ending in .json, in any letter case, wins over the environment. No path or an empty one
// falls back to the file named by TERMINAL_FILE_ENV. With that unset or empty, the built-in demo
// account (login 501) is used. Any other path fails initialize.
TEST_F(SimTerminalTest, InitializeSelectsTheState) {
    sim_write_state(file, state_with_login(777));
    const auto env_file = dir / "from-env.json";
    sim_write_state(env_file, state_with_login(888));
    struct Case {
        const char* name;
        std::optional<std::string> path;
        std::optional<std::string> env;
        // Each file has its own login, so the login read back names the state attached; -1 comes
        // from T.JSON.
        std::int64_t login;  // 0: initialize fails
    } cases[] = {
        {"a .json path", file.string(), env_file.string(), 777},
        {"letter case of .json does not matter", (dir / "T.JSON").string(), std::nullopt, -1},
        {"no path: the environment's file", std::nullopt, env_file.string(), 888},
        {"empty path: the environment's file", "", env_file.string(), 888},
        {"no path, no environment: the demo account", std::nullopt, std::nullopt, 501},
        {"empty environment: the demo account", std::nullopt, "", 501},
        {"a path that names no simulated terminal", "C:/MT5/terminal64.exe", std::nullopt, 0},
    };
    // Written after the table, which only names it, but before the loop reads it.
    sim_write_state(dir / "T.JSON", state_with_login(-1));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The environment is set, or left unset for nullopt, only for this case.
        ScopedEnv env(TERMINAL_FILE_ENV, c.env);
        bool ok = mt5_adapter::connect(nullptr, c.path);
        ASSERT_EQ(ok, c.login != 0) << last_error_text(mt5_adapter::get_last_error_safe());
        if (ok) {
            EXPECT_EQ(mt5_adapter::account_info()["login"], c.login);
        }
    }
    // The last case is the failing path, so its error remains: the invalid-params code and the
    // path.
    EXPECT_EQ(mt5_adapter::get_last_error_safe(),
              (LastError{SIM_ERR_INVALID_PARAMS,
                         "not a simulated terminal file (*.json): C:/MT5/terminal64.exe"}));
}

// Every bad file fails initialize with the state error code, one ERROR line and one record. It
// leaves the terminal detached and the file untouched.
TEST_F(SimTerminalTest, BadFilesFailInitializeWithAClearLastError) {
    std::filesystem::create_directories(dir / "dir.json");
#ifndef _WIN32
    // Windows has neither FIFOs in the file system nor /dev/zero: those two rows are POSIX's.
    ASSERT_EQ(::mkfifo((dir / "fifo.json").c_str(), 0600), 0);
    // A link to an endless device; a read of it never reaches an end.
    std::filesystem::create_symlink("/dev/zero", dir / "zero.json");
#endif
    struct Case {
        const char* name;
        std::optional<std::string> content;  // nullopt: no file
        std::string file_name;
        std::string error;
    } cases[] = {
        {"missing", std::nullopt, "missing.json", "terminal file not found: "},
        {"a directory", std::nullopt, "dir.json", "terminal file is not a regular file: "},
        // Opening either would block for ever (no writer; no end).
        {"a FIFO", std::nullopt, "fifo.json", "terminal file is not a regular file: "},
        {"a device", std::nullopt, "zero.json", "terminal file is not a regular file: "},
        {"empty", "", "bad.json", "terminal file is not JSON: "},
        {"not JSON", "{\"account\": ", "bad.json", "terminal file is not JSON: "},
        {"not an object", "[1, 2]", "bad.json", "the state must be an object"},
        {"no account", R"({"positions": []})", "bad.json", "\"account\" must be an object"},
        {"positions not a list", R"({"account": {}, "positions": {}})", "bad.json",
         "\"positions\" must be an array"},
        {"ticket as text", R"({"account": {}, "positions": [{"ticket": "1", "symbol": "X"}]})",
         "bad.json", "positions[0]: \"ticket\" must be an integer"},
        {"volume as text",
         R"({"account": {}, "positions": [{"ticket": 1, "symbol": "X", "volume": "1"}]})",
         "bad.json", "positions[0]: \"volume\" must be a number"},
        {"symbol without name", R"({"account": {}, "symbols": [{"bid": 1.0}]})", "bad.json",
         "symbols[0]: \"name\" must be text"},
        {"login as text", R"({"account": {"login": "501"}})", "bad.json",
         "\"account\".\"login\" must be an integer"},
        {"volume step zero", R"({"account": {}, "symbols": [{"name": "X", "volume_step": 0}]})",
         "bad.json", "symbols[0]: \"volume_step\" must be a positive number"},
        {"volume limits crossed",
         R"({"account": {}, "symbols": [{"name": "X", "volume_min": 2, "volume_max": 1}]})",
         "bad.json", "symbols[0]: \"volume_min\" must not exceed \"volume_max\""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto path = dir / c.file_name;
        // FIFO and device rows are skipped where those were not created; only missing.json is
        // meant to be absent.
        if (!c.content && c.file_name != "missing.json" && !std::filesystem::exists(path)) continue;
        journal->clear();
        if (c.content) write_text(path, *c.content);
        EXPECT_FALSE(mt5_adapter::connect(logger, path.string()));
        LastError error = mt5_adapter::get_last_error_safe();
        EXPECT_EQ(error.code, SIM_ERR_STATE);
        // Matched as a substring, since the text goes on with the path or the parser's detail.
        EXPECT_NE(error.text.find(c.error), std::string::npos) << error.text;
        ASSERT_EQ(journal->size(), 2u);
        EXPECT_EQ(journal->at(0), "ERROR MT5 initialize FAILED: " + last_error_text(error));
        // Not attached: nothing answers from a state that was never read.
        EXPECT_THROW(mt5_adapter::positions_snapshot(), RuntimeError);
        if (c.content) {
            EXPECT_EQ(read_text(path), *c.content) << "the bad file was changed";
        }
    }
}

// Runs on every backend. The state file is read at each query, so a broken file fails queries and
// orders with -10005 and the parser's text. The file is never written over, and the first query
// after repair works without reconnecting.
TEST_P(BackendTest, AFileThatGoesBadFailsQueriesUntilItIsSoundAgain) {
    attach(sim_demo_state());
    write_text(file, "{ half written");
    try {
        mt5_adapter::positions_snapshot();
        FAIL() << "no error";
    } catch (const RuntimeError& e) {
        EXPECT_EQ(std::string(e.what()).rfind("positions_get failed: (-10005, 'terminal file is "
                                              "not JSON: ",
                                              0),
                  0u)
            << e.what();
    }
    EXPECT_THROW(mt5_adapter::open_market("EURUSD", "BUY", 0.1, 0.0, 0.0, 1), RuntimeError);
    EXPECT_EQ(read_text(file), "{ half written") << "a bad file must never be overwritten";

    Json fixed = sim_demo_state();
    fixed["positions"].push_back(position(5));
    sim_write_state(file, fixed);
    EXPECT_EQ(mt5_adapter::positions_snapshot().size(), 1u);
}

// Another thread writes while the terminal stays attached; join ensures the write is complete
// before the next snapshot.
TEST_P(BackendTest, AnotherWriterBetweenTwoSnapshotsIsSeen) {
    attach(sim_demo_state());
    EXPECT_TRUE(mt5_adapter::positions_snapshot().empty());
    std::thread other([&] {
        Json changed = sim_demo_state();
        changed["positions"].push_back(position(2001));
        changed["positions"].push_back(position(2002, "GBPUSD"));
        sim_write_state(file, changed);
    });
    other.join();
    PositionSnapshot snap = mt5_adapter::positions_snapshot();
    ASSERT_EQ(snap.size(), 2u);
    EXPECT_EQ(snap.at(2002).symbol, "GBPUSD");

    // The same size and the same content but for one digit is still a change.
    Json again = file_state();
    again["positions"][0]["volume"] = 0.2;
    sim_write_state(file, again);
    EXPECT_EQ(mt5_adapter::positions_snapshot().at(2001).volume, 0.2);
}

// Each write replaces the whole file. A read that throws or sees fewer positions than the read
// before it means a half-written state was seen.
TEST_P(BackendTest, ReadersNeverSeeAHalfWrittenFile) {
    attach(sim_demo_state());
    std::atomic<bool> done{false};
    // The writer grows the position list one at a time; every snapshot must be one of the
    // states it wrote, so sizes only grow.
    std::string write_failure;
    // Failures are caught inside the thread and kept, since an exception escaping a std::thread
    // would end the process; they are checked after join.
    std::thread writer([&] {
        Json state = sim_demo_state();
        try {
            for (int i = 0; i < 200; ++i) {
                state["positions"].push_back(position(3000 + i));
                sim_write_state(file, state);
            }
        } catch (const std::exception& e) {
            write_failure = e.what();
        }
        done = true;
    });
    std::size_t last = 0;
    int reads = 0;
    std::string failure;  // the first wrong read; the writer is joined before the test ends
    // Reads at least once even if the writer finishes first, and stops at the first wrong read.
    while ((!done || reads == 0) && failure.empty()) {
        try {
            PositionSnapshot snap = mt5_adapter::positions_snapshot();
            if (snap.size() < last)
                failure = std::to_string(snap.size()) + " positions after " + std::to_string(last);
            last = snap.size();
        } catch (const std::exception& e) {
            failure = e.what();
        }
        ++reads;
    }
    writer.join();
    EXPECT_EQ(write_failure, "");
    EXPECT_EQ(failure, "");
    EXPECT_EQ(mt5_adapter::positions_snapshot().size(), 200u);
}

// Keys the terminal does not use, at the top and inside a position, must survive a write. Keys
// keep their order, and next_ticket is added last.
TEST_P(BackendTest, ExecutionKeepsWhatItDoesNotKnowAndWritesAtomically) {
    Json state = {{"comment_for_people", "kept"},
                  {"account", sim_demo_state()["account"]},
                  {"symbols", sim_demo_state()["symbols"]},
                  {"positions", Json::array({position(5000)})}};
    state["positions"][0]["note"] = "kept too";
    attach(state);
    std::int64_t ticket = mt5_adapter::open_market("EURUSD", "SELL", 0.5, 0.0, 0.0, 3);
    // The highest ticket is 5000, so the new one is 5001.
    EXPECT_EQ(ticket, 5001) << "tickets continue after the highest one";
    Json written = file_state();
    std::vector<std::string> keys;
    // items() lists keys in file order, which is what is compared.
    for (const auto& [key, value] : written.items()) keys.push_back(key);
    EXPECT_EQ(keys, (std::vector<std::string>{"comment_for_people", "account", "symbols",
                                              "positions", "next_ticket"}));
    EXPECT_EQ(written["positions"][0]["note"], "kept too");
    EXPECT_EQ(json_dump(written["positions"][1]["symbol"]), "\"EURUSD\"");
    EXPECT_EQ(written["positions"][1]["price_open"], 1.1);  // a sell opens at the bid
    // Only terminal.json may remain, so whatever temporary the write used is gone.
    for (const auto& entry : std::filesystem::directory_iterator(dir.path()))
        EXPECT_EQ(entry.path().filename(), "terminal.json") << "a temporary file was left";

    // A closed ticket is never given again.
    mt5_adapter::close_position(ticket);
    // next_ticket stays in the file, so closing 5001 does not free it for reuse.
    EXPECT_GT(mt5_adapter::open_market("EURUSD", "BUY", 0.1, 0.0, 0.0, 3), ticket);
}

// Position 10 is 1.0 lot with 40.0 profit. Closing 0.25 moves a quarter, 10.0, into the balance
// and leaves 30.0 on the rest. Closing the rest adds 30.0, giving 10040.0, which implies a demo
// balance of 10000.0; with nothing open, equity equals balance.
TEST_P(BackendTest, ClosingRealisesTheProfitIntoTheBalance) {
    Json state = sim_demo_state();
    state["positions"].push_back(position(10));
    state["positions"][0]["volume"] = 1.0;
    state["positions"][0]["profit"] = 40.0;
    attach(state);
    mt5_adapter::partial_close(10, 0.25);
    EXPECT_EQ(file_state()["account"]["balance"], 10010.0);
    EXPECT_EQ(file_state()["positions"][0]["profit"], 30.0);
    mt5_adapter::close_position(10);
    EXPECT_EQ(file_state()["account"]["balance"], 10040.0);
    EXPECT_EQ(file_state()["account"]["equity"], 10040.0);
}

TEST_P(BackendTest, FaultsMakeOperationsFailOnPurpose) {
    Json state = sim_demo_state();
    state["faults"] = {{"initialize", "raise"}};
    sim_write_state(file, state);
    // Through Python, a raise in initialize is caught and becomes a failed connect with an ERROR
    // line and a record. Directly, the exception reaches the caller with a record only.
    if (python()) {
        // A package that raises fails the call, with the exception as the last error.
        EXPECT_FALSE(mt5_adapter::connect(logger, file.string()));
        ASSERT_EQ(journal->size(), 2u);
        EXPECT_EQ(journal->at(0),
                  "ERROR MT5 initialize FAILED: ('package_error', 'initialize raised "
                  "RuntimeError: initialize failed on purpose (faults)')");
        // The ERROR line is dropped so both backends leave just the record at index 0.
        journal->erase(journal->begin());
    } else {
        EXPECT_THROW(mt5_adapter::connect(logger, file.string()), RuntimeError);
        ASSERT_EQ(journal->size(), 1u);
        EXPECT_EQ(journal->at(0).rfind("RECORD mt5_initialize_exception exc=initialize failed on "
                                       "purpose (faults)",
                                       0),
                  0u);
    }

    state["faults"] = {{"initialize", "fail"}, {"last_error", {-6, "Authorization failed"}}};
    sim_write_state(file, state);
    EXPECT_FALSE(mt5_adapter::connect(logger, file.string()));
    // Index 1, because the record from the first step is still at index 0.
    EXPECT_EQ(journal->at(1), "ERROR MT5 initialize FAILED: (-6, 'Authorization failed')");

    state["faults"] = {{"account_info", true},
                       {"positions_get", true},
                       {"last_error", {-10004, "No IPC connection"}}};
    sim_write_state(file, state);
    // A login makes connect read the account, which fails on purpose; without one the account is
    // never read and connect succeeds.
    EXPECT_THROW(mt5_adapter::connect(logger, file.string(), "501"), RuntimeError);
    ASSERT_TRUE(mt5_adapter::connect(logger, file.string()));
    EXPECT_THROW(mt5_adapter::account_info(), RuntimeError);
    EXPECT_THROW(mt5_adapter::positions_snapshot(), RuntimeError);

    state["faults"] = {{"last_error_raise", true}};
    sim_write_state(file, state);
    mt5_adapter::terminal_info();  // the terminal reads the file again
    // Through Python the fault is wrapped once more, as the package's raise inside last_error.
    EXPECT_EQ(mt5_adapter::get_last_error_safe(),
              (LastError{"last_error_failed",
                         python() ? "RuntimeError: last_error raised RuntimeError: last_error "
                                    "failed on purpose (faults)"
                                  : "RuntimeError: last_error failed on purpose (faults)"}));
}

// A SimTerminal of its own on the attached file, so order_send answers with retcodes and comments
// rather than the adapter's errors.
TEST_F(SimTerminalTest, VolumesAreRoundedThenCheckedAgainstTheSymbolsLimits) {
    Json state = sim_demo_state();
    state["symbols"][1]["volume_min"] = 0.1;
    state["symbols"][1]["volume_max"] = 5;
    state["symbols"][1]["volume_step"] = 0.1;
    attach(state);
    SimTerminal direct;
    ASSERT_TRUE(direct.initialize(file.string()));

    // Reported whether the file holds them or not.
    const Json eur = *direct.symbol_info("EURUSD");
    // EURUSD's limits are not in the file; these defaults are reported in their place.
    EXPECT_EQ(eur["volume_min"], 0.01);
    EXPECT_EQ(eur["volume_max"], 100.0);
    EXPECT_EQ(eur["volume_step"], 0.01);
    EXPECT_EQ(direct.symbol_info("GBPUSD")->at("volume_step"), 0.1);

    // The volume is rounded to 8 decimals before the checks, so 1e-9 becomes 0.0 and is not
    // positive. 0.30000000000000004 becomes 0.3 and is accepted. 0.005 fails on volume_min before
    // volume_step is checked.
    const struct {
        const char* symbol;
        double volume;
        const char* refusal;  // null: done
    } cases[] = {
        {"EURUSD", 1e308, "Invalid volume: 1e+308 is above volume_max 100.0"},
        {"EURUSD", 0.000000001, "Invalid volume: 0.0 is not positive"},
        {"EURUSD", -0.1, "Invalid volume: -0.1 is not positive"},
        {"EURUSD", std::numeric_limits<double>::infinity(),
         "Invalid volume: Infinity is no number"},
        {"EURUSD", std::nan(""), "Invalid volume: NaN is no number"},
        {"EURUSD", 0.005, "Invalid volume: 0.005 is below volume_min 0.01"},
        {"EURUSD", 0.015, "Invalid volume: 0.015 is no multiple of volume_step 0.01"},
        {"EURUSD", 0.30000000000000004, nullptr},
        {"EURUSD", 100.0, nullptr},
        {"GBPUSD", 0.05, "Invalid volume: 0.05 is below volume_min 0.1"},
        {"GBPUSD", 0.25, "Invalid volume: 0.25 is no multiple of volume_step 0.1"},
        {"GBPUSD", 5.1, "Invalid volume: 5.1 is above volume_max 5.0"},
        {"GBPUSD", 0.7, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.symbol) + " " + format_double(c.volume));
        // Kept to show that a refusal leaves the state exactly as it was.
        const Json before = file_state();
        const std::optional<OrderResult> r =
            direct.order_send({{"action", TRADE_ACTION_DEAL},
                               {"symbol", c.symbol},
                               {"volume", c.volume},
                               {"type", ORDER_TYPE_BUY},
                               {"type_filling", ORDER_FILLING_IOC}});
        ASSERT_TRUE(r);
        if (c.refusal) {
            EXPECT_EQ(r->retcode, TRADE_RETCODE_INVALID_VOLUME);
            EXPECT_EQ(r->comment, c.refusal);
            EXPECT_EQ(file_state(), before) << "a refused order changed the file";
        } else {
            ASSERT_EQ(r->retcode, TRADE_RETCODE_DONE) << r->comment;
            // What the result reports is what the file holds.
            EXPECT_EQ(file_state()["positions"].back()["volume"], r->volume);
            // 0.30000000000000004 × 1e8 rounds to 30000000, so the result reports 0.3.
            EXPECT_EQ(r->volume, std::round(c.volume * 1e8) / 1e8);
        }
    }

    // A part must be tradable on its own; the whole position always closes.
    const Json positions = file_state()["positions"];
    // The last row accepted, 0.7 GBPUSD, is the last position written.
    const std::int64_t gbp = positions.back()["ticket"].get<std::int64_t>();  // 0.7 GBPUSD
    // A sell against that ticket closes all or part of it.
    auto close = [&](double volume) {
        return direct.order_send({{"action", TRADE_ACTION_DEAL},
                                  {"position", gbp},
                                  {"volume", volume},
                                  {"type", ORDER_TYPE_SELL},
                                  {"type_filling", ORDER_FILLING_IOC}});
    };
    EXPECT_EQ(close(0.05)->comment, "Invalid volume: 0.05 is below volume_min 0.1");
    // A close larger than the position is refused.
    EXPECT_EQ(close(0.8)->comment, "Invalid volume: 0.8 is more than the position's 0.7");
    EXPECT_EQ(close(0.2)->retcode, TRADE_RETCODE_DONE);
    // A plain 0.7 - 0.2 in doubles is 0.49999999999999994, so this pins the remainder to exactly
    // 0.5.
    EXPECT_EQ(file_state()["positions"].back()["volume"], 0.5);
    // Closing the whole rest, 0.5, removes the position from the file.
    EXPECT_EQ(close(0.5)->retcode, TRADE_RETCODE_DONE);
    EXPECT_EQ(file_state()["positions"].size(), positions.size() - 1);
}

// A login that does not match fails connect and leaves nothing attached: later queries throw, and
// the last error is the no-connection code.
TEST_P(BackendTest, LoginMismatchLeavesTheTerminalDetached) {
    attach(state_with_login(501));
    try {
        mt5_adapter::connect(logger, file.string(), "502");
        FAIL() << "no error";
    } catch (const RuntimeError& e) {
        EXPECT_STREQ(e.what(), "Connected MT5 login 501 does not match expected 502");
    }
    EXPECT_THROW(mt5_adapter::positions_snapshot(), RuntimeError);
    EXPECT_EQ(mt5_adapter::get_last_error_safe().code, SIM_ERR_NO_CONNECTION);
}

// Every TEST_P above runs once per backend from all_backends(), named by backend_name.
INSTANTIATE_TEST_SUITE_P(Terminals, BackendTest, ::testing::ValuesIn(all_backends()),
                         backend_name);

}  // namespace
}  // namespace kestrune::testing
