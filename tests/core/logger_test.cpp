#include "core/logger.h"

#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <ctime>
#include <regex>
#include <thread>

namespace kestrune {
namespace {

using kestrune::testutil::read_all;
using kestrune::testutil::read_lines;
using kestrune::testutil::TempDir;
using kestrune::testutil::write_file;

// Each test takes its own logger name: loggers are process-wide.
std::string unique_name(const std::string& base) {
    static std::atomic<int> n{0};
    return "test." + base + "." + std::to_string(n++);
}

const std::regex LINE_RE(R"(^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d,\d{3} \| (DEBUG|INFO|WARNING|ERROR|CRITICAL) \| .*$)");

std::string message_of(const std::string& line) {
    const auto second_bar = line.find(" | ", 26);
    return line.substr(second_bar + 3);
}

// Length in characters of an INFO line with an ASCII message: "YYYY-mm-dd HH:MM:SS,mmm" (23),
// " | INFO | " (10), the message.
std::size_t info_line_chars(const std::string& msg) { return 33 + msg.size(); }
// Bytes of a line break in the file: the file is written in text mode, CR LF on Windows. The
// lines in the file count their bytes, the new line its characters and one for its break.
#ifdef _WIN32
constexpr std::size_t EOL_BYTES = 2;
#else
constexpr std::size_t EOL_BYTES = 1;
#endif

// A logger whose only handler is `handler`.
Logger logger_with(const spdlog::sink_ptr& handler, const std::string& base) {
    Logger log = get_logger(unique_name(base));
    set_logger_handlers(log, {handler});
    return log;
}

// --- Line format ---

TEST(LogFormat, LocalTimeCommaTruncatedMillisecondsLevelAndMessage) {
    std::tm tm{};
    tm.tm_year = 2024 - 1900;
    tm.tm_mon = 2;
    tm.tm_mday = 5;
    tm.tm_hour = 7;
    tm.tm_min = 8;
    tm.tm_sec = 9;
    tm.tm_isdst = -1;
    const auto t = std::chrono::system_clock::from_time_t(std::mktime(&tm)) + std::chrono::microseconds(987999);
    EXPECT_EQ(format_log_line(t, INFO, "hello"), "2024-03-05 07:08:09,987 | INFO | hello");
    EXPECT_EQ(format_log_line(t + std::chrono::milliseconds(13), WARNING, "x"),
              "2024-03-05 07:08:10,000 | WARNING | x");
    EXPECT_EQ(format_log_line(t - std::chrono::milliseconds(980), ERROR, ""),
              "2024-03-05 07:08:09,007 | ERROR | ");
}

TEST(LogFormat, LevelNames) {
    const std::pair<int, const char*> cases[] = {{10, "DEBUG"}, {20, "INFO"},     {30, "WARNING"},
                                                 {40, "ERROR"}, {50, "CRITICAL"}, {35, "WARNING"},
                                                 {0, "DEBUG"},  {60, "CRITICAL"}};
    for (const auto& [level, name] : cases) {
        SCOPED_TRACE(level);
        EXPECT_STREQ(level_name(level), name);
    }
    EXPECT_EQ(level_number(spdlog::level::debug), 10);
    EXPECT_EQ(level_number(spdlog::level::info), 20);
    EXPECT_EQ(level_number(spdlog::level::warn), 30);
    EXPECT_EQ(level_number(spdlog::level::err), 40);
    EXPECT_EQ(level_number(spdlog::level::critical), 50);
}

TEST(LogFormat, InvalidUtf8BecomesReplacementCharacterNonAsciiStays) {
    const auto t = std::chrono::system_clock::now();
    const std::string line = format_log_line(t, INFO, "a\xff" "b \xC3\xA9 \xE2\x82");
    EXPECT_EQ(message_of(line), "a\xEF\xBF\xBD" "b \xC3\xA9 \xEF\xBF\xBD\xEF\xBF\xBD");
}

// --- setup_logger ---

TEST(SetupLogger, LinesGoToStderrQueueAndFileInTheSameFormat) {
    TempDir dir;
    const auto file = dir / "logs/sub/app.log";
    auto q = std::make_shared<LogQueue>();
    ::testing::internal::CaptureStderr();
    Logger log = setup_logger(unique_name("all"), q, file);
    log_info(log, "first {} braces stay");
    log_warning(log, "second");
    log_error(log, "third");
    log_critical(log, "fourth");
    log_debug(log, "never");
    const std::string err = ::testing::internal::GetCapturedStderr();

    const auto lines = read_lines(file);
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_EQ(message_of(lines[0]), "first {} braces stay");
    EXPECT_NE(lines[1].find(" | WARNING | second"), std::string::npos);
    EXPECT_NE(lines[2].find(" | ERROR | third"), std::string::npos);
    EXPECT_NE(lines[3].find(" | CRITICAL | fourth"), std::string::npos);
    for (const auto& l : lines) EXPECT_TRUE(std::regex_match(l, LINE_RE)) << l;

    EXPECT_EQ(err, read_all(file));  // same text, one line break each

    const auto items = q->take_all();
    ASSERT_EQ(items.size(), 4u);
    const int levels[] = {20, 30, 40, 50};
    for (std::size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(items[i].level, levels[i]);
        EXPECT_EQ(items[i].msg, lines[i]);
    }
}

TEST(SetupLogger, DebugWritesNothingAnywhere) {
    TempDir dir;
    auto q = std::make_shared<LogQueue>();
    ::testing::internal::CaptureStderr();
    Logger log = setup_logger(unique_name("debug"), q, dir / "d.log");
    log_debug(log, "hidden");
    log->debug("hidden too");
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(q->size(), 0u);
    EXPECT_EQ(read_all(dir / "d.log"), "");
}

TEST(SetupLogger, HandlersInOrderAndASecondCallReplacesThem) {
    TempDir dir;
    const std::string name = unique_name("twice");
    auto q1 = std::make_shared<LogQueue>();
    auto q2 = std::make_shared<LogQueue>();
    Logger a = setup_logger(name, q1, dir / "a.log");
    Logger b = setup_logger(name, q2, dir / "b.log");
    EXPECT_EQ(a, b);
    EXPECT_EQ(get_logger(name), a);
    const auto handlers = logger_handlers(b);
    ASSERT_EQ(handlers.size(), 3u);
    EXPECT_NE(std::dynamic_pointer_cast<StderrHandler>(handlers[0]), nullptr);
    auto tk = std::dynamic_pointer_cast<TkLogHandler>(handlers[1]);
    ASSERT_NE(tk, nullptr);
    EXPECT_EQ(tk->queue(), q2);
    auto rf = std::dynamic_pointer_cast<RotatingFileHandler>(handlers[2]);
    ASSERT_NE(rf, nullptr);
    EXPECT_EQ(rf->path(), dir / "b.log");
    EXPECT_EQ(b->sinks().size(), 3u);

    ::testing::internal::CaptureStderr();
    log_info(b, "once");
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1);
    EXPECT_EQ(q1->size(), 0u);
    EXPECT_EQ(q2->size(), 1u);
    EXPECT_EQ(read_lines(dir / "a.log").size(), 0u);
    EXPECT_EQ(read_lines(dir / "b.log").size(), 1u);
}

TEST(SetupLogger, WithoutQueueOrFileOnlyStandardError) {
    Logger log = setup_logger(unique_name("bare"));
    const auto handlers = logger_handlers(log);
    ASSERT_EQ(handlers.size(), 1u);
    EXPECT_NE(std::dynamic_pointer_cast<StderrHandler>(handlers[0]), nullptr);
    EXPECT_EQ(log->level(), spdlog::level::info);
}

TEST(SetupLogger, UnopenableFileLeavesTheLoggerWorkingWithoutIt) {
    TempDir dir;
    write_file(dir / "plain", "x");
    auto q = std::make_shared<LogQueue>();
    // The directory part is a regular file: it can be neither created nor used.
    Logger log = setup_logger(unique_name("nofile"), q, dir / "plain/sub/app.log");
    EXPECT_EQ(logger_handlers(log).size(), 2u);
    // The path is a directory: it cannot be opened as a file.
    Logger log2 = setup_logger(unique_name("dirfile"), q, dir.path());
    EXPECT_EQ(logger_handlers(log2).size(), 2u);
    ::testing::internal::CaptureStderr();
    log_info(log, "still logging");
    ::testing::internal::GetCapturedStderr();
    ASSERT_EQ(q->size(), 1u);
    EXPECT_EQ(message_of(q->try_pop()->msg), "still logging");
}

TEST(SetupLogger, FileWithoutDirectoryPartIsCreatedInTheWorkingDirectory) {
    TempDir dir;
    const auto old = std::filesystem::current_path();
    std::filesystem::current_path(dir.path());
    Logger log = setup_logger(unique_name("cwd"), nullptr, std::filesystem::path("plain.log"));
    std::filesystem::current_path(old);
    ::testing::internal::CaptureStderr();
    log_info(log, "here");
    ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(read_lines(dir / "plain.log").size(), 1u);
}

TEST(SetupLogger, FileIsAppendedNotTruncated) {
    TempDir dir;
    write_file(dir / "app.log", "old line\n");
    Logger log = setup_logger(unique_name("append"), nullptr, dir / "app.log");
    ::testing::internal::CaptureStderr();
    log_info(log, "new line");
    ::testing::internal::GetCapturedStderr();
    const auto lines = read_lines(dir / "app.log");
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], "old line");
    EXPECT_EQ(message_of(lines[1]), "new line");
}

