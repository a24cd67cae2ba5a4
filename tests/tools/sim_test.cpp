// kestrune-sim, run as its own process against a terminal file that this process watches
// through the adapter, as the master would.
#include "core/utils.h"
#include "mt5/mt5_adapter.h"
#include "mt5/sim_terminal.h"

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace kestrune {
namespace {

namespace fs = std::filesystem;

// `code` stays -1 when the tool did not exit normally.
struct Outcome {
    int code = -1;
    std::string out;
    std::string err;
};

// A file that cannot be opened reads as an empty string.
std::string read_text(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream buf;
    buf << in.rdbuf();
    return buf.str();
}

// Single quotes keep the shell from interpreting anything. An embedded quote closes the quoting,
// adds an escaped quote and reopens it: it's becomes 'it'\''s'.
std::string quote(const std::string& arg) {
    std::string out = "'";
    for (char c : arg) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

// Each test gets its own directory. A SimTerminal is installed as this process's terminal API, so
// the adapter reads the same file the tool writes. TearDown restores the previous one.
class SimToolTest : public ::testing::Test {
  protected:
    void SetUp() override {
        fs::create_directories(dir);
        previous = set_terminal_api(std::make_shared<SimTerminal>());
    }
    void TearDown() override {
        set_terminal_api(previous);
        std::error_code ignored;
        // The error_code overload keeps teardown from throwing when removal fails.
        fs::remove_all(dir, ignored);
    }

    // Runs kestrune-sim --file <file> args...; standard output and error kept apart.
    Outcome sim(const std::vector<std::string>& args, bool with_file = true) {
        // std::system runs the command through the shell, which is why every part goes through
        // quote().
        std::string cmd = quote(std::string(KESTRUNE_BIN_DIR) + "/kestrune-sim");
        if (with_file) cmd += " --file " + quote(file.string());
        for (const auto& a : args) cmd += " " + quote(a);
        // Standard output and error go to separate files, so the tests can compare each one
        // exactly.
        cmd += " >" + quote((dir / "out").string()) + " 2>" + quote((dir / "err").string());
        int status = std::system(cmd.c_str());
        Outcome r;
        r.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        r.out = read_text(dir / "out");
        r.err = read_text(dir / "err");
        // The capture files are removed, so only the terminal file stays in the directory, as the
        // refusal test checks at its end.
        fs::remove(dir / "out");
        fs::remove(dir / "err");
        return r;
    }

    // uuid4() keeps the directories of different tests and runs apart.
    fs::path dir = fs::temp_directory_path() / ("kestrune-sim-" + uuid4());
    fs::path file = dir / "master.json";
    std::shared_ptr<TerminalApi> previous;
};

TEST_F(SimToolTest, TradesThatTheAdapterSeesBetweenTwoSnapshots) {
    // EURUSD is given by name only; FOO comes with bid 1.5 and ask 1.6.
    Outcome init = sim({"init", "--login", "777", "--server", "Live-2", "--balance", "500",
                        "--symbols", "EURUSD,FOO:1.5:1.6"});
    ASSERT_EQ(init.code, 0) << init.err;
    // The adapter connects to the file the tool created, with login "777".
    ASSERT_TRUE(mt5_adapter::connect(nullptr, file.string(), "777"));
    EXPECT_EQ(mt5_adapter::account_info()["server"], "Live-2");
    EXPECT_TRUE(mt5_adapter::positions_snapshot().empty());

    Outcome open =
        sim({"open", "FOO", "SELL", "0.5", "--sl", "1.7", "--magic", "12", "--comment", "by hand"});
    ASSERT_EQ(open.code, 0) << open.err;
    // A SELL opens at the bid, 1.5. The first ticket is expected to be 1001.
    EXPECT_EQ(open.out, "opened ticket=1001 FOO SELL vol=0.5 price=1.5\n");
    const PositionInfo opened = mt5_adapter::positions_snapshot().at(1001);
    // The open time is copied from the snapshot itself, so only the other fields are compared.
    EXPECT_EQ(opened, (PositionInfo{1001, "FOO", 0.5, "SELL", 1.5, 1.7, 0.0, 12, "by hand",
                                    opened.time}));

    EXPECT_EQ(sim({"modify", "1001", "--tp", "1.4"}).out, "modified ticket=1001 sl=1.7 tp=1.4\n");
    EXPECT_EQ(mt5_adapter::positions_snapshot().at(1001).tp, 1.4);
    // Closing part of a SELL uses the ask, 1.6. The position keeps 0.5 - 0.2 = 0.3.
    EXPECT_EQ(sim({"partial", "1001", "0.2"}).out, "partly closed ticket=1001 vol=0.2 price=1.6\n");
    EXPECT_EQ(mt5_adapter::positions_snapshot().at(1001).volume, 0.3);

    Outcome show = sim({"show"});
    // The summary shows the account, then each symbol as bid/ask, then one line per position.
    EXPECT_EQ(show.out,
              "account 777 on Live-2 balance=500.0 equity=500.0 USD\n"
              "symbols: EURUSD 1.1/1.1002 FOO 1.5/1.6\n"
              "1001 FOO SELL vol=0.3 open=1.5 sl=1.7 tp=1.4 profit=0.0 magic=12 "
              "comment=\"by hand\"\n");

    // An order of the adapter and one of the tool on the same file both stay.
    std::int64_t mine = mt5_adapter::open_market("EURUSD", "BUY", 0.1, 0.0, 0.0, 5);
    EXPECT_EQ(sim({"close", "1001"}).code, 0);
    PositionSnapshot snap = mt5_adapter::positions_snapshot();
    ASSERT_EQ(snap.size(), 1u);
    EXPECT_TRUE(snap.contains(mine));
}

TEST_F(SimToolTest, BadArgumentsAreRefusedInOneLineAndTheFileStaysAsItWas) {
    ASSERT_EQ(sim({"init"}).code, 0);
    ASSERT_EQ(sim({"open", "EURUSD", "BUY", "0.1"}).code, 0);
    // The file before any refusal. Each refused command must leave it byte for byte the same,
    // print nothing to standard output and give exit 2 with one error line.
    const std::string before = read_text(file);
    struct Case {
        std::vector<std::string> args;
        std::string error;
    } cases[] = {
        {{}, "no command (init, show, open, modify, close, partial, play); see --help"},
        {{"buy"}, "unknown command: buy"},
        {{"init"}, "terminal file exists: " + file.string() + " (use --force)"},
        {{"open", "EURUSD", "BUY"}, "open takes SYMBOL BUY|SELL VOLUME"},
        {{"open", "EURUSD", "buy", "0.1"}, "side must be BUY or SELL: 'buy'"},
        {{"open", "EURUSD", "BUY", "abc"}, "bad number for VOLUME: 'abc'"},
        {{"open", "EURUSD", "BUY", "nan"}, "bad number for VOLUME: 'nan'"},
        {{"open", "EURUSD", "BUY", "1e999"}, "bad number for VOLUME: '1e999'"},
        {{"open", "EURUSD", "BUY", "-1"}, "VOLUME must be positive: '-1'"},
        {{"open", "EURUSD", "BUY", "0.1", "--sl", "1,1"}, "bad number for --sl: '1,1'"},
        {{"open", "EURUSD", "BUY", "0.1", "--sl"}, "option --sl needs a value"},
        {{"open", "EURUSD", "BUY", "0.1", "--bogus", "1"}, "unknown option for open: --bogus"},
        {{"open", "XYZ", "BUY", "0.1"}, "unknown symbol: XYZ"},
        {{"modify", "1001"}, "modify needs --sl or --tp"},
        {{"modify", "99", "--sl", "1"}, "unknown ticket: 99"},
        {{"close", "12x"}, "bad number for TICKET: '12x'"},
        {{"close", "99999999999999999999"}, "bad number for TICKET: '99999999999999999999'"},
        {{"partial", "1001", "0.1"},
         "VOLUME must be less than the position's volume 0.1 (use close)"},
        {{"partial", "1001", "0"}, "VOLUME must be positive: '0'"},
        {{"play", "--count", "-3"}, "--count must not be negative: '-3'"},
        {{"play", "--min-ms", "9", "--max-ms", "2"}, "need 0 <= --min-ms <= --max-ms"},
        {{"init", "--force", "--symbols", "EURUSD,:1:2"},
         "bad symbol in --symbols: ':1:2' (NAME or NAME:BID:ASK)"},
        {{"init", "--force", "--login", "x"}, "bad number for --login: 'x'"},
    };
    for (const auto& c : cases) {
        std::string shown;
        for (const auto& a : c.args) shown += a + " ";
        SCOPED_TRACE(shown);
        Outcome r = sim(c.args);
        EXPECT_EQ(r.code, 2);
        EXPECT_EQ(r.err, "kestrune-sim: error: " + c.error + "\n");
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(read_text(file), before);
    }
    // sim() removes its capture files, so any other entry is a temporary file the tool left
    // behind.
    for (const auto& entry : fs::directory_iterator(dir))
        EXPECT_EQ(entry.path().filename(), "master.json") << "a temporary file was left";
}

// These volumes parse as numbers but the terminal refuses them. That gives exit 1 instead of the
// argument error 2, with nothing printed as done and the file unchanged.
TEST_F(SimToolTest, AVolumeTheTerminalCannotRecordIsRefusedNotReportedAsDone) {
    ASSERT_EQ(sim({"init"}).code, 0);
    const std::string before = read_text(file);
    const std::pair<const char*, const char*> cases[] = {
        {"1e308", "Invalid volume: 1e+308 is above volume_max 100.0"},
        {"0.000000001", "Invalid volume: 0.0 is not positive"},
        {"0.123", "Invalid volume: 0.123 is no multiple of volume_step 0.01"},
    };
    for (const auto& [volume, why] : cases) {
        SCOPED_TRACE(volume);
        Outcome r = sim({"open", "EURUSD", "BUY", volume});
        EXPECT_EQ(r.code, 1);
        EXPECT_EQ(r.out, "");
        EXPECT_NE(r.err.find(why), std::string::npos) << r.err;
        EXPECT_EQ(read_text(file), before);
    }
    // What is printed is what the file holds.
    Outcome ok = sim({"open", "EURUSD", "BUY", "0.30000000000000004"});
    ASSERT_EQ(ok.code, 0) << ok.err;
    EXPECT_NE(ok.out.find(" vol=0.3 "), std::string::npos) << ok.out;
    EXPECT_EQ(json_parse(read_text(file))["positions"][0]["volume"], 0.3);
}

TEST_F(SimToolTest, MissingOrBrokenFilesAreClearErrors) {
    Outcome missing = sim({"show"});
    EXPECT_EQ(missing.code, 2);
    EXPECT_EQ(missing.err, "kestrune-sim: error: terminal file not found: " + file.string() + "\n");

    // The broken file must be reported and left as it is.
    std::ofstream(file) << "{ not json";
    Outcome broken = sim({"close", "1"});
    EXPECT_EQ(broken.code, 2);
    EXPECT_EQ(broken.err.rfind("kestrune-sim: error: terminal file is not JSON: ", 0), 0u);
    EXPECT_EQ(read_text(file), "{ not json");

    // Without --file, the message names both ways to give the path.
    Outcome no_file = sim({"show"}, /*with_file=*/false);
    EXPECT_EQ(no_file.code, 2);
    EXPECT_EQ(no_file.err,
              "kestrune-sim: error: no terminal file: give --file PATH or set "
              "KESTRUNE_TERMINAL_FILE\n");
}

TEST_F(SimToolTest, PlayIsBoundedAndLeavesASoundFile) {
    ASSERT_EQ(sim({"init"}).code, 0);
    // 25 steps with delays of 0 to 1 ms and a fixed seed. Each step prints one line.
    Outcome play = sim({"play", "--count", "25", "--min-ms", "0", "--max-ms", "1", "--seed", "7"});
    ASSERT_EQ(play.code, 0) << play.err;
    std::istringstream lines(play.out);
    int count = 0;
    for (std::string line; std::getline(lines, line);) ++count;
    EXPECT_EQ(count, 25);
    EXPECT_NE(play.out.find("opened ticket="), std::string::npos);
    // An empty result from sim_state_problem means the file left behind passes its check.
    EXPECT_EQ(sim_state_problem(json_parse(read_text(file))), "");

    // --duration bounds the run by time instead of by a count of steps.
    Outcome timed = sim({"play", "--duration", "0.05", "--min-ms", "0", "--max-ms", "5"});
    EXPECT_EQ(timed.code, 0) << timed.err;
}

}  // namespace
}  // namespace kestrune
