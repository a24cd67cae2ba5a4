// The whole chain with the built programs: kestrune-master (headless, on a simulated terminal
// file) -> kestrune-hub -> kestrune-listen. A position opened by rewriting the terminal file
// arrives at the listener as "OPEN".
#include "core/json.h"
#include "core/utils.h"
#include "mt5/sim_terminal.h"
#include "support/qt_app.h"
#include "transport/socket.h"
#include "transport/test_ca.h"

#include <gtest/gtest.h>

#include <QProcess>
#include <QTest>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace kestrune {
namespace {

namespace fs = std::filesystem;

// KESTRUNE_BIN_DIR is a compile-time string naming the directory of the built programs. start()
// appends the program name to it.
const QString BIN = QString::fromUtf8(KESTRUNE_BIN_DIR);

// A child process whose output is collected as it comes; ended (SIGTERM, then SIGKILL) when the
// test ends.
class Child {
public:
    // Output and error are kept apart: the tests wait on stdout for the hub's listening line, and
    // on stderr for the master's and listener's log lines.
    explicit Child(const QString& name) : name_(name) {
        proc_.setProcessChannelMode(QProcess::SeparateChannels);
    }
    // Each wait is capped at 5 s, so a child that ignores termination delays the end of the test
    // by about 10 s at most.
    ~Child() {
        if (proc_.state() == QProcess::NotRunning) return;
        proc_.terminate();
        if (!proc_.waitForFinished(5000)) {
            proc_.kill();
            proc_.waitForFinished(5000);
        }
    }
    // An empty cwd keeps the test's own working directory. The environment defaults to the test
    // process's own environment.
    void start(const QStringList& args, const QString& cwd = {},
               const QProcessEnvironment& env = QProcessEnvironment::systemEnvironment()) {
        proc_.setProcessEnvironment(env);
        if (!cwd.isEmpty()) proc_.setWorkingDirectory(cwd);
        proc_.start(BIN + "/" + name_, args);
        ASSERT_TRUE(proc_.waitForStarted(5000)) << name_.toStdString();
    }
    // Appends whatever arrived since the last call and returns everything so far. Repeated polls
    // therefore see all earlier output, not just the new part.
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

// One terminal record. Type 0 and volume 0.1 come out of the master as "BUY vol=0.1", as the
// detection line checked below shows.
Json position(std::int64_t ticket) {
    return Json{{"ticket", ticket}, {"time", 1700000000}, {"type", 0},        {"magic", 0},
                {"volume", 0.1},    {"price_open", 1.1},  {"sl", 0.0},        {"tp", 0.0},
                {"profit", 0.0},    {"symbol", "EURUSD"}, {"comment", ""}};
}

TEST(EndToEnd, PositionOpenedInTheTerminalFileReachesTheListener) {
    test::qt_app();
    // The process id in the name keeps concurrent runs apart. Anything left over from an earlier
    // run with the same id is removed first.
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
    // The hub prints its listening address on stdout. Up to 10 s is allowed, and the hub's stderr
    // is shown on failure.
    ASSERT_TRUE(QTest::qWaitFor([&] { return hub.out().contains("listening 127.0.0.1:" + port); }, 10000))
        << hub.err().toStdString();
    const QString addr = "127.0.0.1:" + port;

    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    // The offscreen Qt platform lets the master run without a display.
    env.insert("QT_QPA_PLATFORM", "offscreen");
    Child master("kestrune-master");
    // A 100 ms snapshot interval and --autostart make the master detect changes quickly without a
    // click. Its working directory is the test directory, where logs/master.log must appear.
    master.start({"--headless", "--terminal", QString::fromStdString(terminal.string()), "--hub", addr,
                  "--snap-ms", "100", "--autostart"},
                 QString::fromStdString(dir.string()), env);
    ASSERT_TRUE(QTest::qWaitFor([&] { return master.err().contains("MASTER started"); }, 20000))
        << master.err().toStdString();

    Child listen("kestrune-listen");
    // The listener asks for the events of master 501@Demo-1.
    listen.start({addr, "--master-id", "501@Demo-1"});

    // The listener may subscribe a moment after it started: open one more position each round
    // until an "OPEN" of one of them arrives.
    std::int64_t next_ticket = 5001;
    bool seen = false;
    // At most 40 rounds of up to 500 ms each, about 20 s in all. Each round adds the next ticket
    // (5001, 5002, ...), and any of them satisfies the check below.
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
                    // Only positions this test added (tickets from 5001 on) count.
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
    // The master was already running when 5001 was written, so its detection line names 5001 even
    // if the listener's first OPEN was a later ticket.
    EXPECT_TRUE(master.err().contains("OPEN detected ticket=5001 EURUSD BUY vol=0.1"));
    EXPECT_TRUE(master.running());
    // The log is written under the master's working directory, the test directory.
    EXPECT_TRUE(fs::exists(dir / "logs" / "master.log"));
}

// The first "OPEN" line of a listener's output with a ticket from `from` on; null when none yet.
Json first_open(Child& listen, std::int64_t from) {
    QStringList lines = listen.out().split('\n');
    lines.removeLast();  // not finished yet
    for (const QString& line : lines) {
        try {
            // A line that cannot be read is passed over by the empty catch below.
            Json msg = json_parse(line.toStdString());
            if (msg.value("event", "") == "OPEN" && msg["payload"]["master_ticket"].get<std::int64_t>() >= from)
                return msg;
        } catch (const std::exception&) {
        }
    }
    return nullptr;
}

// The same chain, this time with TLS and accounts. The hub checks each client's key against
// SHA-256 hashes, and both clients verify the hub's certificate against the test CA. The OPEN that
// arrives must carry a 32-character session token.
TEST(EndToEnd, MasterThroughAnAuthenticatingTlsHubCarriesItsSessionToken) {
    test::qt_app();
    const fs::path dir = fs::temp_directory_path() / ("kestrune-e2e-tls-" + std::to_string(::getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir);
    struct RemoveDir {
        fs::path p;
        ~RemoveDir() { fs::remove_all(p); }
    } remove_dir{dir};
    const fs::path terminal = dir / "terminal.json";
    Json state = sim_demo_state();
    sim_write_state(terminal, state);

    // A team hub: a CA, the hub's certificate, two accounts.
    testing::TestCa ca(dir / "ca");
    // The certificate names both localhost and 127.0.0.1. The clients dial localhost.
    const testing::TestCa::Files cert = ca.issue("hub", "DNS:localhost,IP:127.0.0.1");
    const std::string master_key = "e2e-master-key-5d1c9a7e3b";
    const std::string tap_key = "e2e-tap-key-8f2e6c4a0d";
    {
        std::ofstream f(dir / "accounts.json");
        // Only SHA-256 hex digests of the keys go into the file. The desk account may act as
        // MASTER, and the tap account as SLAVE of master 501@Demo-1 only.
        f << R"({"accounts": [{"name": "desk", "key_sha256": ")" << sha256_hex(master_key)
          << R"(", "roles": ["MASTER"]}, {"name": "tap", "key_sha256": ")" << sha256_hex(tap_key)
          << R"(", "roles": ["SLAVE"], "master_ids": ["501@Demo-1"]}]})";
    }
    Child hub("kestrune-hub");
    // With --port 0 the system chooses the port, and the chosen port is read back from the hub's
    // output below.
    hub.start({"--host", "127.0.0.1", "--port", "0", "--accounts", QString::fromStdString((dir / "accounts.json").string()),
               "--tls-cert", QString::fromStdString(cert.cert), "--tls-key", QString::fromStdString(cert.key)});
    QString port;
    ASSERT_TRUE(QTest::qWaitFor(
        [&] {
            const QString out = hub.out();
            const int at = out.indexOf("listening 127.0.0.1:");
            // Waits for the whole line, since a partial read could cut the port digits short.
            if (at < 0 || !out.mid(at).contains('\n')) return false;
            port = out.mid(at + 20).section('\n', 0, 0).trimmed();
            return true;
        },
        10000))
        << hub.err().toStdString();
    // The clients dial by name, so the certificate's DNS entry is what they verify.
    const QString addr = "localhost:" + port;
    const QString ca_file = QString::fromStdString(ca.ca_file());

    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("QT_QPA_PLATFORM", "offscreen");
    // The master's key reaches it through the environment, not the command line.
    env.insert("HUB_ACCOUNT_KEY", QString::fromStdString(master_key));
    Child master("kestrune-master");
    master.start({"--headless", "--terminal", QString::fromStdString(terminal.string()), "--hub", addr,
                  "--snap-ms", "100", "--tls", "--tls-ca", ca_file, "--autostart"},
                 QString::fromStdString(dir.string()), env);
    ASSERT_TRUE(QTest::qWaitFor([&] { return master.err().contains("MASTER started"); }, 20000))
        << master.err().toStdString() << hub.err().toStdString();

    // The same environment copy is changed afterwards. Only the listener gets the SLAVE key, and
    // the master keeps the key it started with.
    env.insert("HUB_ACCOUNT_KEY", QString::fromStdString(tap_key));
    Child listen("kestrune-listen");
    listen.start({addr, "--master-id", "501@Demo-1", "--tls", "--tls-ca", ca_file}, {}, env);

    std::int64_t next_ticket = 7001;
    Json open;
    // first_open both tests for a match and stores it in open, so the loop stops as soon as open
    // is no longer null.
    for (int round = 0; round < 40 && open.is_null(); ++round) {
        state["positions"].push_back(position(next_ticket++));
        sim_write_state(terminal, state);
        (void)QTest::qWaitFor([&] { return !(open = first_open(listen, 7001)).is_null(); }, 500);
    }
    ASSERT_FALSE(open.is_null()) << "listener: " << listen.err().toStdString() << "\nhub: " << hub.err().toStdString();
    const std::string token = open["auth"]["session_token"].get<std::string>();
    EXPECT_EQ(token.size(), 32u);
    // The token appears both under auth and at the top level of the message, and the two must
    // match.
    EXPECT_EQ(open["session_token"], token);
    EXPECT_TRUE(hub.err().contains("registered MASTER @ 127.0.0.1:"));
    // Neither key nor token ever reached the hub's log.
    const std::string hub_log = hub.err().toStdString();
    for (const std::string& secret : {master_key, tap_key, token}) EXPECT_EQ(hub_log.find(secret), std::string::npos);
    // A listener with a key the hub does not know is refused, and says so.
    env.insert("HUB_ACCOUNT_KEY", "not-a-key-of-this-hub");
    Child stranger("kestrune-listen");
    // Started without --master-id. Only the hub's refusal of the unknown key is checked.
    stranger.start({addr, "--tls", "--tls-ca", ca_file}, {}, env);
    EXPECT_TRUE(QTest::qWaitFor([&] { return stranger.err().contains("refused by the hub: unknown key"); }, 10000))
        << stranger.err().toStdString();
}