TEST(SetupLogger, MessagesWithLineBreaksAndInvalidUtf8NeverBreakTheFile) {
    TempDir dir;
    auto q = std::make_shared<LogQueue>();
    Logger log = setup_logger(unique_name("bad"), q, dir / "bad.log");
    ::testing::internal::CaptureStderr();
    log_info(log, "two\nlines");
    static constexpr char BAD[] = "bad \xC0\x80 bytes\0nul";
    log_info(log, std::string(BAD, sizeof BAD - 1));
    log_info(log, "after");
    ::testing::internal::GetCapturedStderr();
    const std::string text = read_all(dir / "bad.log");
    EXPECT_NE(text.find(" | INFO | two\nlines\n"), std::string::npos);
    static constexpr char REPAIRED[] = "bad \xEF\xBF\xBD\xEF\xBF\xBD bytes\0nul\n";
    EXPECT_NE(text.find(std::string(REPAIRED, sizeof REPAIRED - 1)), std::string::npos);
    EXPECT_NE(text.find(" | INFO | after\n"), std::string::npos);
    EXPECT_EQ(q->size(), 3u);
}

TEST(GetLogger, NeverSetUpGetsStandardErrorInTheSystemFormat) {
    const std::string name = unique_name("plain");
    Logger log = get_logger(name);
    EXPECT_EQ(get_logger(name), log);
    const auto handlers = logger_handlers(log);
    ASSERT_EQ(handlers.size(), 1u);
    EXPECT_NE(std::dynamic_pointer_cast<StderrHandler>(handlers[0]), nullptr);
    ::testing::internal::CaptureStderr();
    log_warning(log, "careful");
    log_debug(log, "hidden");
    const std::string err = ::testing::internal::GetCapturedStderr();
    ASSERT_FALSE(err.empty());
    EXPECT_TRUE(std::regex_match(err.substr(0, err.size() - 1), LINE_RE)) << err;
    EXPECT_NE(err.find(" | WARNING | careful\n"), std::string::npos);
    EXPECT_EQ(err.find("hidden"), std::string::npos);
}

