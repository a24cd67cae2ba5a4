// The slave's controller and window on the offscreen platform, against a scripted hub on
// loopback and the simulated terminal: registration, subscription with retries, what it
// leaves unanswered, events it refuses, an unreadable copy book, and the window's widgets.
#include "slave/slave_controller.h"
#include "slave/slave_window.h"

#include "support/temp_dir.h"
#include "core/utils.h"
#include "fakes/scripted_hub.h"
#include "mt5/sim_terminal.h"
#include "support/qt_app.h"

#include <gtest/gtest.h>

#include <QCheckBox>
#include <QComboBox>
#include <QLineEdit>
#include <QPushButton>
#include <QTableWidget>
#include <QTest>

#include <fstream>
#include <sstream>

KESTRUNE_QT_SANITIZER_SUPPRESSIONS()

namespace kestrune::slave {
namespace {

// Reads the simulated terminal's whole state file, so tests can see the positions that copies
// opened or closed there.
Json read_state(const std::filesystem::path& p) {
    std::ifstream in(p);
    std::stringstream text;
    text << in.rdbuf();
    return json_parse(text.str());
}

// Wraps a payload in the envelope that each scripted hub message here carries: protocol version 2,
// the event name, a fixed timestamp and a new msg_id from uuid4 on each call.
Json hub_msg(const std::string& event, Json payload) {
    return Json{{"version", 2},
                {"event", event},
                {"ts", "2026-12-16T14:00:00Z"},
                {"msg_id", uuid4()},
                {"payload", std::move(payload)}};
}
// The reply the test sends for HELLO: role SLAVE, no master_id, default master M0, and the hub's
// capabilities.
Json hello_ack() {
    return hub_msg("HELLO_ACK", {{"role", "SLAVE"},
                                 {"master_id", nullptr},
                                 {"default_master_id", "M0"},
                                 {"hub_caps", {"registry", "subscribe", "rooms", "heartbeat"}}});
}
// A master's OPEN for `ticket` on EURUSD, BUY 0.1. The keys in `extra` are set on the envelope
// after the defaults, so a test can override source or add a master_id.
Json open_event(std::int64_t ticket, Json extra = Json::object()) {
    Json msg = hub_msg("OPEN", {{"master_ticket", ticket},
                                {"symbol", "EURUSD"},
                                {"type", "BUY"},
                                {"volume", 0.1},
                                {"price_open", 1.1},
                                {"sl", 0.0},
                                {"tp", 0.0}});
    msg["source"] = "MASTER";
    for (auto& [k, v] : extra.items()) msg[k] = v;
    return msg;
}

class SlaveControllerTest : public ::testing::Test {
  protected:
    // Each test gets a fresh directory holding a demo terminal state with login 777, which the
    // HELLO must report as both account login and client_id. The hub starts silent, so HELLO stays
    // unanswered until a test sends hello_ack() itself.
    SlaveControllerTest() {
        test::qt_app();
        terminal_ = dir_ / "slave.json";
        Json state = sim_demo_state();
        state["account"]["login"] = 777;
        sim_write_state(terminal_, state);
        hub_.set_hello_answer(test::ScriptedHub::HelloAnswer::silent);
    }

    SlaveOptions options() {
        SlaveOptions o;
        o.data_dir = dir_ / "data";
        o.log_file = false;
        // Only HUB_ACCOUNT_KEY has a value, padded with spaces; the first test expects HELLO to
        // carry it trimmed to key-1.
        o.env = [](const char* name) {
            return std::string(name) == "HUB_ACCOUNT_KEY" ? " key-1 " : "";
        };
        // Short repeat, retry and reconnect intervals let the waits below see HELLO and SUBSCRIBE
        // sent more than once well within their 10 s limits.
        o.hello_repeat_ms = 50;
        o.subscribe_retry_ms = 50;
        o.client_defaults.reconnect_min_s = 0.05;
        o.client_defaults.reconnect_max_s = 0.2;
        return o;
    }
    // Points the controller at the simulated terminal file and at the scripted hub's loopback
    // port, and follows master M1.
    SlaveConfig config() {
        SlaveConfig c;
        c.terminal = terminal_.string();
        c.settings.hub_host = "127.0.0.1";
        c.settings.hub_port = hub_.port();
        c.master_id = "M1";
        return c;
    }
    // Counts the positions in the terminal's state file; copies and closes are checked through
    // this count.
    int positions() { return static_cast<int>(read_state(terminal_)["positions"].size()); }

