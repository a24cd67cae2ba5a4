// The whole chain with the built programs: a trader (kestrune-sim) on the master's terminal
// file -> kestrune-master --headless -> kestrune-hub -> kestrune-slave --headless, which copies
// onto its own terminal file with multiplier 0.5 and the symbol suffix ".x". The slave is
// killed and started again in the middle, and the master is restarted (it announces every
// open position again): in the end the slave holds exactly one copy per master position,
// mapped and scaled.
#include "copier/volume_rules.h"
#include "core/json.h"
#include "mt5/sim_terminal.h"
#include "tools/process.h"
#include "transport/socket.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <thread>

namespace kestrune {
namespace {

namespace fs = std::filesystem;
using testing::ChildProcess;
using namespace std::chrono_literals;

const std::string BIN = KESTRUNE_BIN_DIR;

Json read_state(const fs::path& p) {
    std::ifstream in(p);
    std::stringstream text;
    text << in.rdbuf();
    return json_parse(text.str());
}

// Runs kestrune-sim on a file to its end; returns its standard output's first line.
std::string sim(const fs::path& file, std::vector<std::string> args) {
    std::vector<std::string> argv{BIN + "/kestrune-sim", "--file", file.string()};
    argv.insert(argv.end(), args.begin(), args.end());
    ChildProcess p(argv);
    auto line = p.out_line(10s);
    EXPECT_EQ(p.wait(10s), 0) << p.err_text();
    return line.value_or("");
}

std::string opened_ticket(const std::string& line) {
    // "opened ticket=1001 EURUSD BUY ..."
    const auto at = line.find("ticket=");
    return at == std::string::npos ? "" : line.substr(at + 7, line.find(' ', at) - at - 7);
}

// Waits until `pred` holds, polling; false at the deadline.
template <typename Pred>
bool wait_for(Pred pred, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
        if (pred()) return true;
        std::this_thread::sleep_for(20ms);
    }
    return pred();
}

// "SYMBOL SIDE VOLUME" of every position, master positions mapped and scaled as the slave
// should copy them.
std::multiset<std::string> expected_copies(const Json& master) {
    std::multiset<std::string> out;
    for (const Json& p : master["positions"]) {
        const double v = copier::copy_volume(p["volume"].get<double>(), 0.5, {}, false).volume;
        if (v == 0.0) continue;
        out.insert(p["symbol"].get<std::string>() + ".x " + (p["type"] == 0 ? "BUY" : "SELL") +
                   " " + format_double(v));
    }
    return out;
}
std::multiset<std::string> copies(const Json& slave) {
    std::multiset<std::string> out;
    for (const Json& p : slave["positions"])
        out.insert(p["symbol"].get<std::string>() + " " + (p["type"] == 0 ? "BUY" : "SELL") + " " +
                   format_double(p["volume"].get<double>()));
    return out;
}
std::string text(const std::multiset<std::string>& s) {
    std::string out;
    for (const auto& x : s) out += x + "; ";
    return out;
}

class Chain : public ::testing::Test {
  protected:
    void SetUp() override {
        dir_ = fs::temp_directory_path() / ("kestrune-slave-e2e-" + std::to_string(::getpid()));
        fs::remove_all(dir_);
        fs::create_directories(dir_ / "master");
        master_file_ = dir_ / "master.json";
        slave_file_ = dir_ / "slave.json";
        sim_write_state(master_file_, sim_demo_state());
        Json slave = sim_demo_state();
        slave["account"]["login"] = 777;
        for (Json& s : slave["symbols"]) s["name"] = s["name"].get<std::string>() + ".x";
        sim_write_state(slave_file_, slave);
        port_ = std::to_string(Listener::listen("127.0.0.1", 0)->local_port());
        hub_ = std::make_unique<ChildProcess>(std::vector<std::string>{
            BIN + "/kestrune-hub", "--host", "127.0.0.1", "--port", port_});
        ASSERT_EQ(hub_->out_line(10s).value_or(""), "listening 127.0.0.1:" + port_)
            << hub_->err_text();
    }
    void TearDown() override {
        slave_.reset();
        master_.reset();
        hub_.reset();
        fs::remove_all(dir_);
    }

