// The main window on the offscreen platform: its widgets, and that they follow the controller.
#include "app/master_app.h"

#include "support/qt_app.h"

#include <gtest/gtest.h>

#include <QGroupBox>
#include <QTest>

#include <filesystem>

KESTRUNE_QT_SANITIZER_SUPPRESSIONS()

namespace kestrune {
namespace {

namespace fs = std::filesystem;

// Each test gets a fresh window over its own directory, named by process id and test name. The
// window has no log file, an in-memory credential store and scripted dialogs that record message
// boxes and answer file requests.
class MasterAppTest : public ::testing::Test {
protected:
    void SetUp() override {
        test::qt_app();
        dir = fs::temp_directory_path() /
              ("kestrune-window-" + std::to_string(::getpid()) + "-" +
               ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(dir);
        fs::create_directories(dir);
        MasterOptions o;
        o.work_dir = dir;
        o.log_file = false;
        // The lookup answers only HUB_ACCOUNT_KEY and returns empty text for everything else. The
        // key field test expects that value to be prefilled.
        o.env = [](const char* n) { return std::string(n) == "HUB_ACCOUNT_KEY" ? "secret" : ""; };
        o.credentials = std::make_shared<MemoryCredentialStore>();
        // The window keeps a pointer to dialogs. window is declared after dialogs, so it is
        // destroyed first, and TearDown resets it before removing the directory.
        window = std::make_unique<MasterApp>(std::move(o), &dialogs);
        window->show();
    }
    void TearDown() override {
        window.reset();
        fs::remove_all(dir);
    }

    // Looks a widget up by object name. When none is found, it records a failure and returns null.
    template <class W>
    W* find(const char* name) {
        W* w = window->findChild<W*>(name);
        EXPECT_NE(w, nullptr) << name;
        return w;
    }
    // Texts of all labels inside the named group box, in findChildren order.
    QStringList labels_of(const char* group) {
        QStringList out;
        for (QLabel* l : find<QGroupBox>(group)->findChildren<QLabel*>()) out << l->text();
        return out;
    }

    fs::path dir;
    ScriptedDialogs dialogs;
    std::unique_ptr<MasterApp> window;
};

TEST_F(MasterAppTest, WindowGroupsLabelsAndButtons) {
    EXPECT_EQ(window->windowTitle(), "Kestrune MASTER (Detector)");
    // 900x560, unless the platform's fonts make the content need more.
    EXPECT_EQ(window->size(), QSize(900, 560).expandedTo(window->minimumSizeHint()));

    EXPECT_EQ(find<QGroupBox>("group_mt5")->title(), "MT5");
    EXPECT_EQ(find<QGroupBox>("group_hub")->title(), "HUB Connection");
    EXPECT_EQ(find<QGroupBox>("group_actions")->title(), "Actions");
    EXPECT_EQ(find<QGroupBox>("group_backend")->title(), "Backend / Metrics (optional)");

    EXPECT_EQ(labels_of("group_mt5"), (QStringList{"Terminal (terminal64.exe)", "Expected login (optional)"}));
    EXPECT_EQ(labels_of("group_hub"),
              (QStringList{"Mode", "Host", "Port", "Account Key", "Snapshot interval (ms)",
                           "Examples: 127.0.0.1:5005  |  192.168.1.50:5005  |  0.tcp.ngrok.io:12345"}));
    EXPECT_EQ(labels_of("group_backend"), (QStringList{"Backend URL", "API Key", "Endpoint"}));

    const std::pair<const char*, const char*> buttons[] = {
        {"browse_mt5", "Browse..."}, {"connect_mt5", "Connect MT5"}, {"connect_hub", "Connect HUB"},
        {"start", "Start"},          {"stop", "Stop"},               {"clear_logs", "Clear logs"},
        {"test_backend", "Test backend"}};
    for (const auto& [name, text] : buttons) EXPECT_EQ(find<QPushButton>(name)->text(), text);
    // The five actions share their row equally.
    const int w = find<QPushButton>("connect_mt5")->width();
    for (const char* name : {"connect_hub", "start", "stop", "clear_logs"}) {
        // A tolerance of 2 px allows for rounding when the row's width does not divide evenly by
        // five.
        EXPECT_NEAR(find<QPushButton>(name)->width(), w, 2) << name;
    }
    EXPECT_EQ(find<QCheckBox>("metrics_enabled")->text(), "Enable Metrics");
    // At start both sides are disconnected.
    EXPECT_EQ(window->status_lbl()->text(), "MT5: disconnected | HUB: disconnected");

    QComboBox* mode = find<QComboBox>("hub_mode");
    // Not editable, so the mode can only be one of the three presets.
    EXPECT_FALSE(mode->isEditable());
    ASSERT_EQ(mode->count(), 3);
    EXPECT_EQ(mode->itemText(0), "Local (this PC)");
    EXPECT_EQ(mode->itemText(1), "LAN / VPS (IP or DNS)");
    EXPECT_EQ(mode->itemText(2), "Ngrok TCP (domain+port)");
    EXPECT_EQ(mode->currentText(), "Local (this PC)");
}

TEST_F(MasterAppTest, FieldsWidthsAndMasks) {
    EXPECT_EQ(find<QLineEdit>("hub_host")->text(), "127.0.0.1");
    EXPECT_EQ(find<QLineEdit>("hub_port")->text(), "5005");
    EXPECT_EQ(find<QLineEdit>("snap_ms")->text(), "500");
    EXPECT_EQ(find<QLineEdit>("metrics_endpoint")->text(), "/hub/metrics/ingest");

    QLineEdit* key = find<QLineEdit>("hub_account_key");
    EXPECT_EQ(key->text(), "secret");
    EXPECT_EQ(key->echoMode(), QLineEdit::Password);
    EXPECT_TRUE(key->styleSheet().contains("42"));  // "*"
    QLineEdit* api = find<QLineEdit>("backend_api_key");
    EXPECT_EQ(api->echoMode(), QLineEdit::Password);
    EXPECT_TRUE(api->styleSheet().contains("8226"));  // "•"

    QLineEdit* login = find<QLineEdit>("expected_login");
    EXPECT_EQ(login->width(), entry_width_for(login, 18));
    EXPECT_EQ(find<QLineEdit>("hub_port")->width(), entry_width_for(login, 10));
    EXPECT_EQ(find<QLineEdit>("snap_ms")->width(), entry_width_for(login, 10));
    EXPECT_GE(key->width(), entry_width_for(key, 28));
    EXPECT_GT(find<QLineEdit>("mt5_terminal")->width(), login->width());
}

TEST_F(MasterAppTest, IntegerFieldsRefuseWords) {
    QLineEdit* port = find<QLineEdit>("hub_port");
    port->clear();
    // Only digits are accepted: from "5a0-0.6" the letters, minus and dot are refused, leaving
    // 5006. The controller's hub_port follows the field.
    QTest::keyClicks(port, "5a0-0.6");
    EXPECT_EQ(port->text(), "5006");
    EXPECT_EQ(window->controller().fields().hub_port, "5006");
    // No port above 65535 can be typed: the last digit of each is refused.
    for (const auto& [typed, shown] :
         {std::pair{"70000", "7000"}, {"65536", "6553"}, {"111155", "11115"}, {"65535", "65535"}}) {
        port->clear();
        QTest::keyClicks(port, typed);
        EXPECT_EQ(port->text(), shown) << typed;
    }

    QLineEdit* snap = find<QLineEdit>("snap_ms");
    snap->clear();
    // The snapshot field accepts a leading minus, so "-x5 0" becomes -50. For that value
    // next_interval_ms gives 100.
    QTest::keyClicks(snap, "-x5 0");
    EXPECT_EQ(snap->text(), "-50");
    EXPECT_EQ(window->controller().next_interval_ms(), 100);
}

// Traced from the defaults: the third mode fills both host and port, and switching back to Local
// changes neither. With a typed host, the third mode replaces only the port, and LAN / VPS then
// leaves the port as it is.
TEST_F(MasterAppTest, ModePresetsShowInTheFields) {
    QComboBox* mode = find<QComboBox>("hub_mode");
    QLineEdit* host = find<QLineEdit>("hub_host");
    QLineEdit* port = find<QLineEdit>("hub_port");
    mode->setCurrentText("Ngrok TCP (domain+port)");
    EXPECT_EQ(host->text(), "0.tcp.ngrok.io");
    EXPECT_EQ(port->text(), "12345");
    mode->setCurrentText("Local (this PC)");
    EXPECT_EQ(host->text(), "0.tcp.ngrok.io");
    EXPECT_EQ(port->text(), "12345");

    host->clear();
    QTest::keyClicks(host, "192.168.1.50");
    port->clear();
    QTest::keyClicks(port, "5005");
    mode->setCurrentText("Ngrok TCP (domain+port)");
    EXPECT_EQ(host->text(), "192.168.1.50");
    EXPECT_EQ(port->text(), "12345");
    mode->setCurrentText("LAN / VPS (IP or DNS)");
    EXPECT_EQ(port->text(), "12345");
}

TEST_F(MasterAppTest, ButtonsReachTheController) {
    // The next file request is answered with this path, which Browse copies into the terminal
    // field.
    dialogs.set_next_file("/tmp/terminal.json");
    QTest::mouseClick(find<QPushButton>("browse_mt5"), Qt::LeftButton);
    EXPECT_EQ(find<QLineEdit>("mt5_terminal")->text(), "/tmp/terminal.json");

    // Start is refused with one message box because MT5 is not connected, which start_refusal
    // checks first.
    QTest::mouseClick(find<QPushButton>("start"), Qt::LeftButton);
    ASSERT_EQ(dialogs.boxes.size(), 1u);
    EXPECT_EQ(dialogs.boxes[0].text, "Connect MT5 first.");

    // Toggling metrics saves the settings.
    QTest::mouseClick(find<QCheckBox>("metrics_enabled"), Qt::LeftButton);
    EXPECT_TRUE(window->controller().fields().metrics_enabled);
    // Settings are written to data/master_settings.json under the work directory.
    EXPECT_TRUE(fs::exists(dir / "data" / "master_settings.json"));

    // The TLS check box and the CA file field reach the fields that Connect HUB uses.
    EXPECT_EQ(find<QCheckBox>("hub_tls")->text(), "TLS");
    QTest::mouseClick(find<QCheckBox>("hub_tls"), Qt::LeftButton);
    EXPECT_TRUE(window->controller().fields().hub_tls);
    QTest::keyClicks(find<QLineEdit>("hub_tls_ca"), "ca.pem");
    EXPECT_EQ(window->controller().fields().hub_tls_ca, "ca.pem");

    // The status line follows the controller; Clear logs empties both tabs.
    window->controller()._refresh_status("connecting");
    EXPECT_EQ(window->status_lbl()->text(), "MT5: disconnected | HUB: connecting");
    // Two lines are appended so that Clear logs has text to remove, and the check afterwards
    // covers both tabs.
    window->console()->append(20, std::string_view("OPEN detected ticket=1 A BUY vol=1.0"));
    window->console()->append(20, std::string_view("HELLO sent"));
    QTest::mouseClick(find<QPushButton>("clear_logs"), Qt::LeftButton);
    EXPECT_TRUE(window->console()->live_events()->toPlainText().isEmpty());
    EXPECT_TRUE(window->console()->log_system()->toPlainText().isEmpty());
}

TEST_F(MasterAppTest, ConsoleFillsTheRestOfTheWindow) {
    LogConsole* console = window->console();
    EXPECT_EQ(console->tabs()->tabText(0), "Live Events");
    EXPECT_EQ(console->tabs()->tabText(1), "Log System");
    // mapTo gives the console's corner in window coordinates. The left, right and bottom margins
    // are each 10 px, and the status label sits above the console.
    const QPoint top_left = console->mapTo(window.get(), QPoint(0, 0));
    EXPECT_EQ(top_left.x(), 10);
    EXPECT_EQ(window->width() - (top_left.x() + console->width()), 10);
    EXPECT_EQ(window->height() - (top_left.y() + console->height()), 10);
    const QPoint status = window->status_lbl()->mapTo(window.get(), QPoint(0, 0));
    EXPECT_LT(status.y(), top_left.y());
}

}  // namespace
}  // namespace kestrune