TEST(GetLogger, SetupAfterGetKeepsTheSameObject) {
    const std::string name = unique_name("late");
    Logger early = get_logger(name);
    auto q = std::make_shared<LogQueue>();
    Logger later = setup_logger(name, q);
    EXPECT_EQ(early, later);
    ::testing::internal::CaptureStderr();
    log_info(early, "seen by the new handlers");
    ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(q->size(), 1u);
}

// --- Rotation ---

class Rotation : public ::testing::Test {
protected:
    TempDir dir;
    std::filesystem::path file = dir / "r.log";

    Logger small(std::uintmax_t max_bytes) {
        auto handler = RotatingFileHandler::open(file, max_bytes, LOG_BACKUP_COUNT);
        EXPECT_NE(handler, nullptr);
        return logger_with(handler, "rotation");
    }
    std::filesystem::path backup(int i) const {
        auto p = file;
        p += "." + std::to_string(i);
        return p;
    }
    std::vector<std::string> messages(const std::filesystem::path& p) const {
        std::vector<std::string> out;
        for (const auto& l : read_lines(p)) out.push_back(message_of(l));
        return out;
    }
};

TEST_F(Rotation, ReachingTheLimitExactlyRotatesFirst) {
    const std::size_t line = info_line_chars("msg-1") + 1;
    const std::size_t on_disk = info_line_chars("msg-1") + EOL_BYTES;
    Logger log = small(2 * on_disk + line);  // two lines fit; the third makes the limit: equal counts
    log_info(log, "msg-1");
    log_info(log, "msg-2");
    EXPECT_FALSE(std::filesystem::exists(backup(1)));
    log_info(log, "msg-3");
    EXPECT_EQ(messages(backup(1)), (std::vector<std::string>{"msg-1", "msg-2"}));
    EXPECT_EQ(messages(file), (std::vector<std::string>{"msg-3"}));
}

