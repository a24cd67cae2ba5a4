/*
 * Reads the text of entry fields. strip_blanks trims the six ASCII white-space characters.
 * parse_whole builds on it to read a signed int, parse_port narrows that to 1..65535, and
 * hub_address_problem turns both checks into a message for the user.
 */
#include "app/field_text.h"

#include <charconv>
#include <climits>

namespace kestrune {

namespace {
bool is_blank(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}
}  // namespace

std::string strip_blanks(std::string_view text) {
    std::size_t b = 0, e = text.size();
    while (b < e && is_blank(text[b])) ++b;
    while (e > b && is_blank(text[e - 1])) --e;
    return std::string(text.substr(b, e - b));
}

std::optional<int> parse_whole(std::string_view text) {
    const std::string s = strip_blanks(text);
    std::string_view v = s;
    bool negative = false;
    if (!v.empty() && (v.front() == '+' || v.front() == '-')) {
        negative = v.front() == '-';
        v.remove_prefix(1);
    }
    // The sign is taken off before from_chars, and what remains must start with a digit. So "+-5"
    // fails here instead of letting from_chars read the second sign.
    if (v.empty() || v.front() < '0' || v.front() > '9') return std::nullopt;
    long long magnitude = 0;
    const auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), magnitude);
    if (ec != std::errc() || end != v.data() + v.size()) return std::nullopt;
    // The magnitude is read as long long, so the int range is checked here. For example,
    // "-2147483648" reads magnitude 2147483648 and fits, while "99999999999" fits long long but
    // fails the check below.
    const long long value = negative ? -magnitude : magnitude;
    if (value < INT_MIN || value > INT_MAX) return std::nullopt;
    return static_cast<int>(value);
}

std::optional<int> parse_port(std::string_view text) {
    const std::optional<int> v = parse_whole(text);
    if (!v || *v < 1 || *v > 65535) return std::nullopt;
    return v;
}

std::optional<std::string> hub_address_problem(std::string_view host, std::string_view port) {
    if (strip_blanks(host).empty()) return "Host is empty: type the hub's host name or address.";
    if (!parse_port(port)) {
        // The port is quoted as it was typed, blanks included.
        return "Port must be a whole number from 1 to 65535, not '" + std::string(port) + "'.";
    }
    return std::nullopt;
}

}  // namespace kestrune
