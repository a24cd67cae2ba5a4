/*
 * Tests critical_log, which appends each record as one spaced JSON line to logs/critical.log under
 * a base directory, creating the directory on first use. Every record begins with ts, level,
 * event, cwd, exe, frozen and meipass in that order. Exception fields follow those, then the
 * caller's fields, and a caller field with an earlier name replaces that value in its place. The
 * fixture points the base directory at a temporary one and clears the override afterwards. Failed
 * writes are dropped silently, and concurrent writers never tear lines.
 */
#include "core/critical_log.h"

#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <regex>
#include <set>
#include <stdexcept>
#include <thread>

namespace critical_log_test {
// A user-defined type in a named namespace, so the recorded exc_type can be checked to carry the
// fully qualified name.
struct CustomError : std::runtime_error {
    using std::runtime_error::runtime_error;
};
}  // namespace critical_log_test

namespace kestrune {
namespace {

using kestrune::testutil::read_all;
using kestrune::testutil::read_lines;
using kestrune::testutil::TempDir;
using kestrune::testutil::write_file;

// Returns member names in the object's own order, letting tests check field order as well as
// presence.
std::vector<std::string> keys_of(const Json& obj) {
    std::vector<std::string> keys;
    for (const auto& [k, v] : obj.items()) keys.push_back(k);
    return keys;
}

// The fixed leading members of every record, in written order.
const std::vector<std::string> BASE = {"ts", "level", "event", "cwd", "exe", "frozen", "meipass"};

class CriticalLog : public ::testing::Test {
protected:
    TempDir dir;
    std::filesystem::path file = dir / "logs/critical.log";
    // The override redirects every later record, so TearDown must reset it before other tests run.
    void SetUp() override { critical_log::set_base_dir_override(dir.path()); }
    void TearDown() override { critical_log::set_base_dir_override(std::nullopt); }
    // Parses each log line as its own JSON value, so a partial or merged line fails the test.
    std::vector<Json> records() const {
        std::vector<Json> out;
        for (const auto& l : read_lines(file)) out.push_back(json_parse(l));
        return out;
    }
};

TEST_F(CriticalLog, FirstRecordCreatesLogsAndLaterOnesAppend) {
    EXPECT_FALSE(std::filesystem::exists(dir / "logs"));
    // A null caller field is kept as a null member rather than dropped.
    critical_log::write("ui_click_connect_mt5", Json{{"terminal_path", "/opt/t"}, {"expected_login", nullptr}});
    critical_log::write("mt5_connect_result", Json{{"ok", true}});
    const auto recs = records();
    ASSERT_EQ(recs.size(), 2u);
    auto keys = BASE;
    keys.push_back("terminal_path");
    keys.push_back("expected_login");
    EXPECT_EQ(keys_of(recs[0]), keys);
    EXPECT_EQ(recs[0]["level"], "CRITICAL");
    EXPECT_EQ(recs[0]["event"], "ui_click_connect_mt5");
    EXPECT_EQ(recs[0]["cwd"], std::filesystem::current_path().string());
    EXPECT_TRUE(recs[0]["exe"].is_string());
    EXPECT_EQ(recs[0]["frozen"], false);
    EXPECT_TRUE(recs[0]["meipass"].is_null());
    EXPECT_TRUE(recs[0]["expected_login"].is_null());
    EXPECT_EQ(recs[1]["ok"], true);
    EXPECT_TRUE(std::regex_match(recs[0]["ts"].get<std::string>(),
                                 std::regex(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d)")));
}

TEST_F(CriticalLog, LayoutHasSpacedSeparatorsOnOneLine) {
    // The third argument sets the level, which is CRITICAL when omitted.
    critical_log::write("e", Json{{"n", 1}, {"arr", Json::array({1, 2})}}, "INFO");
    const std::string text = read_all(file);
    ASSERT_EQ(text.back(), '\n');
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1);
    // Separators are ', ' and ': ', and the whole record ends with exactly one newline.
    EXPECT_EQ(text.rfind("{\"ts\": \"", 0), 0u);
    EXPECT_NE(text.find("\", \"level\": \"INFO\", \"event\": \"e\", \"cwd\": \""), std::string::npos);
    EXPECT_NE(text.find("\"frozen\": false, \"meipass\": null, \"n\": 1, \"arr\": [1, 2]}\n"), std::string::npos);
}

TEST_F(CriticalLog, CallerFieldsNamedLikeBaseMembersReplaceThemInPlace) {
    // Event, level and meipass given by the caller take the base members' positions, so the key
    // list is BASE plus x only.
    critical_log::write("orig", Json{{"x", 1}, {"event", "renamed"}, {"level", "INFO"}, {"meipass", "m"}});
    const auto recs = records();
    ASSERT_EQ(recs.size(), 1u);
    auto keys = BASE;
    keys.push_back("x");
    EXPECT_EQ(keys_of(recs[0]), keys);
    EXPECT_EQ(recs[0]["event"], "renamed");
    EXPECT_EQ(recs[0]["level"], "INFO");
    EXPECT_EQ(recs[0]["meipass"], "m");
}

TEST_F(CriticalLog, NonAsciiIsWrittenRawControlCharactersEscaped) {
    const std::string path = "C:\\Program Files\\M\xC3\xA9taTrader \xE2\x82\xAC\\terminal64.exe";
    critical_log::write("ui_click_connect_mt5", Json{{"terminal_path", path}, {"note", "a\nb\tc\x01"}});
    const std::string text = read_all(file);
    EXPECT_NE(text.find("M\xC3\xA9taTrader \xE2\x82\xAC"), std::string::npos);
    EXPECT_EQ(text.find("\\u00e9"), std::string::npos);
    // Control characters are escaped so a field can never split a record, while non-ASCII bytes
    // stay raw.
    EXPECT_NE(text.find("a\\nb\\tc\\u0001"), std::string::npos);
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1);
    EXPECT_EQ(records()[0]["terminal_path"], path);
}

TEST_F(CriticalLog, ExceptionWritesTypeMessageAndTraceAfterTheBaseMembers) {
    try {
        throw critical_log_test::CustomError("initialise failed\nsecond line");
    } catch (const std::exception& e) {
        // Here exc keeps the message's newline inside the JSON string, and the record still
        // occupies one line.
        critical_log::exception("mt5_initialize_exception", e,
                                Json{{"terminal_path", "/t"}, {"expected_login", "501"}});
    }
    const std::string text = read_all(file);
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1);
    const auto rec = records().at(0);
    auto keys = BASE;
    for (const char* k : {"exc_type", "exc", "traceback", "terminal_path", "expected_login"}) keys.push_back(k);
    EXPECT_EQ(keys_of(rec), keys);
    EXPECT_EQ(rec["level"], "CRITICAL");
    EXPECT_EQ(rec["exc_type"], "critical_log_test::CustomError");
    EXPECT_EQ(rec["exc"], "initialise failed\nsecond line");
    const std::string tb = rec["traceback"];
    const std::string last = "critical_log_test::CustomError: initialise failed\nsecond line";
    ASSERT_GE(tb.size(), last.size());
    // The traceback always ends with 'type: message', and on glibc it also starts with a stack
    // trace of several lines.
    EXPECT_EQ(tb.substr(tb.size() - last.size()), last);
#if defined(__GLIBC__)
    EXPECT_EQ(tb.rfind("Stack where recorded", 0), 0u) << tb;  // a trace of several lines
    EXPECT_GT(std::count(tb.begin(), tb.end(), '\n'), 3);
#endif
}

TEST_F(CriticalLog, ExceptionOfStandardTypesAndNonStandardOnes) {
    // Exceptions are accepted as objects or as exception_ptr. A thrown int has no message, and a
    // null pointer leaves exc_type empty.
    critical_log::exception("a", std::runtime_error("r"));
    critical_log::exception("b", std::make_exception_ptr(std::invalid_argument("bad")));
    critical_log::exception("c", std::make_exception_ptr(42));
    critical_log::exception("d", std::exception_ptr());
    const auto recs = records();
    ASSERT_EQ(recs.size(), 4u);
    EXPECT_EQ(recs[0]["exc_type"], "std::runtime_error");
    EXPECT_EQ(recs[1]["exc_type"], "std::invalid_argument");
    EXPECT_EQ(recs[1]["exc"], "bad");
#if defined(__GNUG__)
    // The readable name of a non-class type depends on demangling, so it is checked only under
    // GCC-compatible compilers.
    EXPECT_EQ(recs[2]["exc_type"], "int");
#endif
    EXPECT_EQ(recs[2]["exc"], "");
    EXPECT_EQ(recs[3]["exc_type"], "");
}

TEST_F(CriticalLog, CallerFieldsOverrideExceptionFieldsInPlace) {
    critical_log::exception("e", std::runtime_error("r"), Json{{"exc", "given"}, {"z", 1}});
    const auto rec = records().at(0);
    auto keys = BASE;
    for (const char* k : {"exc_type", "exc", "traceback", "z"}) keys.push_back(k);
    EXPECT_EQ(keys_of(rec), keys);
    EXPECT_EQ(rec["exc"], "given");
}

TEST_F(CriticalLog, UnwritableDirectoryLosesThoseRecordsSilentlyAndTheNextOneIsWritten) {
    write_file(dir / "file", "x");
    std::filesystem::create_directories(dir / "other/logs/critical.log");  // a directory
    ::testing::internal::CaptureStderr();
    critical_log::set_base_dir_override(dir / "file");  // "logs" cannot be made under a file
    EXPECT_NO_THROW(critical_log::write("lost_1"));
    EXPECT_NO_THROW(critical_log::exception("lost_2", std::runtime_error("r")));
    critical_log::set_base_dir_override(dir / "other");  // the log file cannot be opened
    EXPECT_NO_THROW(critical_log::write("lost_3"));
    EXPECT_NO_THROW(critical_log::exception("lost_4", std::make_exception_ptr(42)));
    // Failed writes neither throw nor print to stderr.
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    // What stood in the way is left as it was.
    EXPECT_EQ(read_all(dir / "file"), "x");
    EXPECT_TRUE(std::filesystem::is_empty(dir / "other/logs/critical.log"));

    // Nothing was kept back: a usable directory gets the next record and only that one.
    critical_log::set_base_dir_override(dir.path());
    // Lost records are not queued for later: after the override points somewhere usable, only this
    // record appears.
    critical_log::write("written");
    const auto recs = records();
    ASSERT_EQ(recs.size(), 1u);
    EXPECT_EQ(recs[0]["event"], "written");
}

TEST_F(CriticalLog, NonObjectFieldsAddNothingInvalidUtf8DoesNotLoseTheRecord) {
    critical_log::write("e", Json::array({1, 2}));
    // A non-object fields value adds no members. The invalid byte is written as the replacement
    // character, so the line still parses.
    critical_log::write("e", Json{{"bad", std::string("a\xff" "b")}});
    const auto recs = records();
    ASSERT_EQ(recs.size(), 2u);
    EXPECT_EQ(keys_of(recs[0]), BASE);
    EXPECT_EQ(recs[1]["bad"], "a\xEF\xBF\xBD" "b");
}

TEST_F(CriticalLog, RecordsFromSeveralThreadsStayWholeLines) {
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([t] {
            for (int i = 0; i < 25; ++i) critical_log::write("e", Json{{"t", t}, {"i", i}});
        });
    }
    for (auto& th : threads) th.join();
    // records() parses every line: a torn one would fail it. Each record arrived once.
    std::set<std::pair<int, int>> seen;
    for (const auto& r : records()) seen.emplace(r["t"].get<int>(), r["i"].get<int>());
    // Four threads writing 25 records each must give 100 distinct (t, i) pairs and 100 lines, so
    // none is lost or repeated.
    EXPECT_EQ(seen.size(), 100u);
    EXPECT_EQ(records().size(), 100u);
}

