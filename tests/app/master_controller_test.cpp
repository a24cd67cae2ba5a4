// The master's behaviour without its window: the simulated terminal on a state file, a scripted
// hub on loopback, the real hub client, real Qt timers.
#include "app/master_controller.h"

#include "fakes/scripted_hub.h"
#include "mt5/sim_terminal.h"
#include "support/capture_sink.h"
#include "support/qt_app.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <QElapsedTimer>
#include <QTest>

#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <thread>

namespace kestrune {
namespace {

namespace fs = std::filesystem;
using test::ScriptedHub;

// Builds one open position as the simulated terminal stores it. Only ticket, volume, symbol,
// comment and stop loss vary. The opening price is always 1.1, so passing sl = 1.1 puts the stop
// exactly on the opening price, which the event test reads as a break-even move. Type 0 is what
// the controller logs as BUY.
Json position(std::int64_t ticket, double volume, const char* symbol = "EURUSD",
              const char* comment = "", double sl = 0.0) {
    return Json{{"ticket", ticket}, {"time", 1700000000}, {"type", 0},    {"magic", 0},
                {"volume", volume}, {"price_open", 1.1},  {"sl", sl},     {"tp", 0.0},
                {"profit", 0.0},    {"symbol", symbol},   {"comment", comment}};
}

// Each test gets a temporary directory named after the process id and the test name, so concurrent
// runs and reruns never share files. The state member mirrors the terminal file, and the simulated
// terminal sees a change only after save_state writes it out.
class MasterControllerTest : public ::testing::Test {
protected:
    void SetUp() override {
        test::qt_app();
        dir = fs::temp_directory_path() /
              ("kestrune-master-" + std::to_string(::getpid()) + "-" +
               ::testing::UnitTest::GetInstance()->current_test_info()->name());
        // Leftovers from an earlier run are removed first. The constructor reads
        // data/master_settings.json, so a stale file would change the defaults a test sees.
        fs::remove_all(dir);
        fs::create_directories(dir);
        terminal_file = dir / "terminal.json";
        state = sim_demo_state();
        save_state();
        // Installs the simulated terminal as the process-wide terminal implementation; TearDown
        // puts nullptr back so no later test inherits it.
        set_terminal_api(std::make_shared<SimTerminal>());
    }

    void TearDown() override {
        // The controller is destroyed first, then the hub, then the terminal implementation is
        // cleared, and only then is the directory removed.
        master.reset();
        hub.reset();
        set_terminal_api(nullptr);
        fs::remove_all(dir);
    }

    void save_state() { sim_write_state(terminal_file, state); }
    // Replaces the whole position list. A ticket left out of the new list therefore reads as
    // closed at the controller's next poll.
    void set_positions(std::vector<Json> ps) {
        state["positions"] = Json::array();
        for (auto& p : ps) state["positions"].push_back(std::move(p));
        save_state();
    }

    // Each call builds a fresh controller and replaces any earlier one, together with its log
    // capture. Unknown environment names read as an empty string. Retry, reconnect and timeout
    // values are in milliseconds or tenths of seconds so tests finish quickly. The metrics clock
    // returns the fixture's now, and metrics posting is replaced by a recorder that always answers
    // 200.
    MasterController& make(std::map<std::string, std::string> env_values = {}) {
        MasterOptions o;
        o.work_dir = dir;
        o.log_file = false;
        o.env = [env_values](const char* n) {
            auto it = env_values.find(n);
            return it == env_values.end() ? std::string() : it->second;
        };
        o.credentials = store;
        o.registration = {25, 200};
        o.mt5_retry_min_ms = 20;
        o.mt5_retry_max_ms = 80;
        o.client_defaults.reconnect_min_s = 0.05;
        o.client_defaults.reconnect_max_s = 0.2;
        o.client_defaults.socket_timeout_s = 2.0;
        // The throttle never reads the wall clock; tests move time forward by adding to now.
        o.clock = [this] { return now; };
        o.metrics.wake_poll_s = 0.01;
        // The sleep hook does nothing, so the metrics worker never actually waits.
        o.metrics.sleep = [](double) {};
        o.metrics.post = [this](const MetricsConfig&, const Json& body) -> HttpResult {
            // posted is guarded by posted_m because this hook and posted_count may run on
            // different threads.
            std::lock_guard lk(posted_m);
            posted.push_back(body);
            return {200, Json::object()};
        };
        master = std::make_unique<MasterController>(std::move(o), dialogs);
        logs = test::capture(master->log());
        return *master;
    }

    // An empty login means no login check at all; the "attached" case connects with it.
    void use_terminal(const std::string& login = "") {
        master->set_field(MasterController::Field::mt5_terminal, terminal_file.string());
        master->set_field(MasterController::Field::expected_login, login);
    }

    // The hub listens on a loopback port of its own choosing and acknowledges HELLO, with the
    // given token if there is one. This only fills in the Host and Port fields; nothing connects
    // until connect_hub.
    void start_hub(std::optional<std::string> token = std::nullopt) {
        hub = std::make_unique<ScriptedHub>();
        hub->set_hello_answer(ScriptedHub::HelloAnswer::ack, std::move(token));
        master->set_field(MasterController::Field::hub_host, "127.0.0.1");
        master->set_field(MasterController::Field::hub_port, std::to_string(hub->port()));
    }

