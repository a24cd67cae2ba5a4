// The whole chain with the built programs: kestrune-master (headless, on a simulated terminal
// file) -> kestrune-hub -> kestrune-listen. A position opened by rewriting the terminal file
// arrives at the listener as "OPEN".
#include "core/json.h"
#include "mt5/sim_terminal.h"
#include "support/qt_app.h"
#include "transport/socket.h"

#include <gtest/gtest.h>

#include <QProcess>
#include <QTest>

#include <filesystem>

namespace kestrune {
namespace {

namespace fs = std::filesystem;

const QString BIN = QString::fromUtf8(KESTRUNE_BIN_DIR);

// A child process whose output is collected as it comes; ended (SIGTERM, then SIGKILL) when the
// test ends.
class Child {
public:
    explicit Child(const QString& name) : name_(name) {
        proc_.setProcessChannelMode(QProcess::SeparateChannels);
    }
    ~Child() {
        if (proc_.state() == QProcess::NotRunning) return;
        proc_.terminate();
        if (!proc_.waitForFinished(5000)) {
            proc_.kill();
            proc_.waitForFinished(5000);
        }
    }
    void start(const QStringList& args, const QString& cwd = {},
               const QProcessEnvironment& env = QProcessEnvironment::systemEnvironment()) {
        proc_.setProcessEnvironment(env);
        if (!cwd.isEmpty()) proc_.setWorkingDirectory(cwd);
        proc_.start(BIN + "/" + name_, args);
        ASSERT_TRUE(proc_.waitForStarted(5000)) << name_.toStdString();
    }
    QString out() {
        out_ += QString::fromUtf8(proc_.readAllStandardOutput());
        return out_;
    }
    QString err() {
        err_ += QString::fromUtf8(proc_.readAllStandardError());
        return err_;
    }
    bool running() const { return proc_.state() == QProcess::Running; }

private:
    QString name_;
    QProcess proc_;
    QString out_, err_;
};

Json position(std::int64_t ticket) {
    return Json{{"ticket", ticket}, {"time", 1700000000}, {"type", 0},        {"magic", 0},
                {"volume", 0.1},    {"price_open", 1.1},  {"sl", 0.0},        {"tp", 0.0},
                {"profit", 0.0},    {"symbol", "EURUSD"}, {"comment", ""}};
}

TEST(EndToEnd, PositionOpenedInTheTerminalFileReachesTheListener) {
    test::qt_app();
    const fs::path dir = fs::temp_directory_path() / ("kestrune-e2e-" + std::to_string(::getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir);
    // Declared before the children, so it runs after they have ended.
    struct RemoveDir {
        fs::path p;
        ~RemoveDir() { fs::remove_all(p); }
    } remove_dir{dir};
    const fs::path terminal = dir / "terminal.json";
    Json state = sim_demo_state();
    sim_write_state(terminal, state);

    // A port that is free now (the threaded engine reports the port it was given, so "0"
    // would not tell which one the system chose).
    const QString port = QString::number(Listener::listen("127.0.0.1", 0)->local_port());
    Child hub("kestrune-hub");
    hub.start({"--host", "127.0.0.1", "--port", port});
    ASSERT_TRUE(QTest::qWaitFor([&] { return hub.out().contains("listening 127.0.0.1:" + port); }, 10000))
        << hub.err().toStdString();
    const QString addr = "127.0.0.1:" + port;

    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("QT_QPA_PLATFORM", "offscreen");
    Child master("kestrune-master");
    master.start({"--headless", "--terminal", QString::fromStdString(terminal.string()), "--hub", addr,
                  "--snap-ms", "100", "--autostart"},
                 QString::fromStdString(dir.string()), env);
    ASSERT_TRUE(QTest::qWaitFor([&] { return master.err().contains("MASTER started"); }, 20000))
        << master.err().toStdString();

    Child listen("kestrune-listen");
    listen.start({addr, "--master-id", "501@Demo-1"});

    // The listener may subscribe a moment after it started: open one more position each round
    // until an "OPEN" of one of them arrives.
    std::int64_t next_ticket = 5001;
    bool seen = false;
    for (int round = 0; round < 40 && !seen; ++round) {
        state["positions"].push_back(position(next_ticket++));
        sim_write_state(terminal, state);
        seen = QTest::qWaitFor(
            [&] {
                QStringList lines = listen.out().split('\n');
                lines.removeLast();  // not finished yet
                for (const QString& line : lines) {
                    Json msg;
                    try {
                        msg = json_parse(line.toStdString());
                    } catch (const std::exception&) {
                        continue;
                    }
                    if (msg.value("event", "") == "OPEN" &&
                        msg["payload"]["master_ticket"].get<std::int64_t>() >= 5001) {
                        EXPECT_EQ(msg["payload"]["symbol"], "EURUSD");
                        EXPECT_EQ(msg["source"], "MASTER");
                        return true;
                    }
                }
                return false;
            },
            500);
    }
    EXPECT_TRUE(seen) << "listener: " << listen.err().toStdString() << "\nmaster: " << master.err().toStdString();
    EXPECT_TRUE(master.err().contains("OPEN detected ticket=5001 EURUSD BUY vol=0.1"));
    EXPECT_TRUE(master.running());
    EXPECT_TRUE(fs::exists(dir / "logs" / "master.log"));
}

}  // namespace
}  // namespace kestrune