    void start_master() {
        master_ = std::make_unique<ChildProcess>(std::vector<std::string>{
            // Under ThreadSanitizer the master's reports (its credential store's D-Bus thread
            // inside uninstrumented GLib) go to a file instead of ending it: this test is
            // about the slave, whose own reports still end it.
            "/usr/bin/env", "--chdir=" + (dir_ / "master").string(), "QT_QPA_PLATFORM=offscreen",
            "TSAN_OPTIONS=halt_on_error=0:exitcode=0:log_path=" + (dir_ / "master-tsan").string(),
            BIN + "/kestrune-master", "--headless", "--terminal", master_file_.string(), "--hub",
            "127.0.0.1:" + port_, "--snap-ms", "100", "--autostart"});
        ASSERT_TRUE(master_->err_has("MASTER started", 20s)) << master_->err_text();
    }
    void start_slave() {
        slave_ = std::make_unique<ChildProcess>(std::vector<std::string>{
            BIN + "/kestrune-slave", "--headless", "--terminal", slave_file_.string(), "--hub",
            "127.0.0.1:" + port_, "--master-id", "501@Demo-1", "--multiplier", "0.5", "--suffix",
            ".x", "--data-dir", (dir_ / "slave-data").string(), "--autostart"});
        ASSERT_TRUE(slave_->err_has("following master 501@Demo-1", 20s)) << slave_->err_text();
    }
    // Waits for the slave's file to hold the master's positions, mapped and scaled.
    void expect_converged(const char* when) {
        SCOPED_TRACE(when);
        const bool ok = wait_for(
            [&] {
                return copies(read_state(slave_file_)) == expected_copies(read_state(master_file_));
            },
            20s);
        EXPECT_TRUE(ok) << "master: " << text(expected_copies(read_state(master_file_)))
                        << "\nslave:  " << text(copies(read_state(slave_file_))) << "\nslave log:\n"
                        << (slave_ ? slave_->err_text() : "");
    }

    fs::path dir_, master_file_, slave_file_;
    std::string port_;
    std::unique_ptr<ChildProcess> hub_, master_, slave_;
};

TEST_F(Chain, SlaveFollowsTheTraderThroughRestartsWithoutDoublingOrLosingACopy) {
    start_master();
    start_slave();
    const std::string a =
        opened_ticket(sim(master_file_, {"open", "EURUSD", "BUY", "0.3", "--sl", "1.05"}));
    const std::string b = opened_ticket(sim(master_file_, {"open", "GBPUSD", "SELL", "0.2"}));
    expect_converged("after the first opens");

    // The slave dies without a word and comes back; the trader goes on once it is back.
    slave_->signal(SIGKILL);
    slave_->wait(10s);
    start_slave();
    sim(master_file_, {"partial", a, "0.1"});
    sim(master_file_, {"modify", a, "--sl", "1.09", "--tp", "1.2"});
    sim(master_file_, {"close", b});
    sim(master_file_, {"open", "EURUSD", "SELL", "0.1"});
    expect_converged("after the slave's restart");

    // A restarted master announces every open position again: nothing is copied twice.
    master_->signal(SIGTERM);
    ASSERT_TRUE(master_->wait(15s).has_value());
    start_master();
    ASSERT_TRUE(slave_->err_has("OPEN master=" + a + ": already copied", 20s))
        << slave_->err_text();
    expect_converged("after the master's restart");
    const Json slave = read_state(slave_file_);
    for (const Json& p : slave["positions"]) {
        EXPECT_EQ(p["magic"], 777001);
        EXPECT_EQ(p["comment"], "KESTRUNE_SLAVE");
        if (p["symbol"] == "EURUSD.x" && p["type"] == 0) {
            EXPECT_EQ(p["sl"], 1.09);
            EXPECT_EQ(p["tp"], 1.2);
        }
    }
    EXPECT_TRUE(fs::exists(dir_ / "slave-data" / "copybook.json"));
    EXPECT_TRUE(fs::exists(dir_ / "slave-data" / "settings.json"));
    EXPECT_NE(slave_->err_text().find("latency_ms detect->arrival="), std::string::npos);
}

}  // namespace
}  // namespace kestrune