    // Connect MT5 and HUB, wait for the acknowledgement, Start.
    void run_master() {
        // ASSERT inside a void helper returns from the helper only. The calling test continues
        // after a failure here unless it checks for it.
        use_terminal();
        master->connect_mt5();
        ASSERT_TRUE(master->connected_mt5());
        master->connect_hub();
        // qWaitFor keeps the Qt event loop turning, so the client's callbacks run while the test
        // waits, for at most 5000 ms.
        ASSERT_TRUE(QTest::qWaitFor([&] { return master->hello_acked(); }, 5000));
        master->start();
        ASSERT_TRUE(master->running());
    }

    // The trading events the hub received, as "EVENT ticket".
    std::vector<std::string> trading_events() {
        std::vector<std::string> out;
        // Every message other than HELLO and SNAPSHOT must carry payload.master_ticket. Without
        // it, get<long long> throws and the test fails.
        for (const Json& m : hub->received()) {
            const std::string ev = m.value("event", std::string());
            if (ev == "HELLO" || ev == "SNAPSHOT") continue;
            out.push_back(ev + " " + std::to_string(m["payload"]["master_ticket"].get<long long>()));
        }
        return out;
    }

    bool wait_events(std::size_t n) {
        // Waits for at least n events, so extra events do not end the wait early as a failure; the
        // exact list is compared afterwards.
        return QTest::qWaitFor([&] { return trading_events().size() >= n; }, 5000);
    }

    std::string read_settings() const {
        std::ifstream in(dir / "data" / "master_settings.json", std::ios::binary);
        // Returns an empty string when the file does not exist, because the stream then yields no
        // characters.
        return std::string((std::istreambuf_iterator<char>(in)), {});
    }

    std::size_t posted_count() {
        std::lock_guard lk(posted_m);
        return posted.size();
    }