TEST_F(Rotation, OneBelowTheLimitDoesNotRotate) {
    const std::size_t line = info_line_chars("msg-1") + 1;
    const std::size_t on_disk = info_line_chars("msg-1") + EOL_BYTES;
    Logger log = small(2 * on_disk + line + 1);
    for (const char* m : {"msg-1", "msg-2", "msg-3"}) log_info(log, m);
    EXPECT_FALSE(std::filesystem::exists(backup(1)));
    EXPECT_EQ(messages(file).size(), 3u);
    log_info(log, "msg-4");
    EXPECT_EQ(messages(backup(1)).size(), 3u);
    EXPECT_EQ(messages(file), (std::vector<std::string>{"msg-4"}));
}

TEST_F(Rotation, TheNewLineCountsCharactersNotBytes) {
    // "é" is two bytes but one character: the file's size counts bytes, the line characters.
    const std::string m = "\xC3\xA9\xC3\xA9\xC3\xA9";            // 3 characters, 6 bytes
    const std::size_t bytes = info_line_chars("") + 6 + EOL_BYTES;  // first line in the file
    const std::size_t chars = info_line_chars("") + 3 + 1;        // the next line's count
    {
        Logger log = small(bytes + chars + 1);
        log_info(log, m);
        log_info(log, m);
        EXPECT_FALSE(std::filesystem::exists(backup(1)));
        set_logger_handlers(log, {});  // closes the file (Windows removes no open file)
    }
    std::filesystem::remove(file);
    {
        Logger log = small(bytes + chars);
        log_info(log, m);
        log_info(log, m);
        EXPECT_TRUE(std::filesystem::exists(backup(1)));
    }
}