TEST(CriticalLogBaseDir, DevelopmentBuildUsesTheWorkingDirectory) {
    critical_log::set_base_dir_override(std::nullopt);
    // With no override and is_frozen false, base_dir is the working directory as it is at write
    // time, which the chdir below shows.
    EXPECT_FALSE(critical_log::is_frozen());
    EXPECT_EQ(critical_log::base_dir(), std::filesystem::current_path());
    TempDir dir;
    const auto old = std::filesystem::current_path();
    std::filesystem::current_path(dir.path());
    critical_log::write("in_cwd");
    std::filesystem::current_path(old);
    EXPECT_EQ(read_lines(dir / "logs/critical.log").size(), 1u);
}

TEST(CriticalLogRecord, BuildRecordUsesTheGivenTime) {
    std::tm tm{};
    tm.tm_year = 2023 - 1900;
    // tm_mon counts from 0, so 10 is November, which matches -11- in the expected text.
    tm.tm_mon = 10;
    tm.tm_mday = 14;
    tm.tm_hour = 22;
    tm.tm_min = 13;
    tm.tm_sec = 20;
    tm.tm_isdst = -1;
    // The 999 ms must be dropped, not rounded, so ts still shows 20 seconds.
    const auto t = std::chrono::system_clock::from_time_t(std::mktime(&tm)) + std::chrono::milliseconds(999);
    const Json rec = critical_log::build_record("ev", "CRITICAL", Json::object(), t);
    EXPECT_EQ(rec["ts"], "2023-11-14 22:13:20");
    EXPECT_EQ(keys_of(rec), BASE);
}

}  // namespace
}  // namespace kestrune