    // Starts at 1000 s; metrics tests trace throttle decisions from this value.
    double now = 1000.0;  // the metrics throttle's clock
    std::mutex posted_m;
    std::vector<Json> posted;  // snapshots that reached the (fake) backend
    fs::path dir;
    fs::path terminal_file;
    Json state;
    std::shared_ptr<MemoryCredentialStore> store = std::make_shared<MemoryCredentialStore>();
    // Records every message box and file request instead of showing it, so tests compare the exact
    // kind, title and text.
    ScriptedDialogs dialogs;
    std::unique_ptr<MasterController> master;
    std::shared_ptr<test::CaptureSink> logs;
    std::unique_ptr<ScriptedHub> hub;
};

// Environment values are trimmed (" b9 " becomes "b9"), and ACCOUNT_KEY fills the hub account key.
// The data directory exists as soon as the controller is built.
TEST_F(MasterControllerTest, ConstructionDefaults) {
    MasterController& m = make({{"APP_BUILD_ID", " b9 "}, {"ACCOUNT_KEY", "k1"}});
    EXPECT_EQ(m.session_id().size(), 36u);
    EXPECT_EQ(m.device_fingerprint().size(), 64u);
    EXPECT_EQ(m.app_build_id(), "b9");
    EXPECT_EQ(m.fields().hub_account_key, "k1");
    EXPECT_EQ(m.status_text(), "MT5: disconnected | HUB: disconnected");
    EXPECT_FALSE(m.running());
    EXPECT_FALSE(m.has_client());
    EXPECT_TRUE(fs::is_directory(dir / "data"));
    // A saved "localhost" and port 0 pass through the Local preset.
    std::ofstream(dir / "data" / "master_settings.json") << R"({"hub_host":"localhost","hub_port":0})";
    MasterController& again = make();
    EXPECT_EQ(again.fields().hub_host, "127.0.0.1");
    EXPECT_EQ(again.fields().hub_port, "5005");
}

// Table-driven. Each case starts from a fresh demo state and a new controller, so boxes and
// connections never carry over between cases. When was_connected is set, a good connection is made
// first, to check what a failing second connect leaves behind.
TEST_F(MasterControllerTest, ConnectMt5Outcomes) {
    struct Case {
        const char* name;
        Json faults;
        std::string login;
        bool was_connected;
        bool connected;
        std::string box;  // the "MT5 error" text, empty for none
    };
    // The demo account's login is 501, so " 501 " matches once trimmed. In "initialise fails" the
    // login "abc" is never checked, because initialize fails first and only its message appears.
    const Case cases[] = {
        {"attached", Json(), "", false, true, ""},
        {"attached with the expected login and blanks", Json(), " 501 ", false, true, ""},
        {"initialise fails", Json{{"initialize", "fail"}, {"last_error", Json::array({-1, "no terminal"})}},
         "abc", false, false, "MT5 initialize failed. last_error=(-1, 'no terminal')"},
        {"login not numeric", Json(), "abc", true, false, "Expected login must be numeric"},
        {"login differs", Json(), "777", true, false, "Connected MT5 login 501 does not match expected 777"},
        {"initialise raises", Json{{"initialize", "raise"}}, "", true, false,
         "initialize failed on purpose (faults)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        dialogs.boxes.clear();
        state = sim_demo_state();
        save_state();
        MasterController& m = make();
        if (c.was_connected) {
            use_terminal();
            m.connect_mt5();
            ASSERT_TRUE(m.connected_mt5());
        }
        // Faults are written after the optional first connect, so only the second connect meets
        // them.
        if (!c.faults.is_null()) {
            state["faults"] = c.faults;
            save_state();
        }
        use_terminal(c.login);
        m.connect_mt5();
        EXPECT_EQ(m.connected_mt5(), c.connected);
        EXPECT_EQ(m.status_text(), std::string("MT5: ") + (c.connected ? "connected" : "disconnected") +
                                       " | HUB: disconnected");
        if (c.box.empty()) {
            EXPECT_TRUE(dialogs.boxes.empty());
        } else {
            ASSERT_EQ(dialogs.boxes.size(), 1u);
            EXPECT_EQ(dialogs.boxes[0], (ScriptedDialogs::Box{"error", "MT5 error", c.box}));
        }
    }
}

// Start is tried three times, each missing one more precondition: no terminal, no hub client, then
// a hub that never acknowledges. Each refusal adds one warning box, in that order, and copying
// never starts.
TEST_F(MasterControllerTest, StartRefusalsAndStop) {
    MasterController& m = make();
    m.start();
    use_terminal();
    m.connect_mt5();
    m.start();
    start_hub();
    // Overrides the ack answer set by start_hub, before connect_hub, so the HELLO goes unanswered.
    hub->set_hello_answer(ScriptedHub::HelloAnswer::silent);
    m.connect_hub();
    m.start();
    ASSERT_EQ(dialogs.boxes.size(), 3u);
    EXPECT_EQ(dialogs.boxes[0], (ScriptedDialogs::Box{"warning", "MT5", "Connect MT5 first."}));
    EXPECT_EQ(dialogs.boxes[1], (ScriptedDialogs::Box{"warning", "HUB", "Connect HUB first."}));
    EXPECT_EQ(dialogs.boxes[2],
              (ScriptedDialogs::Box{"warning", "HUB",
                                    "Waiting for HELLO_ACK from HUB. Click Connect HUB and wait a moment."}));
    EXPECT_FALSE(m.running());
    // Without an answer the HELLO is repeated.
    EXPECT_TRUE(QTest::qWaitFor([&] { return hub->count("HELLO") >= 3; }, 5000));
    EXPECT_GE(logs->count("HELLO re-sent (awaiting ACK)", 20), 2);
    // Stop while stopped still logs "MASTER stopped", once per call.
    m.stop();
    m.stop();
    EXPECT_EQ(logs->count("MASTER stopped", 20), 2);
}

// Ticket 20 carries the slave comment and is never reported. The OPEN events follow the terminal's
// list order (30, 10, 40), not ticket order.
TEST_F(MasterControllerTest, HelloCarriesTheTerminalAndTheTokenReachesEveryEvent) {
    set_positions({position(30, 1.0), position(10, 0.5, "GBPUSD"), position(20, 1.0, "EURUSD", "KESTRUNE_SLAVE"),
                   position(40, 0.2)});
    // The account key is trimmed of its spaces before it goes into HELLO.
    MasterController& m = make({{"HUB_ACCOUNT_KEY", "  acct-key "}});
    start_hub("tok-1");
    run_master();
    ASSERT_TRUE(wait_events(3));
    EXPECT_EQ(trading_events(), (std::vector<std::string>{"OPEN 30", "OPEN 10", "OPEN 40"}));
    EXPECT_EQ(m.session_token(), "tok-1");
    EXPECT_EQ(logs->count("HELLO sent", 20), 1);
    EXPECT_EQ(logs->count("HELLO acknowledged", 20), 1);
    EXPECT_EQ(logs->messages("OPEN detected"),
              (std::vector<std::string>{"OPEN detected ticket=30 EURUSD BUY vol=1.0",
                                        "OPEN detected ticket=10 GBPUSD BUY vol=0.5",
                                        "OPEN detected ticket=40 EURUSD BUY vol=0.2"}));

    const std::vector<Json> got = hub->received();
    const Json& hello = got.at(0);
    EXPECT_EQ(hello["event"], "HELLO");
    EXPECT_EQ(hello["account_key"], "acct-key");
    EXPECT_EQ(hello["session_id"], m.session_id());
    // client_id is the terminal's login, read when MT5 was connected.
    EXPECT_EQ(hello["payload"]["client_id"], 501);
    EXPECT_EQ(hello["payload"]["account"]["server"], "Demo-1");
    EXPECT_EQ(hello["payload"]["terminal"]["connected"], true);
    EXPECT_EQ(hello["payload"]["device_fingerprint"], m.device_fingerprint());
    const Json& open = got.at(1);
    EXPECT_EQ(open["session_token"], "tok-1");
    EXPECT_EQ(open["auth"]["session_token"], "tok-1");
    EXPECT_EQ(open["source"], "MASTER");
    // Each sent message gets its own msg_id.
    EXPECT_NE(open["msg_id"], got.at(2)["msg_id"]);

    // Partial close 1.0 -> 0.7 of 30, stop onto the opening price of 10, 40 closed.
    set_positions({position(30, 0.7), position(10, 0.5, "GBPUSD", "", 1.1)});
    ASSERT_TRUE(wait_events(7));
    EXPECT_EQ(trading_events(),
              (std::vector<std::string>{"OPEN 30", "OPEN 10", "OPEN 40", "PARTIAL_CLOSE 30", "MODIFY_SLTP 10",
                                        "BE 10", "CLOSE 40"}));
    const Json partial = hub->received().at(4);
    // volume_closed is the plain double difference 1.0 - 0.7, which gives 0.30000000000000004. It
    // is not rounded before sending.
    EXPECT_EQ(json_dump(partial["payload"]),
              R"({"master_ticket":30,"symbol":"EURUSD","volume_closed":0.30000000000000004,"volume_now":0.7})");
}

// Snapshots are sent only while the hub's capabilities include "resync". The hub reports its
// capabilities at each connection, so a reconnection can switch snapshots off.
TEST_F(MasterControllerTest, SnapshotsGoOnlyToAHubWithResync) {
    set_positions({position(30, 1.0), position(20, 1.0, "EURUSD", "KESTRUNE_SLAVE")});
    make();
    start_hub();
    hub->set_hub_caps(Json::array({"registry", "subscribe", "rooms", "heartbeat", "resync"}));
    run_master();
    ASSERT_TRUE(QTest::qWaitFor([&] { return hub->count("SNAPSHOT") >= 1; }, 5000));
    auto snapshots = [&] {
        std::vector<Json> out;
        for (const Json& m : hub->received())
            if (m.value("event", std::string()) == "SNAPSHOT") out.push_back(m);
        return out;
    };
    const Json first = snapshots().at(0);
    EXPECT_EQ(first["session_id"], master->session_id());
    EXPECT_EQ(first["source"], "MASTER");
    // The slave's copy (ticket 20) is left out, as the detector leaves it out.
    EXPECT_EQ(json_dump(first["payload"]),
              R"({"seq":1,"positions":[{"master_ticket":30,"symbol":"EURUSD","type":"BUY",)"
              R"("volume":1.0,"price_open":1.1,"sl":0.0,"tp":0.0,"time":1700000000}]})");
    // A change inside the second goes out once the second is over, after its event.
    set_positions({position(30, 0.5)});
    ASSERT_TRUE(wait_events(2));  // OPEN 30, PARTIAL_CLOSE 30
    QTest::qWait(300);
    EXPECT_EQ(snapshots().size(), 1u);
    now += 1.0;
    ASSERT_TRUE(QTest::qWaitFor([&] { return snapshots().size() == 2; }, 5000));
    EXPECT_EQ(snapshots()[1]["payload"]["positions"][0]["volume"], 0.5);
    EXPECT_EQ(hub->events().back(), "SNAPSHOT");
    // With no change, a snapshot still goes out once now has moved ten seconds. Its seq is 3
    // because seq counts every snapshot sent.
    now += 10.0;  // nothing changes: one every ten seconds
    ASSERT_TRUE(QTest::qWaitFor([&] { return snapshots().size() == 3; }, 5000));
    EXPECT_EQ(snapshots()[2]["payload"]["seq"], 3);
    // The same hub without "resync" after a reconnection: none any more.
    hub->set_hub_caps(Json::array({"registry", "subscribe", "rooms", "heartbeat"}));
    hub->drop();
    ASSERT_TRUE(QTest::qWaitFor([&] { return hub->connections() >= 2 && master->hello_acked(); }, 5000));
    const std::size_t before = snapshots().size();
    // Twenty seconds and a closed position would call for snapshots on both grounds, yet none
    // arrive once "resync" is gone.
    now += 20.0;
    set_positions({});
    ASSERT_TRUE(QTest::qWaitFor([&] { return hub->count("CLOSE") == 1; }, 5000));
    QTest::qWait(300);
    EXPECT_EQ(snapshots().size(), before);
}

// Events detected while the hub is down are logged and dropped, not queued. The detector still
// records the new ticket, though, so its later CLOSE is sent once the hub is back.
TEST_F(MasterControllerTest, HubDownLosesTheOpenButSendsTheLaterClose) {
    set_positions({position(1, 1.0)});
    make();
    start_hub();
    run_master();
    ASSERT_TRUE(wait_events(1));

    hub->go_down();
    ASSERT_TRUE(QTest::qWaitFor([&] { return !master->client()->is_connected(); }, 5000));
    set_positions({position(1, 1.0), position(2, 0.3)});
    // Waits on the detector's state because no hub message marks this moment.
    ASSERT_TRUE(QTest::qWaitFor([&] { return master->prev().contains(2); }, 5000));
    EXPECT_GE(logs->count("HUB not connected; event not sent", 30), 1);
    EXPECT_EQ(logs->count("OPEN detected ticket=2 EURUSD BUY vol=0.3", 20), 1);

    hub->listen_again();
    ASSERT_TRUE(QTest::qWaitFor([&] { return master->hello_acked() && hub->connections() >= 2; }, 5000));
    set_positions({position(1, 1.0)});
    ASSERT_TRUE(wait_events(2));
    EXPECT_EQ(trading_events(), (std::vector<std::string>{"OPEN 1", "CLOSE 2"}));
    EXPECT_TRUE(master->running());  // copying went on across the outage
}

// The fault and the new position are saved in one write, so every poll fails until the fault is
// removed. Each failing tick logs the error again, and the detector's last good view (ticket 1) is
// kept.
TEST_F(MasterControllerTest, TerminalFailingMidRunLogsEachTickAndRecovers) {
    set_positions({position(1, 1.0)});
    make();
    start_hub();
    master->set_field(MasterController::Field::snap_ms, "100");
    run_master();
    ASSERT_TRUE(wait_events(1));

    state["faults"] = Json{{"positions_get", true}, {"last_error", Json::array({-10004, "No connection"})}};
    set_positions({position(2, 1.0)});
    const std::string line = "snapshot error: positions_get failed: (-10004, 'No connection')";
    ASSERT_TRUE(QTest::qWaitFor([&] { return logs->count(line, 40) >= 3; }, 5000));
    EXPECT_TRUE(master->prev().contains(1));  // unchanged while the terminal fails

    // The first good poll sees only ticket 2: OPEN 2 is reported before CLOSE 1.
    state.erase("faults");
    save_state();
    ASSERT_TRUE(wait_events(3));
    EXPECT_EQ(trading_events(), (std::vector<std::string>{"OPEN 1", "OPEN 2", "CLOSE 1"}));
}

// The first start comes from run_master; the three later starts, with a stop between them, must
// not add polling chains. Each start logs "MASTER started", so four lines appear.
TEST_F(MasterControllerTest, OnePollingChainWhateverTheStarts) {
    make();
    start_hub();
    master->set_field(MasterController::Field::snap_ms, "100");
    run_master();
    master->start();
    master->stop();
    master->start();
    master->start();
    // Once the first firings of every Start are past, one firing is pending: one chain.
    const auto first = master->tick_count();
    // Waiting three ticks past the current count lets the early firings of every start pass before
    // pending_ticks is read.
    ASSERT_TRUE(QTest::qWaitFor([&] { return master->tick_count() >= first + 3; }, 5000));
    EXPECT_EQ(master->pending_ticks(), 1);
    EXPECT_EQ(logs->count("MASTER started", 20), 4);
    // Stop ends the chain at its next firing.
    master->stop();
    // Stop does not cancel the pending firing; the chain ends when that firing runs and schedules
    // nothing.
    ASSERT_TRUE(QTest::qWaitFor([&] { return master->pending_ticks() == 0; }, 5000));
}

// next_interval_ms clamps values below 100 up to 100 ("50", "0", "-5"). Text that is not a number
// keeps the last valid value: after "250", the inputs "", "-" and "abc" all give 250. There is no
// upper clamp, so "1500" gives 1500.
TEST_F(MasterControllerTest, IntervalField) {
    MasterController& m = make();
    using F = MasterController::Field;
    const std::pair<const char*, int> cases[] = {{"50", 100}, {"500", 500}, {"0", 100}, {"-5", 100},
                                                 {"250", 250}, {"", 250},   {"-", 250}, {"abc", 250},
                                                 {"1500", 1500}};
    for (const auto& [text, ms] : cases) {
        SCOPED_TRACE(text);
        m.set_field(F::snap_ms, text);
        EXPECT_EQ(m.next_interval_ms(), ms);
    }
}

// Of the first three messages, two are logged as malformed, and none of them stops copying. The
// lowercase "hello_ack" is still taken as an acknowledgement and replaces the session token.
TEST_F(MasterControllerTest, HubMessages) {
    make();
    start_hub();
    run_master();
    logs->clear();

    hub->send(Json{{"event", 7}});
    hub->send(Json{{"event", "AUTH_DENIED"}, {"payload", "nope"}});
    hub->send(Json{{"event", "HEARTBEAT"}, {"payload", {{"server_ts", "x"}}}});
    hub->send(Json{{"event", "hello_ack"}, {"payload", {{"session_token", "t2"}}}});
    ASSERT_TRUE(QTest::qWaitFor([&] { return master->session_token() == "t2"; }, 5000));
    EXPECT_TRUE(master->running());
    EXPECT_EQ(logs->messages("ignored malformed message from HUB").size(), 2u);

    // An AUTH_DENIED with no payload uses the reason "denied". It stops copying and raises an
    // "Auth" box, while the hub connection stays open.
    hub->send(Json{{"event", "AUTH_DENIED"}});
    ASSERT_TRUE(QTest::qWaitFor([&] { return !master->running(); }, 5000));
    EXPECT_EQ(logs->count("AUTH_DENIED: denied", 40), 1);
    ASSERT_FALSE(dialogs.boxes.empty());
    EXPECT_EQ(dialogs.boxes.back().title, "Auth");
    EXPECT_NE(dialogs.boxes.back().text.find("\nMotivo: denied"), std::string::npos);
    EXPECT_TRUE(master->client()->is_connected());  // the refusal leaves the connection

    // The hub's reason can neither end the log line nor add lines to the dialog.
    hub->send(
        Json{{"event", "AUTH_DENIED"},
             {"payload", {{"reason", "bad key\n2026-01-01 00:00:00,000 | ERROR | forged\r"}}}});
    const std::string escaped = "bad key\\n2026-01-01 00:00:00,000 | ERROR | forged\\r";
    ASSERT_TRUE(
        QTest::qWaitFor([&] { return logs->count("AUTH_DENIED: " + escaped, 40) == 1; }, 5000));
    EXPECT_EQ(dialogs.boxes.back().text,
              std::string("El HUB rechazó la conexión por motivos de autenticación.") +
                  "\nMotivo: " + escaped);
}

// Bytes that do not form a valid message make the client drop the connection and dial again. It
// then sends a second HELLO, and copying keeps running throughout.
TEST_F(MasterControllerTest, GarbageFromTheHubOnlyCostsAReconnection) {
    make();
    start_hub();
    run_master();
    hub->send_raw(std::string("\x00\x00\x00\x05hello", 9));
    ASSERT_TRUE(QTest::qWaitFor([&] { return hub->connections() >= 2 && master->hello_acked(); }, 5000));
    EXPECT_TRUE(master->running());
    EXPECT_EQ(hub->count("HELLO"), 2);
}

// The first connect_hub uses the padded host and does not wait for an acknowledgement. The
// settings file is written at connect time with the host trimmed.
TEST_F(MasterControllerTest, ConnectHubSavesAndReplacesTheClient) {
    MasterController& m = make();
    start_hub();
    // The client gets the Host as typed; the settings file keeps it trimmed.
    m.set_field(MasterController::Field::hub_host, "  127.0.0.1  ");
    m.connect_hub();
    EXPECT_EQ(m.client()->cfg().host, "  127.0.0.1  ");
    EXPECT_TRUE(dialogs.boxes.empty());
    std::ifstream in(dir / "data" / "master_settings.json");
    std::string text((std::istreambuf_iterator<char>(in)), {});
    EXPECT_NE(text.find("\"hub_host\": \"127.0.0.1\","), std::string::npos);

    m.set_field(MasterController::Field::hub_host, "127.0.0.1");
    m.connect_hub();
    ASSERT_TRUE(QTest::qWaitFor([&] { return m.hello_acked(); }, 5000));

    // A report of a client that has since been replaced changes nothing.
    const TCPClient* first = m.client();
    m.connect_hub();
    EXPECT_NE(m.client(), first);
    ASSERT_TRUE(QTest::qWaitFor([&] { return m.status_text() == "MT5: disconnected | HUB: connected"; }, 5000));
    m._on_hub_status(2, "stopped");
    EXPECT_EQ(m.status_text(), "MT5: disconnected | HUB: connected");

    // A typo: "HUB error" with the reason; the working connection and the saved settings stay.
    ASSERT_TRUE(QTest::qWaitFor([&] { return m.hello_acked(); }, 5000));
    const TCPClient* good = m.client();
    const std::string saved = read_settings();
    // The port is kept before the loop overwrites the field. The empty-host cases use it, so only
    // the host is wrong there.
    const std::string port = m.fields().hub_port;
    // Each typo is refused before anything else happens: one "HUB error" box, the same client
    // object, and an unchanged settings file. Ports must lie in 1 to 65535, and the empty string
    // is refused as well. A host is empty when it is blank after trimming.
    const struct {
        const char* host;
        const char* port;
        const char* box;
    } typos[] = {
        {"127.0.0.1", "99999", "Port must be a whole number from 1 to 65535, not '99999'."},
        {"127.0.0.1", "70000", "Port must be a whole number from 1 to 65535, not '70000'."},
        {"127.0.0.1", "0", "Port must be a whole number from 1 to 65535, not '0'."},
        {"127.0.0.1", "", "Port must be a whole number from 1 to 65535, not ''."},
        {"", port.c_str(), "Host is empty: type the hub's host name or address."},
        {"   ", port.c_str(), "Host is empty: type the hub's host name or address."},
    };
    for (const auto& t : typos) {
        SCOPED_TRACE(std::string(t.host) + ":" + t.port);
        dialogs.boxes.clear();
        m.set_field(MasterController::Field::hub_host, t.host);
        m.set_field(MasterController::Field::hub_port, t.port);
        m.connect_hub();
        ASSERT_EQ(dialogs.boxes.size(), 1u);
        EXPECT_EQ(dialogs.boxes[0], (ScriptedDialogs::Box{"error", "HUB error", t.box}));
        EXPECT_EQ(m.client(), good);
        EXPECT_EQ(read_settings(), saved);
    }
    // One "Connect HUB refused" log line per typo.
    EXPECT_EQ(logs->messages("Connect HUB refused: ").size(), std::size(typos));
    // The good client was never stopped (the scripted hub may drop it; it dials again).
    EXPECT_TRUE(m.client()->running());
    EXPECT_EQ(m.client()->cfg().port, std::stoi(port));
    EXPECT_TRUE(QTest::qWaitFor([&] { return m.client()->is_connected(); }, 5000));
}

// A HELLO sent before any terminal is attached has a null client_id. Each later connect_mt5 sends
// a new HELLO carrying the current account, and Start still works afterwards.
TEST_F(MasterControllerTest, TerminalConnectedAfterTheHubRegistersAgainWithTheAccount) {
    MasterController& m = make();
    start_hub();
    m.connect_hub();
    ASSERT_TRUE(QTest::qWaitFor([&] { return m.hello_acked(); }, 5000));
    ASSERT_EQ(hub->count("HELLO"), 1);
    EXPECT_TRUE(hub->received().at(0)["payload"]["client_id"].is_null());

    use_terminal();
    m.connect_mt5();
    ASSERT_TRUE(QTest::qWaitFor([&] { return hub->count("HELLO") == 2 && m.hello_acked(); }, 5000));
    EXPECT_EQ(hub->received().at(1)["payload"]["client_id"], 501);
    EXPECT_EQ(hub->received().at(1)["payload"]["account"]["server"], "Demo-1");
    // Connect MT5 again (perhaps to another account): the hub is told again.
    m.connect_mt5();
    ASSERT_TRUE(QTest::qWaitFor([&] { return hub->count("HELLO") == 3 && m.hello_acked(); }, 5000));
    m.start();
    EXPECT_TRUE(m.running());
}

// autostart's first attempt behaves like a click and raises the one box; its retries raise none.
// Pauses start at mt5_retry_min_ms (20 ms) and double up to mt5_retry_max_ms (80 ms): 20, then 40,
// then 80, then 80. The log reports the pause after each retry, hence 0.04, 0.08, 0.08.
TEST_F(MasterControllerTest, AutostartRetriesTheTerminalWithGrowingPausesUntilItAttaches) {
    MasterController& m = make();
    start_hub();
    const fs::path later = dir / "later.json";
    m.set_field(MasterController::Field::mt5_terminal, later.string());
    m.autostart(10);
    ASSERT_EQ(dialogs.boxes.size(), 1u);  // the first press, as a click would
    ASSERT_TRUE(QTest::qWaitFor(
        [&] { return logs->messages("autostart: Connect MT5 retry").size() >= 4; }, 10000));
    // One line per retry, the pause doubling up to its ceiling; no more boxes.
    const auto lines = logs->messages("autostart: Connect MT5 retry");
    const std::string why =
        "MT5 initialize failed. last_error=(-10005, 'terminal file not found: " + later.string() +
        "')";
    EXPECT_EQ(lines[0], "autostart: Connect MT5 retry 1 failed: " + why + "; next in 0.04 s");
    EXPECT_EQ(lines[1], "autostart: Connect MT5 retry 2 failed: " + why + "; next in 0.08 s");
    EXPECT_EQ(lines[2], "autostart: Connect MT5 retry 3 failed: " + why + "; next in 0.08 s");
    EXPECT_EQ(dialogs.boxes.size(), 1u);
    EXPECT_FALSE(m.running());

    // The file appears: the next retry attaches and Start follows.
    sim_write_state(later, state);
    ASSERT_TRUE(QTest::qWaitFor([&] { return m.running(); }, 10000));
    EXPECT_EQ(logs->messages("autostart: MT5 connected at retry").size(), 1u);
    EXPECT_EQ(dialogs.boxes.size(), 1u);
}

TEST(LoggingDialogsTest, ABoxIsOneLogLineWhateverItsTextHolds) {
    const Logger log = setup_logger("dialogs-test", nullptr, std::nullopt);
    auto lines = test::capture(log);
    LoggingDialogs dialogs("dialogs-test");
    dialogs.error("MT5 error", "line one\nline two\r\x1b[31m\xe2\x80\xa8 forged");
    EXPECT_EQ(lines->messages(),
              (std::vector<std::string>{"MT5 error: line one | line two\\x1b[31m\\u2028 forged"}));
}

// Four timers of at least 2 s each; every one must report an elapsed time no shorter than it asked
// for. The 20 s wait allows for slow machines.
TEST(QtSchedulerTest, LongPausesNeverEndEarly) {
    test::qt_app();
    // Qt makes timers of 2 s and more coarse unless told otherwise; a coarse one may fire up
    // to 5 % early, as the 2 s HELLO repeat and slow polling intervals did.
    QObject context;
    QtScheduler scheduler(&context);
    QElapsedTimer clock;
    clock.start();
    std::vector<std::pair<int, qint64>> fired;  // (asked, elapsed)
    for (int ms : {2000, 2030, 2070, 2110}) {
        scheduler.after(ms, [&, ms] { fired.emplace_back(ms, clock.elapsed()); });
    }
    ASSERT_TRUE(QTest::qWaitFor([&] { return fired.size() == 4; }, 20000));
    for (const auto& [asked, elapsed] : fired) EXPECT_GE(elapsed, asked);
}

// With no file queued, the file dialog answers as cancelled and the field keeps "keep". A chosen
// path replaces the field as given. Both presses ask with the same title and filters.
TEST_F(MasterControllerTest, BrowseFillsTheTerminalOnlyWhenAFileIsChosen) {
    MasterController& m = make();
    m.set_field(MasterController::Field::mt5_terminal, "keep");
    m.browse_mt5();
    EXPECT_EQ(m.fields().mt5_terminal, "keep");
    dialogs.set_next_file("/opt/mt5/terminal64.exe");
    m.browse_mt5();
    EXPECT_EQ(m.fields().mt5_terminal, "/opt/mt5/terminal64.exe");
    ASSERT_EQ(dialogs.file_requests.size(), 2u);
    EXPECT_EQ(dialogs.file_requests[0].title, "Select terminal64.exe");
    EXPECT_EQ(dialogs.file_requests[0].filters,
              (std::vector<FileFilter>{{"MetaTrader 5", "terminal64.exe"}, {"Executable", "*.exe"},
                                       {"All files", "*.*"}}));
}

}  // namespace
}  // namespace kestrune

namespace kestrune {
namespace {

// Enabling metrics with a terminal attached queues a snapshot at once, at now = 1000. A second one
// then needs at least 2.0 s: at 1000 and 1001.9 nothing is queued, and at 1002.0, exactly two
// seconds on, one is. The boundary therefore counts as allowed.
TEST_F(MasterControllerTest, MetricsSwitchedOnQueuesAtOnceThenAtMostEveryTwoSeconds) {
    MasterController& m = make();
    use_terminal();
    m.connect_mt5();
    ASSERT_TRUE(m.connected_mt5());
    m.set_field(MasterController::Field::backend_url, " http://backend.test/ ");
    m.set_metrics_enabled(true);
    m._on_toggle_metrics();
    ASSERT_NE(m.metrics(), nullptr);
    ASSERT_TRUE(QTest::qWaitFor([&] { return posted_count() == 1; }, 5000));
    {
        std::lock_guard lk(posted_m);
        const Json& body = posted[0];
        EXPECT_EQ(body["mt5_login"], 501);
        EXPECT_EQ(body["mt5_server"], "Demo-1");
        EXPECT_EQ(body["account_role"], "MASTER");
        EXPECT_TRUE(body["positions"].is_array());
        EXPECT_EQ(body["trade_events"], Json::array());
    }
    m._maybe_send_metrics_snapshot(false);  // same instant: throttled
    now += 1.9;
    m._maybe_send_metrics_snapshot(false);
    now += 0.1;
    m._maybe_send_metrics_snapshot(false);  // 2.0 s after the forced one
    ASSERT_TRUE(QTest::qWaitFor([&] { return posted_count() == 2; }, 5000));
    EXPECT_EQ(m.metrics()->pending(), 0u);
    // Switching off drops the client; switching on again forces a snapshot despite the throttle.
    m.set_metrics_enabled(false);
    m._on_toggle_metrics();
    EXPECT_EQ(m.metrics(), nullptr);
    EXPECT_EQ(logs->count("METRICS disabled", INFO), 1);
    m.set_metrics_enabled(true);
    m._on_toggle_metrics();
    ASSERT_TRUE(QTest::qWaitFor([&] { return posted_count() == 3; }, 5000));
}

// With a blank Backend URL, enabling only warns and creates no client. The enabled flag is saved
// to the settings file all the same.
TEST_F(MasterControllerTest, MetricsNeedATerminalAndABackendUrl) {
    MasterController& m = make();
    m.set_metrics_enabled(true);
    m._on_toggle_metrics();  // blank Backend URL
    EXPECT_EQ(logs->count("METRICS enabled but BACKEND_URL is empty. Fill Backend URL first.", WARNING), 1);
    EXPECT_EQ(m.metrics(), nullptr);
    std::ifstream saved(m.settings_path());
    const std::string text((std::istreambuf_iterator<char>(saved)), std::istreambuf_iterator<char>());
    EXPECT_NE(text.find("\"metrics_enabled\": true"), std::string::npos) << text;

    m.set_field(MasterController::Field::backend_url, "http://backend.test");
    // With a URL but no terminal, the client exists and even a forced snapshot queues and posts
    // nothing.
    m._on_toggle_metrics();  // no terminal: the client runs, nothing is queued
    ASSERT_NE(m.metrics(), nullptr);
    m._maybe_send_metrics_snapshot(true);
    EXPECT_EQ(m.metrics()->pending(), 0u);
    EXPECT_EQ(posted_count(), 0u);
    EXPECT_TRUE(logs->messages("METRICS positions").empty());
}

// A local HTTP server on a free loopback port answers /health with the current answer. Status 302
// counts as OK and 404 as failed. After the server stops, the request gets no answer and is
// reported as status 0, and only that failure logs a healthcheck line with an empty body.
TEST_F(MasterControllerTest, TestBackendBoxes) {
    httplib::Server backend;
    int answer = 302;
    backend.Get("/health", [&](const httplib::Request&, httplib::Response& res) { res.status = answer; });
    const int port = backend.bind_to_any_port("127.0.0.1");
    std::thread serving([&] { backend.listen_after_bind(); });
    MasterController& m = make();
    m.test_backend();  // no URL
    m.set_field(MasterController::Field::backend_url, "http://127.0.0.1:" + std::to_string(port));
    m.test_backend();
    answer = 404;
    m.test_backend();
    backend.stop();
    // The server thread is joined before the last check, so nothing can answer it.
    serving.join();
    m.test_backend();  // nobody answers now
    using Box = ScriptedDialogs::Box;
    const std::vector<Box> want = {{"warning", "Backend", "Backend URL is empty."},
                                   {"info", "Backend", "OK (status=302)"},
                                   {"warning", "Backend", "Failed (status=404)"},
                                   {"warning", "Backend", "Failed (status=0)"}};
    EXPECT_EQ(dialogs.boxes, want);
    EXPECT_EQ(logs->messages("BACKEND healthcheck -> status=0 body=").size(), 1u);
}

}  // namespace
}  // namespace kestrune
