/*
 * Tests how a log line is routed to one of two console tabs, and which tag a numeric level gets. A
 * line goes to the live events tab when its upper-cased text contains any of LIVE_MARKERS as a
 * plain substring. A line that contains METRICS goes to the log system tab even if it also has a
 * marker. Upper-casing is the full Unicode kind, so one character may turn into several letters
 * and create or complete a match.
 */
#include "core/console_routing.h"

#include <gtest/gtest.h>

namespace kestrune {
namespace {

// A realistic timestamp and level prefix, so markers are looked for inside a whole log line and
// not only at its start.
constexpr const char* PREFIX = "2024-03-05 07:08:09,123 | INFO | ";

struct RoutingCase {
    std::string line;
    ConsoleTab tab;
};

TEST(ConsoleRouting, TabOfALine) {
    // Routing depends on the text alone. White space is not collapsed, so a doubled or missing
    // blank breaks a marker, and an empty line goes to the log system tab.
    const RoutingCase cases[] = {
        {std::string(PREFIX) + "OPEN detected ticket=1001 EURUSD BUY vol=0.1", ConsoleTab::live_events},
        {std::string(PREFIX) + "CLOSE detected ticket=1001", ConsoleTab::live_events},
        {std::string(PREFIX) + "PARTIAL_CLOSE ticket=1", ConsoleTab::live_events},
        {std::string(PREFIX) + "MODIFY_SLTP ticket=1", ConsoleTab::live_events},
        {std::string(PREFIX) + "BE detected ticket=1", ConsoleTab::live_events},
        {std::string(PREFIX) + "send ORDER", ConsoleTab::live_events},
        {std::string(PREFIX) + "trade done", ConsoleTab::live_events},
        // "METRICS" wins over the markers.
        {std::string(PREFIX) + "METRICS positions build failed: x", ConsoleTab::log_system},
        {std::string(PREFIX) + "metrics ORDER", ConsoleTab::log_system},
        // Markers anywhere, any letter case.
        {std::string(PREFIX) + "snapshot error: positions_get failed: (-1, 'x')", ConsoleTab::live_events},
        {std::string(PREFIX) + "open DETECTED", ConsoleTab::live_events},
        {std::string(PREFIX) + "xxpositionxx", ConsoleTab::live_events},
        {std::string(PREFIX) + "HUB not connected; event not sent", ConsoleTab::log_system},
        {std::string(PREFIX) + "OPEN  detected", ConsoleTab::log_system},  // two blanks: no marker
        {std::string(PREFIX) + "BEdetected", ConsoleTab::log_system},
        {"", ConsoleTab::log_system},
        {"order", ConsoleTab::live_events},
        // Full upper-casing: "ß" gives "SS", dotless "ı" gives "I", "ﬁ" gives "FI".
        {"metric\xC3\x9F", ConsoleTab::log_system},     // METRICSS holds METRICS
        {"pos\xC4\xB1tion", ConsoleTab::live_events},   // POSITION
        {"metr\xC4\xB1" "cs order", ConsoleTab::log_system},
        {"\xC3\xA9v\xC3\xA9nement", ConsoleTab::log_system},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        EXPECT_EQ(console_tab_for(c.line), c.tab);
    }
}

TEST(ConsoleRouting, TagOfALevel) {
    // Levels map by range: below 30 (0 included) is INFO, 30 to 39 is WARNING, and 40 and above is
    // ERROR.
    const std::pair<int, const char*> cases[] = {{10, "INFO"}, {20, "INFO"},     {29, "INFO"},
                                                 {30, "WARNING"}, {39, "WARNING"}, {40, "ERROR"},
                                                 {50, "ERROR"}, {0, "INFO"}};
    for (const auto& [level, tag] : cases) {
        SCOPED_TRACE(level);
        EXPECT_STREQ(console_tag_for(level), tag);
    }
}

TEST(ConsoleRouting, TabsAndMarkers) {
    EXPECT_STREQ(console_tab_title(ConsoleTab::live_events), "Live Events");
    EXPECT_STREQ(console_tab_title(ConsoleTab::log_system), "Log System");
    EXPECT_STREQ(LIVE_MARKERS.front(), "OPEN detected");
    EXPECT_STREQ(LIVE_MARKERS.back(), "POSITION");
    // console_upper leaves a character it has no upper case for as given, and expands the
    // three-byte character into the three letters FFI.
    EXPECT_EQ(console_upper("a\xC3\xA9z\xEF\xAC\x83"), "A\xC3\xA9ZFFI");
}

}  // namespace
}  // namespace kestrune
