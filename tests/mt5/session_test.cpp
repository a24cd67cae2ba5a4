// Attaching to the terminal, the login check, availability and the session queries, over a
// scripted terminal where the sequence of calls matters.
#include "adapter_fixture.h"

#include <functional>

namespace kestrune::testing {
namespace {

using Calls = std::vector<std::string>;

// Each case fixes the exact calls the terminal sees and the journal. connect always starts with
// shutdown, then initialize with the path unless it is blank. account_info is read only for a
// non-blank login, and before the login is parsed, so "abc" with no account fails on the account.
// Any login failure ends with shutdown and adds no journal line. " +000501 " matches 501, and a
// number beyond 64 bits is still compared, shown as "-99999999999999999999".
TEST_F(FakeTerminalTest, ConnectAttachesAndChecksTheLogin) {
    struct Case {
        const char* name;
        std::optional<std::string> path;
        std::optional<std::string> login;
        std::optional<Json> account;
        // Empty means connect returns true without throwing.
        std::string error;  // empty: connect returns true
        Calls calls;
        Journal journal;
    } cases[] = {
        {"no path, no login",
         std::nullopt,
         std::nullopt,
         Json{{"login", 501}},
         "",
         {"shutdown", "initialize()"},
         {"INFO MT5 initialize OK"}},
        {"blank path means no path; blank login means no check",
         "",
         "",
         std::nullopt,
         "",
         {"shutdown", "initialize()"},
         {"INFO MT5 initialize OK"}},
        {"a path",
         "/srv/t/terminal.json",
         std::nullopt,
         Json{{"login", 501}},
         "",
         {"shutdown", "initialize(/srv/t/terminal.json)"},
         {"INFO MT5 initialize OK | terminal=/srv/t/terminal.json"}},
        {"login with blanks, sign and leading zeros",
         std::nullopt,
         " +000501 ",
         Json{{"login", 501}},
         "",
         {"shutdown", "initialize()", "account_info"},
         {"INFO MT5 initialize OK"}},
        {"no account record: read before the login is parsed",
         std::nullopt,
         "abc",
         std::nullopt,
         "account_info failed after initialize: (-10004, 'No IPC connection')",
         {"shutdown", "initialize()", "account_info", "shutdown", "last_error"},
         {"INFO MT5 initialize OK"}},
        {"login not numeric",
         std::nullopt,
         "50l",
         Json{{"login", 501}},
         "Expected login must be numeric",
         {"shutdown", "initialize()", "account_info", "shutdown"},
         {"INFO MT5 initialize OK"}},
        {"blanks only",
         std::nullopt,
         "   ",
         Json{{"login", 501}},
         "Expected login must be numeric",
         {"shutdown", "initialize()", "account_info", "shutdown"},
         {"INFO MT5 initialize OK"}},
        {"another account",
         std::nullopt,
         "0502",
         Json{{"login", 501}, {"server", "X"}},
         "Connected MT5 login 501 does not match expected 502",
         {"shutdown", "initialize()", "account_info", "shutdown"},
         {"INFO MT5 initialize OK"}},
        {"a number no account can have",
         std::nullopt,
         "-00099999999999999999999",
         Json{{"login", 501}},
         "Connected MT5 login 501 does not match expected -99999999999999999999",
         {"shutdown", "initialize()", "account_info", "shutdown"},
         {"INFO MT5 initialize OK"}},
        {"account without login",
         std::nullopt,
         "501",
         Json{{"server", "X"}},
         "Connected MT5 login null does not match expected 501",
         {"shutdown", "initialize()", "account_info", "shutdown"},
         {"INFO MT5 initialize OK"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fake->calls.clear();
        journal->clear();
        // The same no-connection error is set each time, so a case with no account has a last
        // error to report.
        fake->account = c.account;
        fake->error = {-10004, "No IPC connection"};
        bool ok = false;
        std::string error = error_of([&] { ok = mt5_adapter::connect(logger, c.path, c.login); });
        if (c.error.empty()) {
            EXPECT_EQ(error, "(no error)");
            EXPECT_TRUE(ok);
        } else {
            EXPECT_EQ(error, c.error);
        }
        EXPECT_EQ(fake->calls, c.calls);
        // Even cases that throw leave only the initialize line, and it names the path only when
        // one is given.
        EXPECT_EQ(*journal, c.journal);
    }
}

// initialize answering false gives one ERROR line, then one record with the path, the expected
// login (null when none) and the last error text. No account is read and no shutdown follows.
TEST_F(FakeTerminalTest, InitializeFalseLogsOneErrorBeforeOneRecord) {
    fake->initialize_result = false;
    fake->error = {-6, "Terminal: Authorization failed"};
    EXPECT_FALSE(mt5_adapter::connect(logger, "/t/a.json", std::nullopt));
    EXPECT_EQ(
        *journal,
        (Journal{
            "ERROR MT5 initialize FAILED: (-6, 'Terminal: Authorization failed')",
            R"(RECORD mt5_initialize_failed {"terminal_path": "/t/a.json", )"
            R"j("expected_login": null, "last_error": "(-6, 'Terminal: Authorization failed')"})j"}));
    // No account is read after a failed attach, and the terminal is left as it is.
    EXPECT_EQ(fake->calls, (Calls{"shutdown", "initialize(/t/a.json)", "last_error"}));

    journal->clear();
    // With no logger the ERROR line is not written, but the record still is.
    EXPECT_FALSE(mt5_adapter::connect(nullptr, std::nullopt, "501"));
    ASSERT_EQ(journal->size(), 1u);
    EXPECT_EQ(journal->front().rfind("RECORD mt5_initialize_failed", 0), 0u);
}

// An exception from initialize reaches the caller unchanged, after a record with its text. The
// blank path is recorded as "" here, not null.
TEST_F(FakeTerminalTest, InitializeErrorIsRecordedAndReachesTheCaller) {
    fake->initialize_throws = "IPC timeout";
    EXPECT_THROW(
        {
            try {
                // The inner catch checks the message and rethrows, so EXPECT_THROW still sees the
                // type.
                mt5_adapter::connect(logger, "", "501");
            } catch (const RuntimeError& e) {
                EXPECT_STREQ(e.what(), "IPC timeout");
                throw;
            }
        },
        RuntimeError);
    EXPECT_EQ(*journal, (Journal{R"(RECORD mt5_initialize_exception exc=IPC timeout )"
                                 R"({"terminal_path": "", "expected_login": "501"})"}));
}

// get_last_error_safe answers even when last_error throws. The code becomes the word
// "last_error_failed" and the text carries the exception's kind and message, so a LastError code
// is either the terminal's number or a word.
TEST_F(FakeTerminalTest, LastErrorNeverFails) {
    fake->error = {-2, "Invalid params"};
    EXPECT_EQ(mt5_adapter::get_last_error_safe(), (LastError{-2, "Invalid params"}));
    fake->last_error_throws = true;
    EXPECT_EQ(mt5_adapter::get_last_error_safe(),
              (LastError{"last_error_failed", "Exception: terminal gone"}));
}

// The account record passes through as JSON with its keys in order. A missing account throws with
// the last error, while a missing terminal record gives an empty object.
TEST_F(FakeTerminalTest, AccountAndTerminalRecords) {
    fake->account = Json{{"login", 7}, {"server", "S"}, {"balance", 1.0}};
    EXPECT_EQ(json_dump(mt5_adapter::account_info()), R"({"login":7,"server":"S","balance":1.0})");
    fake->account = std::nullopt;
    fake->error = {-10004, "No IPC connection"};
    EXPECT_EQ(error_of(mt5_adapter::account_info),
              "account_info failed: (-10004, 'No IPC connection')");
    fake->terminal = std::nullopt;
    EXPECT_EQ(mt5_adapter::terminal_info(), Json::object());
}

// No record, or none of the known names, means allowed. trade_allowed and
// trade_allowed_by_terminal are each checked before tradeapi_disabled, and the first present
// decides by truth value. tradeapi_disabled counts inverted: true forbids, 0 allows. Other fields
// such as "connected" are ignored.
TEST_F(FakeTerminalTest, TradeAllowedFollowsTheFirstFieldPresent) {
    struct Case {
        std::optional<Json> terminal;
        bool allowed;
    } cases[] = {
        {std::nullopt, true},
        {Json::object(), true},
        {Json{{"connected", true}}, true},
        {Json{{"trade_allowed", false}}, false},
        {Json{{"trade_allowed", 1}}, true},
        {Json{{"tradeapi_disabled", false}, {"trade_allowed", false}}, false},  // order of names
        {Json{{"trade_allowed_by_terminal", false}, {"tradeapi_disabled", false}}, false},
        {Json{{"tradeapi_disabled", true}}, false},
        {Json{{"tradeapi_disabled", 0}}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.terminal ? json_dump(*c.terminal) : "no record");
        fake->terminal = c.terminal;
        EXPECT_EQ(mt5_adapter::terminal_trade_allowed(), c.allowed);
    }
}

// Switching the API off through the environment, as a machine without the terminal would.
class UnavailableTest : public FakeTerminalTest {
  protected:
    // The variable is set before _load_api runs again, so the adapter loads with the API switched
    // off. That load writes the one import record the test counts.
    void SetUp() override {
        FakeTerminalTest::SetUp();
        env_.emplace(mt5_adapter::TERMINAL_API_ENV, "unavailable");
        mt5_adapter::_load_api();
    }
    void TearDown() override {
        // The variable goes first, so the reload restores the normal API for the next test.
        env_.reset();
        mt5_adapter::_load_api();
        FakeTerminalTest::TearDown();
    }
    // Held in an optional so TearDown can restore the environment before reloading, not at
    // destruction afterwards.
    std::optional<ScopedEnv> env_;
};

TEST_F(UnavailableTest, GuardedOperationsFailAndLastErrorStillAnswers) {
    const std::string load_error =
        "TerminalUnavailableError: the terminal client API is switched off "
        "(KESTRUNE_TERMINAL_API=unavailable)";
    // The record holds the message without the "TerminalUnavailableError: " prefix that the last
    // error text carries.
    EXPECT_EQ(*journal, (Journal{"RECORD mt5_import_failed exc=the terminal client API is "
                                 "switched off (KESTRUNE_TERMINAL_API=unavailable) {}"}));
    EXPECT_FALSE(mt5_adapter::is_available());
    EXPECT_EQ(mt5_adapter::get_last_error_safe(), (LastError{"import_failed", load_error}));
    // last_error_text renders the pair as a Python tuple: a word code in quotes, then the text.
    EXPECT_EQ(last_error_text(mt5_adapter::get_last_error_safe()),
              "('import_failed', '" + load_error + "')");

    // Every entry point that needs the terminal, connect included, must throw the fixed
    // unavailable message.
    std::vector<std::pair<const char*, std::function<void()>>> guarded = {
        {"positions_snapshot", [] { mt5_adapter::positions_snapshot(); }},
        {"positions_metrics_list", [] { mt5_adapter::positions_metrics_list(); }},
        {"connect", [this] { mt5_adapter::connect(logger, "/t.json", "501"); }},
        {"account_info", [] { mt5_adapter::account_info(); }},
        {"terminal_info", [] { mt5_adapter::terminal_info(); }},
        {"terminal_trade_allowed", [] { mt5_adapter::terminal_trade_allowed(); }},
        {"ensure_symbol", [] { mt5_adapter::ensure_symbol("EURUSD"); }},
        {"list_symbol_names", [] { mt5_adapter::list_symbol_names(); }},
        {"find_symbol_variants", [] { mt5_adapter::find_symbol_variants("eur"); }},
        {"_best_filling_modes", [] { mt5_adapter::_best_filling_modes("EURUSD"); }},
        {"open_market", [] { mt5_adapter::open_market("EURUSD", "BUY", 0.1, 0.0, 0.0, 1); }},
        {"modify_sltp", [] { mt5_adapter::modify_sltp(1, 1.0, 2.0); }},
        {"close_position", [] { mt5_adapter::close_position(1); }},
        {"partial_close", [] { mt5_adapter::partial_close(1, 0.1); }},
    };
    for (const auto& [name, call] : guarded) {
        SCOPED_TRACE(name);
        EXPECT_EQ(error_of(call), mt5_adapter::MT5_UNAVAILABLE_MESSAGE);
    }
    // shutdown is no error while unavailable. find_symbol_variants returns empty for blank or
    // absent text without meeting the guard.
    EXPECT_NO_THROW(mt5_adapter::shutdown());
    EXPECT_TRUE(mt5_adapter::find_symbol_variants("  ").empty());
    EXPECT_TRUE(mt5_adapter::find_symbol_variants(std::nullopt).empty());
    // Nothing reached the terminal, and the import record from SetUp is still the only journal
    // line.
    EXPECT_TRUE(fake->calls.empty()) << "the terminal was asked while unavailable";
    EXPECT_EQ(journal->size(), 1u) << "a guarded failure wrote a log line or record";
}

}  // namespace
}  // namespace kestrune::testing