    testutil::TempDir dir_;
    std::filesystem::path terminal_;
    test::ScriptedHub hub_;
};

TEST_F(SlaveControllerTest, RegistersAsSlaveAndSubscribesAfterEveryHelloAckUntilAccepted) {
    SlaveController c(options());
    ASSERT_TRUE(c.set_config(config()));
    ASSERT_TRUE(c.start());
    // "HELLO" is repeated until acknowledged.
    ASSERT_TRUE(QTest::qWaitFor([&] { return hub_.count("HELLO") >= 2; }, 10000));
    // The first message the hub received is the first HELLO.
    const Json hello = hub_.received().front();
    EXPECT_EQ(hello["version"], 2);
    EXPECT_EQ(hello["source"], "SLAVE");
    EXPECT_EQ(hello["account_key"], "key-1");
    EXPECT_EQ(hello["payload"]["role"], "SLAVE");
    EXPECT_EQ(hello["payload"]["app"], "kestrune-slave");
    EXPECT_EQ(hello["payload"]["account"]["login"], 777);
    EXPECT_EQ(hello["payload"]["client_id"], 777);
    // Only the fingerprint's length, 64 characters, is checked.
    EXPECT_EQ(hello["payload"]["device_fingerprint"].get<std::string>().size(), 64u);

    hub_.send(hello_ack());
    // Subscribes to the chosen master, again and again while the hub does not know it yet.
    ASSERT_TRUE(QTest::qWaitFor([&] { return hub_.count("SUBSCRIBE") >= 2; }, 10000));
    // The latest SUBSCRIBE names M1 and nothing else.
    EXPECT_EQ(hub_.received().back()["payload"], (Json{{"master_id", "M1"}}));
    // A refusal with "master not found" must not end the retries; only the ok true acknowledgement
    // after it makes subscribed() true.
    hub_.send(hub_msg("SUBSCRIBE_ACK",
                      {{"ok", false}, {"master_id", "M1"}, {"msg", "master not found"}}));
    hub_.send(hub_msg("SUBSCRIBE_ACK", {{"ok", true}, {"master_id", "M1"}, {"msg", ""}}));
    ASSERT_TRUE(QTest::qWaitFor([&] { return c.subscribed(); }, 10000));
    EXPECT_EQ(c.following(), "M1");

    // A new connection registers and subscribes again.
    const int subscribes = hub_.count("SUBSCRIBE");
    // After the cut, the controller must reconnect (a second connection), lose hello_acked, send
    // HELLO again and then subscribe again once acknowledged.
    hub_.drop();
    ASSERT_TRUE(
        QTest::qWaitFor([&] { return hub_.connections() >= 2 && hub_.client_connected(); }, 10000));
    ASSERT_TRUE(
        QTest::qWaitFor([&] { return !c.hello_acked() && hub_.count("HELLO") >= 3; }, 10000));
    hub_.send(hello_ack());
    ASSERT_TRUE(QTest::qWaitFor([&] { return hub_.count("SUBSCRIBE") > subscribes; }, 10000));
    c.stop();
}

TEST_F(SlaveControllerTest, CopiesEventsAndAnswersNothingElse) {
    SlaveController c(options());
    ASSERT_TRUE(c.set_config(config()));
    ASSERT_TRUE(c.start());
    ASSERT_TRUE(QTest::qWaitFor([&] { return hub_.count("HELLO") >= 1; }, 10000));
    hub_.send(hello_ack());
    hub_.send(hub_msg("SUBSCRIBE_ACK", {{"ok", true}, {"master_id", "M1"}, {"msg", ""}}));
    ASSERT_TRUE(QTest::qWaitFor([&] { return c.subscribed(); }, 10000));
    hub_.send(hub_msg(
        "MASTERS_LIST_RESPONSE",
        {{"masters",
          {{{"master_id", "M1"}, {"login", 501}, {"server", "Demo-1"}, {"addr", "127.0.0.1:1"}}}},
         {"default_master_id", "M1"}}));
    ASSERT_TRUE(QTest::qWaitFor([&] { return c.masters().size() == 1; }, 10000));
    // From this index on, only a SUBSCRIBE or a MASTERS_LIST_REQUEST may appear among what the hub
    // receives; this is checked after the events.
    const std::size_t sent = hub_.received().size();

    hub_.send(hub_msg("HEARTBEAT", {{"server_ts", "x"}}));
    hub_.send(hub_msg("SOMETHING_NEW", Json::object()));
    hub_.send(open_event(1, {{"source", "SLAVE"}}));  // not from a master
    hub_.send(open_event(2, {{"master_id", "M9"}}));  // a master it does not follow
    // Refused, because the symbol holds a newline.
    hub_.send(hub_msg(
        "OPEN", {{"master_ticket", 3}, {"symbol", "EUR\nUSD"}, {"type", "BUY"}, {"volume", 0.1}}));
    // Refused, because the volume is negative.
    hub_.send(hub_msg(
        "OPEN", {{"master_ticket", 4}, {"symbol", "EURUSD"}, {"type", "BUY"}, {"volume", -1.0}}));
    // The one acceptable event: it must produce the single position, with comment KESTRUNE_SLAVE,
    // and the single book entry, for ticket 5.
    hub_.send(open_event(5));
    ASSERT_TRUE(QTest::qWaitFor([&] { return c.events_handled() >= 3; }, 10000));
    ASSERT_TRUE(QTest::qWaitFor([&] { return positions() == 1; }, 10000));
    EXPECT_EQ(read_state(terminal_)["positions"][0]["comment"], "KESTRUNE_SLAVE");
    EXPECT_EQ(c.book()->entries().size(), 1u);
    EXPECT_NE(c.book()->find(5), nullptr);
    // Nothing was answered: heartbeats, unknown kinds and events get no reply. (A subscription
    // request sent before the acknowledgement may still be on its way to the hub.)
    QTest::qWait(200);
    // Scans every message that arrived after the marker, once the wait above has let the event
    // loop run for 200 ms so that any late reply could reach the hub.
    const auto received = hub_.received();
    for (std::size_t i = sent; i < received.size(); ++i) {
        const std::string kind = received[i].value("event", "");
        if (kind != "SUBSCRIBE" && kind != "MASTERS_LIST_REQUEST")
            ADD_FAILURE() << "answered: " << json_dump(received[i]);
    }
    c.stop();
}

TEST_F(SlaveControllerTest, ReconcilesSnapshotsOfTheFollowedMasterOnly) {
    SlaveController c(options());
    ASSERT_TRUE(c.set_config(config()));
    ASSERT_TRUE(c.start());
    ASSERT_TRUE(QTest::qWaitFor([&] { return hub_.count("HELLO") >= 1; }, 10000));
    hub_.send(hello_ack());
    hub_.send(hub_msg("SUBSCRIBE_ACK", {{"ok", true}, {"master_id", "M1"}, {"msg", ""}}));
    ASSERT_TRUE(QTest::qWaitFor([&] { return c.subscribed(); }, 10000));
    // Current Unix time in seconds; the snapshot's position is dated two seconds before it.
    const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
    // A master's SNAPSHOT with sequence `seq` and a fixed session_id; `extra` overrides envelope
    // keys as in open_event.
    auto snapshot = [&](std::int64_t seq, Json positions, Json extra = Json::object()) {
        Json msg = hub_msg("SNAPSHOT", {{"seq", seq}, {"positions", std::move(positions)}});
        msg["source"] = "MASTER";
        msg["session_id"] = "11111111-1111-4111-8111-111111111111";
        for (auto& [k, v] : extra.items()) msg[k] = v;
        return msg;
    };
    const Json one = Json::array({{{"master_ticket", 7},
                                   {"symbol", "EURUSD"},
                                   {"type", "SELL"},
                                   {"volume", 0.2},
                                   {"price_open", 1.1},
                                   {"sl", 0.0},
                                   {"tp", 0.0},
                                   {"time", now - 2}}});
    // From a slave, or from a master it does not follow: ignored.
    hub_.send(snapshot(1, one, {{"source", "SLAVE"}}));
    hub_.send(snapshot(1, one, {{"master_id", "M9"}}));
    hub_.send(snapshot(1, one));  // missed while away: copied now
    ASSERT_TRUE(QTest::qWaitFor([&] { return positions() == 1; }, 10000));
    hub_.send(snapshot(2, Json::array()));  // gone on the master: closed
    ASSERT_TRUE(QTest::qWaitFor([&] { return positions() == 0; }, 10000));
    EXPECT_EQ(c.book()->find(7)->state, copier::CopyState::closed);
    // The book keeps the sequence of the last snapshot it reconciled, here 2.
    EXPECT_EQ(c.book()->snapshot_seq(), 2);
    c.stop();
}

TEST_F(SlaveControllerTest, AnUnreadableCopyBookStopsTheStart) {
    std::filesystem::create_directories(dir_ / "data");
    // Truncated JSON: start() must fail, leave the file byte for byte as it was, and never connect
    // to the hub.
    testutil::write_file(dir_ / "data" / "copybook.json", "{\"copies\": [");
    SlaveController c(options());
    ASSERT_TRUE(c.set_config(config()));
    EXPECT_FALSE(c.start());
    EXPECT_FALSE(c.running());
    EXPECT_EQ(testutil::read_all(dir_ / "data" / "copybook.json"), "{\"copies\": [");
    // Gives any connection attempt time to reach the hub before the count of zero is checked.
    QTest::qWait(100);
    EXPECT_EQ(hub_.connections(), 0);
}

TEST_F(SlaveControllerTest, WindowShowsFieldsMastersCopiesAndSavesTheMapping) {
    SlaveWindow w(options());
    w.controller().set_config(config());
    // Copies the controller's config into the widgets, which the test then finds by object name.
    w.refresh_fields();
    auto* multiplier = w.findChild<QLineEdit*>("multiplier");
    auto* master = w.findChild<QComboBox*>("master");
    auto* copies = w.findChild<QTableWidget*>("copies");
    auto* mapping = w.findChild<QTableWidget*>("mapping");
    auto* start = w.findChild<QPushButton*>("start");
    ASSERT_TRUE(multiplier && master && copies && mapping && start);
    EXPECT_EQ(master->currentText(), "M1");
    EXPECT_EQ(w.findChild<QLineEdit*>("hub_port")->text().toInt(), hub_.port());

    // A multiplier that is no number starts nothing.
    multiplier->setText("half");
    // "half" is not a number, so the click must leave the controller stopped.
    start->click();
    EXPECT_FALSE(w.controller().running());

    // The mapping editor writes mapping.json.
    w.add_mapping_row();
    mapping->setItem(0, 0, new QTableWidgetItem("GOLD"));
    mapping->setItem(0, 1, new QTableWidgetItem("XAUUSD"));
    w.findChild<QPushButton*>("mapping_save")->click();
    EXPECT_EQ(json_parse(testutil::read_all(dir_ / "data" / "mapping.json")),
              (Json{{"GOLD", "XAUUSD"}}));

    multiplier->setText("2");
    // With the multiplier 2 the start succeeds, and the start button is then disabled while
    // running.
    start->click();
    ASSERT_TRUE(w.controller().running());
    EXPECT_FALSE(start->isEnabled());
    ASSERT_TRUE(QTest::qWaitFor([&] { return hub_.count("HELLO") >= 1; }, 10000));
    hub_.send(hello_ack());
    hub_.send(hub_msg(
        "MASTERS_LIST_RESPONSE",
        {{"masters", {{{"master_id", "M1"}, {"addr", "a"}}, {{"master_id", "M2"}, {"addr", "b"}}}},
         {"default_master_id", "M1"}}));
    // The combo then holds three entries, with M2 as the third.
    ASSERT_TRUE(QTest::qWaitFor([&] { return master->count() == 3; }, 10000));
    EXPECT_EQ(master->itemText(2), "M2");
    hub_.send(open_event(7));
    ASSERT_TRUE(QTest::qWaitFor([&] { return copies->rowCount() == 1; }, 10000));
    EXPECT_EQ(copies->item(0, 0)->text(), "7");
    // Column 4 shows 0.2, the master's 0.1 times the multiplier 2, which is also the volume opened
    // in the terminal; column 5 shows the copy's state.
    EXPECT_EQ(copies->item(0, 4)->text(), "0.2");
    EXPECT_EQ(copies->item(0, 5)->text(), "open");
    EXPECT_EQ(read_state(terminal_)["positions"][0]["volume"], 0.2);
    w.findChild<QPushButton*>("stop")->click();
    EXPECT_FALSE(w.controller().running());
}

}  // namespace
}  // namespace kestrune::slave
