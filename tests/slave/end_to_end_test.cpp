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

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <random>
#include <set>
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
        start_hub();
    }
    void TearDown() override {
        slave_.reset();
        master_.reset();
        hub_.reset();
        fs::remove_all(dir_);
    }

    void start_master(std::chrono::seconds deadline = 20s) {
        master_ = std::make_unique<ChildProcess>(std::vector<std::string>{
            // Under ThreadSanitizer the master's reports (its credential store's D-Bus thread
            // inside uninstrumented GLib) go to a file instead of ending it: this test is
            // about the slave, whose own reports still end it.
            "/usr/bin/env", "--chdir=" + (dir_ / "master").string(), "QT_QPA_PLATFORM=offscreen",
            "TSAN_OPTIONS=halt_on_error=0:exitcode=0:log_path=" + (dir_ / "master-tsan").string(),
            BIN + "/kestrune-master", "--headless", "--terminal", master_file_.string(), "--hub",
            "127.0.0.1:" + port_, "--snap-ms", "100", "--autostart"});
        ASSERT_TRUE(master_->err_has("MASTER started", deadline)) << master_->err_text();
    }
    void start_slave(std::chrono::seconds deadline = 20s, std::vector<std::string> extra = {}) {
        std::vector<std::string> argv{BIN + "/kestrune-slave",
                                      "--headless",
                                      "--terminal",
                                      slave_file_.string(),
                                      "--hub",
                                      "127.0.0.1:" + port_,
                                      "--master-id",
                                      "501@Demo-1",
                                      "--multiplier",
                                      "0.5",
                                      "--suffix",
                                      ".x",
                                      "--data-dir",
                                      (dir_ / "slave-data").string(),
                                      "--autostart"};
        argv.insert(argv.end(), extra.begin(), extra.end());
        slave_ = std::make_unique<ChildProcess>(argv);
        ASSERT_TRUE(slave_->err_has("copying started", deadline)) << slave_->err_text();
    }
    void start_hub(std::chrono::seconds deadline = 10s) {
        hub_ = std::make_unique<ChildProcess>(std::vector<std::string>{
            BIN + "/kestrune-hub", "--host", "127.0.0.1", "--port", port_});
        ASSERT_EQ(hub_->out_line(deadline).value_or(""), "listening 127.0.0.1:" + port_)
            << hub_->err_text();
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
    ASSERT_TRUE(slave_->err_has("following master 501@Demo-1", 20s)) << slave_->err_text();
    const std::string a =
        opened_ticket(sim(master_file_, {"open", "EURUSD", "BUY", "0.3", "--sl", "1.05"}));
    const std::string b = opened_ticket(sim(master_file_, {"open", "GBPUSD", "SELL", "0.2"}));
    expect_converged("after the first opens");

    // The slave dies without a word and comes back; the trader goes on once it is back.
    slave_->signal(SIGKILL);
    slave_->wait(10s);
    start_slave();
    ASSERT_TRUE(slave_->err_has("following master 501@Demo-1", 20s)) << slave_->err_text();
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

// Chaos: a trader plays on the master's file while the hub is killed and started again three
// times, the slave twice and the master once, at moments drawn from a fixed seed. Every open
// carries a take-profit of its own that no later step changes, so that the copies of one master
// ticket can be told apart in the slave's file: sampled all along, no take-profit is ever held
// twice. After the trader stops, within a snapshot period or two, the slave holds exactly the
// master's positions, mapped and scaled.
std::multiset<std::string> expected_with_stops(const Json& master) {
    std::multiset<std::string> out;
    for (const Json& p : master["positions"])
        out.insert(p["symbol"].get<std::string>() + ".x " + (p["type"] == 0 ? "BUY" : "SELL") +
                   " " +
                   format_double(copier::floor_to_step(p["volume"].get<double>() * 0.5, 0.01)) +
                   " sl=" + format_double(p["sl"].get<double>()) +
                   " tp=" + format_double(p["tp"].get<double>()));
    return out;
}
std::multiset<std::string> copies_with_stops(const Json& slave) {
    std::multiset<std::string> out;
    for (const Json& p : slave["positions"])
        out.insert(p["symbol"].get<std::string>() + " " + (p["type"] == 0 ? "BUY" : "SELL") + " " +
                   format_double(p["volume"].get<double>()) +
                   " sl=" + format_double(p["sl"].get<double>()) +
                   " tp=" + format_double(p["tp"].get<double>()));
    return out;
}

TEST_F(Chain, ChaosEndsWithTheMastersPositionsAndNeverACopyTwice) {
    std::mt19937 rng(20261216);
    auto pick = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
    constexpr int STEPS = 40;
    // Which step is followed by which kill: 3 hub, 2 slave, 1 master, at distinct steps.
    std::map<int, std::string> kills;
    for (const char* what : {"hub", "hub", "hub", "slave", "slave", "master"}) {
        int at = pick(3, STEPS - 3);
        while (kills.count(at)) at = at % (STEPS - 4) + 3;
        kills[at] = what;
    }
    // Generous: under ThreadSanitizer each start takes seconds.
    const std::vector<std::string> slave_args{"--max-open-age", "600"};
    start_master(60s);
    start_slave(60s, slave_args);

    std::atomic<bool> sampling{true};
    std::atomic<int> samples{0};
    std::mutex doubled_m;
    std::string doubled;
    std::thread sampler([&] {
        while (sampling) {
            try {
                std::map<double, int> by_tp;
                // The state is held for the loop: a range over a member of a temporary would
                // outlive the temporary.
                const Json state = read_state(slave_file_);
                for (const Json& p : state.at("positions"))
                    if (++by_tp[p["tp"].get<double>()] == 2) {
                        std::lock_guard lock(doubled_m);
                        doubled += "tp=" + format_double(p["tp"].get<double>()) + " ";
                    }
                ++samples;
            } catch (const std::exception&) {
                // The file between two writes: the next sample reads it whole.
            }
            std::this_thread::sleep_for(25ms);
        }
    });

    std::vector<std::string> open;  // master tickets the trader believes open
    int next_tp = 0;
    for (int step = 0; step < STEPS; ++step) {
        const int action = open.size() < 2 ? 0 : pick(0, 9);
        if (action <= 3 && open.size() < 8) {
            const char* symbol = pick(0, 1) ? "EURUSD" : "GBPUSD";
            const char* side = pick(0, 1) ? "BUY" : "SELL";
            const std::string vol = format_double(0.02 * pick(2, 10));
            const std::string tp = format_double(2.0 + 0.001 * ++next_tp);
            const std::string t =
                opened_ticket(sim(master_file_, {"open", symbol, side, vol, "--tp", tp}));
            if (!t.empty()) open.push_back(t);
        } else if (action <= 5) {
            const Json master = read_state(master_file_);
            const std::string t = open[pick(0, static_cast<int>(open.size()) - 1)];
            for (const Json& p : master["positions"])
                if (std::to_string(p["ticket"].get<long long>()) == t &&
                    p["volume"].get<double>() > 0.05)
                    sim(master_file_, {"partial", t, "0.02"});
        } else if (action <= 7) {
            const std::string t = open[pick(0, static_cast<int>(open.size()) - 1)];
            sim(master_file_, {"modify", t, "--sl", format_double(0.5 + 0.01 * pick(1, 40))});
        } else {
            const auto at = open.begin() + pick(0, static_cast<int>(open.size()) - 1);
            sim(master_file_, {"close", *at});
            open.erase(at);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(pick(50, 300)));
        auto kill = kills.find(step);
        if (kill == kills.end()) continue;
        SCOPED_TRACE("step " + std::to_string(step) + ": " + kill->second);
        if (kill->second == "hub") {
            hub_->signal(SIGKILL);
            hub_->wait(20s);
            std::this_thread::sleep_for(std::chrono::milliseconds(pick(100, 1500)));
            start_hub(60s);
        } else if (kill->second == "slave") {
            slave_->signal(SIGKILL);
            slave_->wait(20s);
            start_slave(60s, slave_args);
        } else {
            master_->signal(SIGKILL);
            master_->wait(20s);
            start_master(60s);
        }
        if (HasFatalFailure()) break;
    }

    // The trader stopped: within a snapshot period or two everything is in place.
    const bool ok = wait_for(
        [&] {
            return copies_with_stops(read_state(slave_file_)) ==
                   expected_with_stops(read_state(master_file_));
        },
        90s);
    sampling = false;
    sampler.join();
    EXPECT_TRUE(ok) << "master: " << text(expected_with_stops(read_state(master_file_)))
                    << "\nslave:  " << text(copies_with_stops(read_state(slave_file_)))
                    << "\nslave log:\n"
                    << (slave_ ? slave_->err_text() : "");
    EXPECT_GT(samples.load(), 100);
    EXPECT_NE(slave_->err_text().find("SNAPSHOT seq="), std::string::npos);
    EXPECT_EQ(doubled, "") << "a master ticket had two copies at some moment";
}

}  // namespace
}  // namespace kestrune