// Reads the file as bytes. A missing file gives an empty string, so the polls below simply see no
// records yet.
std::string read_text(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// The "event" of every record of a critical log, in order.
std::vector<std::string> critical_events(const fs::path& path) {
    std::vector<std::string> events;
    std::istringstream lines(read_text(path));
    // Each line is one JSON record. An unparsable line is kept as "(unreadable)", so the counts
    // and positions of the other records still line up.
    for (std::string line; std::getline(lines, line);) {
        try {
            events.push_back(json_parse(line).value("event", ""));
        } catch (const std::exception&) {
            events.push_back("(unreadable)");
        }
    }
    return events;
}

// With KESTRUNE_TERMINAL_API set to "unavailable", the master must record mt5_import_failed in
// logs/critical.log exactly once at start-up.
TEST(EndToEnd, AnUnloadableTerminalApiIsRecordedOnceAtStartUp) {
    test::qt_app();
    const fs::path dir =
        fs::temp_directory_path() / ("kestrune-import-" + std::to_string(::getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir);
    struct RemoveDir {
        fs::path p;
        ~RemoveDir() { fs::remove_all(p); }
    } remove_dir{dir};
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("QT_QPA_PLATFORM", "offscreen");
    env.insert("KESTRUNE_TERMINAL_API", "unavailable");
    const fs::path log = dir / "logs" / "critical.log";

    // No click at all: the record is there all the same.
    {
        Child master("kestrune-master");
        // This master lives only in the inner block, so it is stopped before the log is removed
        // and a second master starts.
        master.start({"--headless"}, QString::fromStdString(dir.string()), env);
        ASSERT_TRUE(QTest::qWaitFor([&] { return !critical_events(log).empty(); }, 20000))
            << master.err().toStdString();
        EXPECT_EQ(critical_events(log), std::vector<std::string>{"mt5_import_failed"});
    }
    // Removing the log lets the second run's records be counted from an empty file.
    fs::remove(log);

    // With Connect MT5 pressed: the import record comes before the click's.
    Child master("kestrune-master");
    master.start({"--headless", "--autostart"}, QString::fromStdString(dir.string()), env);
    ASSERT_TRUE(QTest::qWaitFor([&] { return critical_events(log).size() >= 3; }, 20000))
        << master.err().toStdString();
    const std::vector<std::string> events = critical_events(log);
    // Only the first three records are compared. More may follow, but mt5_import_failed must not
    // appear again.
    EXPECT_EQ(std::vector<std::string>(events.begin(), events.begin() + 3),
              (std::vector<std::string>{"mt5_import_failed", "ui_click_connect_mt5",
                                        "mt5_connect_exception"}));
    EXPECT_EQ(std::count(events.begin(), events.end(), "mt5_import_failed"), 1);
}

}  // namespace
}  // namespace kestrune
