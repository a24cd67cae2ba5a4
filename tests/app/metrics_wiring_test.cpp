/*
 * Tests that turn settings fields and terminal records into metrics data: the backend
 * configuration, the MetricsIn payload and whether it may be queued, the identity record, the
 * two-second throttle, and healthcheck verdicts and log lines. The last test installs a scripted
 * terminal through set_terminal_api, logs into a string stream, and restores the previous terminal
 * at the end.
 */
#include "app/metrics_wiring.h"

#include "fakes/scripted_terminal.h"
#include "mt5/mt5_adapter.h"

#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>

#include <sstream>

using namespace kestrune;

namespace {

TEST(MetricsConfigFromFields, TrimmedWithDefaultsAndTheHubKey) {
    // A URL that is blank after trimming gives no configuration at all.
    EXPECT_FALSE(metrics_config_from_fields("   ", "/x", "k"));
    // The URL keeps its trailing slash, a blank endpoint takes the default, and the key keeps its
    // inner blank. The timeout is fixed at 2.5 seconds.
    const auto cfg = metrics_config_from_fields("  https://b.example/api/ ", "  ", "  hub key ");
    ASSERT_TRUE(cfg);
    EXPECT_EQ(cfg->url, "https://b.example/api/");
    EXPECT_EQ(cfg->endpoint, "/hub/metrics/ingest");
    EXPECT_EQ(cfg->api_key, "hub key");
    EXPECT_EQ(cfg->timeout_s, 2.5);
    EXPECT_EQ(metrics_config_from_fields("http://b", " /in ", "")->endpoint, "/in");
}

TEST(BuildMetricsIn, MembersInOrderAndTheFreeMarginRule) {
    struct Case {
        const char* name;
        Json account;
        Json free_margin;
    };
    // A margin_free member wins even when it is null. free_margin is used only when margin_free is
    // absent, and null when both are.
    const Case cases[] = {
        {"margin_free wins", Json{{"margin_free", 900.5}, {"free_margin", 1.0}}, 900.5},
        {"free_margin when margin_free is missing", Json{{"free_margin", 12.0}}, 12.0},
        {"margin_free null is kept", Json{{"margin_free", nullptr}, {"free_margin", 12.0}}, nullptr},
        {"neither", Json::object(), nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(build_metricsin(c.account, Json::array())["free_margin"], c.free_margin);
    }

    const Json account = json_parse(
        R"({"login":501,"server":"Demo-1","balance":10000.0,"equity":10012.5,"margin":120,"margin_free":9892.5,"margin_level":8343.75})");
    const Json positions = Json::array({Json{{"ticket", 7}}});
    // Members keep this order. With an empty account, login and server fall back to 0 and "",
    // while the money fields become null.
    EXPECT_EQ(json_dump(build_metricsin(account, positions)),
              R"({"mt5_login":501,"mt5_server":"Demo-1","account_role":"MASTER","balance":10000.0,"equity":10012.5,)"
              R"("margin":120,"free_margin":9892.5,"margin_level":8343.75,"positions":[{"ticket":7}],"trade_events":[]})");
    EXPECT_EQ(json_dump(build_metricsin(Json::object(), Json::array())),
              R"({"mt5_login":0,"mt5_server":"","account_role":"MASTER","balance":null,"equity":null,)"
              R"("margin":null,"free_margin":null,"margin_level":null,"positions":[],"trade_events":[]})");
}

// A payload is queued only with a non-zero, non-null login and a non-empty server.
TEST(BuildMetricsIn, QueuedOnlyWithALoginAndAServer) {
    EXPECT_TRUE(metricsin_has_account(build_metricsin(Json{{"login", 501}, {"server", "S"}}, Json::array())));
    EXPECT_FALSE(metricsin_has_account(build_metricsin(Json{{"login", 0}, {"server", "S"}}, Json::array())));
    EXPECT_FALSE(metricsin_has_account(build_metricsin(Json{{"login", 501}, {"server", ""}}, Json::array())));
    EXPECT_FALSE(metricsin_has_account(build_metricsin(Json{{"login", nullptr}, {"server", "S"}}, Json::array())));
    EXPECT_FALSE(metricsin_has_account(build_metricsin(Json{{"login", 501}}, Json::array())));
}

TEST(MetricsIdentity, NullsWhenTheRecordLacksThem) {
    EXPECT_EQ(json_dump(metrics_identity("s-1", Json{{"login", 501}, {"server", "Demo-1"}})),
              R"({"role":"MASTER","session_id":"s-1","mt5_login":501,"mt5_server":"Demo-1"})");
    EXPECT_EQ(json_dump(metrics_identity("s-1", Json::object())),
              R"({"role":"MASTER","session_id":"s-1","mt5_login":null,"mt5_server":null})");
}

// After queued at 1000.0, nothing is due until 1002.0, and the end of the gap counts as due. A
// forced snapshot is due at any time.
TEST(MetricsThrottle, OneSnapshotPerTwoSecondsExceptForced) {
    MetricsThrottle t;
    EXPECT_TRUE(t.due(1000.0, false));
    t.queued(1000.0);
    EXPECT_FALSE(t.due(1001.999, false));
    EXPECT_TRUE(t.due(1001.999, true));
    EXPECT_TRUE(t.due(1002.0, false));
}

TEST(TestBackend, VerdictsForTheBoxes) {
    struct Case {
        int status;
        bool ok;
        const char* text;
    };
    // Statuses 200 through 399 count as OK, and every other status fails, 0 included.
    const Case cases[] = {{200, true, "OK (status=200)"},  {302, true, "OK (status=302)"},
                          {399, true, "OK (status=399)"},  {404, false, "Failed (status=404)"},
                          {0, false, "Failed (status=0)"}, {199, false, "Failed (status=199)"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.status);
        const BackendVerdict v = judge_healthcheck(c.status);
        EXPECT_EQ(v.ok, c.ok);
        EXPECT_EQ(v.text, c.text);
    }
    // The body in the log line uses ", " and ": " separators, unlike the compact json_dump.
    EXPECT_EQ(healthcheck_log_line(0, Json{{"ok", false}, {"error", "no response"}}),
              R"(BACKEND healthcheck -> status=0 body={"ok": false, "error": "no response"})");
}

TEST(SafePositions, FailureLoggedAndEmptyArray) {
    auto terminal = std::make_shared<kestrune::testing::ScriptedTerminal>();
    // With no positions from the terminal, the helper logs a warning and returns an empty array.
    terminal->positions = std::nullopt;  // the terminal gives no positions
    auto previous = set_terminal_api(terminal);
    std::ostringstream out;
    auto sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(out);
    // With the "%l | %v" pattern the captured line starts with the level name, so the prefix check
    // below includes "warning".
    sink->set_pattern("%l | %v");
    auto log = std::make_shared<spdlog::logger>("wiring-test", sink);
    const Json positions = _safe_positions_for_metrics(log);
    EXPECT_EQ(positions, Json::array());
    log->flush();
    EXPECT_EQ(out.str().rfind("warning | METRICS positions build failed: positions_get failed: ", 0), 0u) << out.str();
    EXPECT_EQ(account_record_or_empty(), Json({{"login", 501}, {"server", "Demo-1"}}));
    // With no account record, the helper gives an empty object.
    terminal->account = std::nullopt;
    EXPECT_EQ(account_record_or_empty(), Json::object());
    // The previous terminal is put back so that later tests do not see the scripted one.
    set_terminal_api(previous);
}

}  // namespace