TEST_F(Rotation, SixRotationsLoseTheFirstGeneration) {
    const std::size_t line = info_line_chars("gen-1") + 1;
    Logger log = small(2 * line);  // one line per file
    for (int i = 1; i <= 7; ++i) log_info(log, "gen-" + std::to_string(i));
    EXPECT_EQ(messages(file), (std::vector<std::string>{"gen-7"}));
    for (int i = 1; i <= 5; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(messages(backup(i)), (std::vector<std::string>{"gen-" + std::to_string(7 - i)}));
    }
    EXPECT_FALSE(std::filesystem::exists(backup(6)));
    for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
        EXPECT_EQ(read_all(entry.path()).find("gen-1\n"), std::string::npos) << entry.path();
    }
}

TEST_F(Rotation, RealLimitWithAFileNearOneMillionBytes) {
    const std::string msg = "after the generated content";
    const std::size_t line = info_line_chars(msg) + 1;
    const std::size_t on_disk = info_line_chars(msg) + EOL_BYTES;
    // One byte short of the limit: no rotation.
    write_file(file, std::string(LOG_MAX_BYTES - line - 1, 'x'));
    {
        Logger log = setup_logger(unique_name("real"), nullptr, file);
        ::testing::internal::CaptureStderr();
        log_info(log, msg);
        ::testing::internal::GetCapturedStderr();
        EXPECT_FALSE(std::filesystem::exists(backup(1)));
        EXPECT_EQ(std::filesystem::file_size(file), LOG_MAX_BYTES - 1 - line + on_disk);
        // The logger stays registered: its file goes, as Windows renames no file held open.
        set_logger_handlers(log, {});
    }
    // Exactly at the limit: the file rotates first.
    write_file(file, std::string(LOG_MAX_BYTES - line, 'y'));
    Logger log = setup_logger(unique_name("real"), nullptr, file);
    ::testing::internal::CaptureStderr();
    log_info(log, msg);
    ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(std::filesystem::exists(backup(1)));
    EXPECT_EQ(std::filesystem::file_size(backup(1)), LOG_MAX_BYTES - line);
    EXPECT_EQ(messages(file), (std::vector<std::string>{msg}));
}

TEST_F(Rotation, AFailedRotationLosesThatLineOnly) {
    const std::size_t line = info_line_chars("line-1") + 1;
    Logger log = small(2 * line);
    log_info(log, "line-1");
    log_info(log, "line-2");  // rotates: line-1 in .1
    // ".4" exists and a non-empty directory stands where it must go: the rotation cannot
    // delete it and fails before it has moved anything.
    write_file(backup(4), "dummy\n");
    std::filesystem::create_directories(backup(5) / "blocker");
    log_info(log, "line-3");  // lost
    EXPECT_EQ(messages(file), (std::vector<std::string>{"line-2"}));
    std::filesystem::remove_all(backup(5));
    log_info(log, "line-4");  // the file is reopened and rotated
    log_info(log, "line-5");
    EXPECT_EQ(messages(file), (std::vector<std::string>{"line-5"}));
    EXPECT_EQ(messages(backup(1)), (std::vector<std::string>{"line-4"}));
    EXPECT_EQ(messages(backup(2)), (std::vector<std::string>{"line-2"}));
    EXPECT_EQ(messages(backup(3)), (std::vector<std::string>{"line-1"}));
    EXPECT_EQ(read_all(backup(5)), "dummy\n");
    for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
        EXPECT_EQ(read_all(entry.path()).find("line-3"), std::string::npos);
    }
}

TEST_F(Rotation, TheFileRemovedFromUnderTheLoggerComesBackAtTheNextRotation) {
#if defined(_WIN32)
    GTEST_SKIP() << "an open file cannot be removed";
#endif
    const std::size_t line = info_line_chars("msg-1") + 1;
    Logger log = small(3 * line);
    log_info(log, "msg-1");
    std::filesystem::remove(file);
    log_info(log, "msg-2");  // into the unlinked file: gone with it, but no failure
    EXPECT_FALSE(std::filesystem::exists(file));
    log_info(log, "msg-3");  // the size counted so far reaches the limit: a new file
    EXPECT_EQ(messages(file), (std::vector<std::string>{"msg-3"}));
    EXPECT_FALSE(std::filesystem::exists(backup(1)));  // there was nothing to move aside
    log_info(log, "msg-4");
    EXPECT_EQ(messages(file), (std::vector<std::string>{"msg-3", "msg-4"}));
}

