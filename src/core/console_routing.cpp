/*
 * Decides which console tab a log line belongs to and which tag its level gets. console_tab_for
 * upper-cases the line with console_upper so that markers match in any letter case, then checks
 * for "METRICS" before the live markers. console_tag_for maps a numeric level to its tag.
 */
#include "core/console_routing.h"

namespace kestrune {

const char* console_tab_title(ConsoleTab tab) {
    return tab == ConsoleTab::live_events ? LIVE_EVENTS_TAB : LOG_SYSTEM_TAB;
}

namespace {

// UTF-8 forms of the characters whose Unicode upper case contains ASCII letters. Only these
// can turn a non-ASCII line into one that holds a marker; other upper-casings cannot.
struct SpecialUpper {
    std::string_view utf8;
    std::string_view upper;
};
// Each utf8 entry is the complete byte sequence of one character; console_upper tries the entries
// in table order at each non-ASCII byte.
constexpr SpecialUpper SPECIAL_UPPER[] = {
    {"\xC3\x9F", "SS"},       // ß
    {"\xC4\xB1", "I"},        // ı dotless i
    {"\xC5\xBF", "S"},        // ſ long s
    {"\xEF\xAC\x80", "FF"},   // ﬀ
    {"\xEF\xAC\x81", "FI"},   // ﬁ
    {"\xEF\xAC\x82", "FL"},   // ﬂ
    {"\xEF\xAC\x83", "FFI"},  // ﬃ
    {"\xEF\xAC\x84", "FFL"},  // ﬄ
    {"\xEF\xAC\x85", "ST"},   // ﬅ
    {"\xEF\xAC\x86", "ST"},   // ﬆ
};

std::string upper_ascii(std::string_view s) {
    std::string out(s);
    for (char& c : out) {
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    return out;
}

}  // namespace

std::string console_upper(std::string_view line) {
    std::string out;
    out.reserve(line.size());
    std::size_t i = 0;
    while (i < line.size()) {
        const char c = line[i];
        // A byte below 0x80 is a whole ASCII character; any other byte may start a table entry.
        if (static_cast<unsigned char>(c) < 0x80) {
            out.push_back(c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c);
            ++i;
            continue;
        }
        bool mapped = false;
        for (const auto& s : SPECIAL_UPPER) {
            if (line.substr(i, s.utf8.size()) == s.utf8) {
                out.append(s.upper);
                i += s.utf8.size();
                mapped = true;
                break;
            }
        }
        // A byte that starts no table entry, continuation bytes included, is copied on its own, so
        // every other character passes through unchanged.
        if (!mapped) out.push_back(line[i++]);
    }
    return out;
}

ConsoleTab console_tab_for(std::string_view line) {
    // The markers are upper-cased once, on the first call, so that they compare against the
    // upper-cased line.
    static const auto upper_markers = [] {
        std::array<std::string, LIVE_MARKERS.size()> out;
        for (std::size_t i = 0; i < LIVE_MARKERS.size(); ++i) out[i] = upper_ascii(LIVE_MARKERS[i]);
        return out;
    }();
    const std::string upper = console_upper(line);
    // This is checked first, so "metrics: trade count" goes to Log System even though its upper
    // case holds TRADE.
    if (upper.find("METRICS") != std::string::npos) return ConsoleTab::log_system;
    for (const auto& marker : upper_markers) {
        if (upper.find(marker) != std::string::npos) return ConsoleTab::live_events;
    }
    return ConsoleTab::log_system;
}

const char* console_tag_for(int level) {
    if (level >= 40) return "ERROR";
    if (level >= 30) return "WARNING";
    return "INFO";
}

}  // namespace kestrune
