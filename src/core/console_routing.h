// The log console's routing rules as plain functions, so that they are tested
// without a display: which tab a line goes to and which tag its level gets. The widget
// (LogConsole in src/apps) calls these. Pure and thread-safe.
#pragma once

#include <array>
#include <string>
#include <string_view>

namespace kestrune {

// The console's tabs, in display order.
enum class ConsoleTab { live_events, log_system };
inline constexpr const char* LIVE_EVENTS_TAB = "Live Events";
inline constexpr const char* LOG_SYSTEM_TAB = "Log System";
const char* console_tab_title(ConsoleTab tab);

// The live markers, in this order. A line holding any of them (any letter case) belongs to
// trading activity.
inline constexpr std::array<const char*, 8> LIVE_MARKERS = {
    "OPEN detected", "CLOSE detected", "PARTIAL_CLOSE", "MODIFY_SLTP",
    "BE detected",   "ORDER",          "TRADE",         "POSITION"};

// The tab of a whole log line (time, level and message): the line upper-cased; holding
// "METRICS" gives Log System; otherwise holding an upper-cased live marker gives Live Events;
// otherwise Log System. An absent line is passed as empty text.
ConsoleTab console_tab_for(std::string_view line);

// The text tag of a level number: "ERROR" from 40, "WARNING" from 30, otherwise "INFO"
// (so CRITICAL lines show as errors).
const char* console_tag_for(int level);

// The upper-case form used for matching: ASCII letters upper-cased, and the few other
// characters whose upper case holds ASCII letters (as full Unicode upper-casing maps them:
// "ß" to "SS", dotless "ı" to "I", long "ſ" to "S", the ligatures "ﬀ".."ﬆ"); every other
// byte stays as it is.
std::string console_upper(std::string_view line);

}  // namespace kestrune