// --- Threads ---

TEST(LoggerThreads, LinesFromManyThreadsNeverInterleave) {
    TempDir dir;
    auto q = std::make_shared<LogQueue>();
    const std::string name = unique_name("threads");
    Logger log = setup_logger(name, q, dir / "t.log");
    // Only the queue and the file: standard error would flood the test output.
    auto handlers = logger_handlers(log);
    set_logger_handlers(log, {handlers[1], handlers[2]});

    constexpr int THREADS = 6;
    constexpr int LINES = 300;
    std::atomic<bool> stop{false};
    std::size_t drained = 0;
    std::thread consumer([&] {
        while (!stop.load()) {
            drained += q->take_all().size();
            std::this_thread::yield();
        }
        drained += q->take_all().size();
    });
    std::vector<std::thread> producers;
    for (int t = 0; t < THREADS; ++t) {
        producers.emplace_back([&, t] {
            for (int i = 0; i < LINES; ++i) {
                log_info(log, "thread " + std::to_string(t) + " line " + std::to_string(i) + " " +
                                  std::string(static_cast<std::size_t>(i % 50), 'z'));
            }
        });
    }
    for (auto& p : producers) p.join();
    stop = true;
    consumer.join();
    EXPECT_EQ(drained, static_cast<std::size_t>(THREADS * LINES));
    const auto lines = read_lines(dir / "t.log");
    ASSERT_EQ(lines.size(), static_cast<std::size_t>(THREADS * LINES));
    for (const auto& l : lines) ASSERT_TRUE(std::regex_match(l, LINE_RE)) << l;
}

TEST(LoggerThreads, SetupWhileOtherThreadsLog) {
    TempDir dir;
    const std::string name = unique_name("resetup");
    auto q = std::make_shared<LogQueue>();
    Logger log = setup_logger(name, q);
    set_logger_handlers(log, {logger_handlers(log)[1]});
    std::atomic<bool> stop{false};
    std::atomic<int> written{0};
    std::thread writer([&] {
        while (!stop.load()) {
            log_info(log, "busy " + std::to_string(written.load()));
            ++written;
        }
    });
    for (int i = 0; i < 20; ++i) {
        Logger again = setup_logger(name, q, dir / "x.log");
        set_logger_handlers(again, {logger_handlers(again)[1], logger_handlers(again)[2]});
    }
    // Lines begun after the last swap go through the last handlers: they reach the file.
    const std::string later = "busy " + std::to_string(written.load() + 1);
    const auto in_file = [&] {
        for (const auto& l : read_lines(dir / "x.log")) {
            if (std::regex_match(l, LINE_RE) && message_of(l) == later) return true;
        }
        return false;
    };
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    bool reached = in_file();
    while (!reached && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        reached = in_file();
    }
    stop = true;
    writer.join();
    EXPECT_TRUE(reached) << later;

    // Every line reached the queue exactly once and in order, whichever list of handlers it
    // met; the file holds whole lines in the order they were made.
    const auto items = q->take_all();
    ASSERT_EQ(items.size(), static_cast<std::size_t>(written.load()));
    for (std::size_t i = 0; i < items.size(); ++i) {
        ASSERT_EQ(message_of(items[i].msg), "busy " + std::to_string(i)) << items[i].msg;
    }
    int previous = -1;
    for (const auto& l : read_lines(dir / "x.log")) {
        ASSERT_TRUE(std::regex_match(l, LINE_RE)) << l;
        const std::string m = message_of(l);
        const int n = std::stoi(m.substr(m.find(' ') + 1));
        ASSERT_GT(n, previous) << l;
        previous = n;
    }
}

}  // namespace
}  // namespace kestrune
