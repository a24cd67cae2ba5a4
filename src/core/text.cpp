/*
 * Trims ASCII blanks through views over the caller's text, upper-cases ASCII letters only, looks
 * up JSON members without throwing, and reads numbers with std::from_chars so the locale is never
 * consulted; both number readers share one sign rule.
 */
#include "core/text.h"

#include <charconv>

namespace kestrune {

std::string_view trim_view(std::string_view text) {
    const auto first = text.find_first_not_of(ASCII_BLANKS);
    if (first == std::string_view::npos) return {};
    const auto last = text.find_last_not_of(ASCII_BLANKS);
    // Example: "  ab " gives first 2 and last 3, so substr(2, 2) is "ab"; the view points into
    // `text` and must not outlive it.
    return text.substr(first, last - first + 1);
}

std::string ascii_upper(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    return out;
}

const Json& json_member(const Json& obj, std::string_view name) {
    // One static null is shared by every miss, so the returned reference stays valid for as long
    // as the caller holds it.
    static const Json null_value;
    if (!obj.is_object()) return null_value;
    const auto it = obj.find(name);
    return it == obj.end() ? null_value : *it;
}

std::optional<std::int64_t> parse_integer_text(std::string_view text) {
    std::string_view t = trim_view(text);
    if (!t.empty() && t.front() == '+') {
        t.remove_prefix(1);
        // from_chars takes a minus sign but no plus, so one '+' is stripped here; "+-5" and "++5"
        // are refused, while "-5" goes on to from_chars unchanged.
        if (!t.empty() && (t.front() == '-' || t.front() == '+')) return std::nullopt;
    }
    if (t.empty()) return std::nullopt;
    std::int64_t n = 0;
    const auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), n);
    if (ec != std::errc() || end != t.data() + t.size()) return std::nullopt;
    return n;
}

std::optional<double> parse_number_text(std::string_view text) {
    std::string_view t = trim_view(text);
    if (!t.empty() && t.front() == '+') {
        t.remove_prefix(1);
        if (!t.empty() && (t.front() == '-' || t.front() == '+')) return std::nullopt;
    }
    if (t.empty()) return std::nullopt;
    double d = 0.0;
    const auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), d);
    if (ec != std::errc() || end != t.data() + t.size()) return std::nullopt;
    return d;
}

}  // namespace kestrune
