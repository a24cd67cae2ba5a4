/*
 * Turns loosely typed JSON fields into optional numbers or text: each reader switches on the
 * stored type, passes native numbers through with range checks, and reads strings only after
 * trimming, through std::from_chars, so the result never depends on the locale. parse_int is the
 * string path of to_int and is also called directly by the adapter.
 */
#include "mt5/json_values.h"

#include "core/text.h"

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>

namespace kestrune::detail {

const Json& member(const Json& obj, std::string_view key) { return json_member(obj, key); }

bool is_empty(const Json& value) {
    switch (value.type()) {
        case Json::value_t::null:
            return true;
        case Json::value_t::boolean:
            return !value.get<bool>();
        case Json::value_t::number_integer:
            return value.get<std::int64_t>() == 0;
        case Json::value_t::number_unsigned:
            return value.get<std::uint64_t>() == 0;
        case Json::value_t::number_float:
            // -0.0 counts as empty; a NaN does not.
            return value.get<double>() == 0.0;
        case Json::value_t::string:
            return value.get_ref<const std::string&>().empty();
        case Json::value_t::array:
        case Json::value_t::object:
            return value.empty();
        // Discarded and binary values land here and count as not empty.
        default:
            return false;
    }
}

std::string trim(std::string_view text) {
    const char* blanks = " \t\r\n\f\v";
    auto first = text.find_first_not_of(blanks);
    if (first == std::string_view::npos) return {};
    auto last = text.find_last_not_of(blanks);
    return std::string(text.substr(first, last - first + 1));
}

std::optional<std::int64_t> parse_int(std::string_view text) {
    std::string t = trim(text);
    std::string_view digits = t;
    bool negative = false;
    if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
        negative = digits.front() == '-';
        digits.remove_prefix(1);
    }
    if (digits.empty()) return std::nullopt;
    // Any character other than a digit after one sign is refused, inner blanks included, before
    // from_chars sees the text.
    for (char c : digits)
        if (c < '0' || c > '9') return std::nullopt;
    // Parse the magnitude as unsigned so that the most negative value fits too.
    std::uint64_t magnitude = 0;
    auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), magnitude);
    if (ec != std::errc() || ptr != digits.data() + digits.size()) return std::nullopt;
    constexpr auto max = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    if (negative) {
        if (magnitude > max + 1) return std::nullopt;
        // Example: "-9223372036854775808" gives magnitude max + 1, which has no positive int64, so
        // the minimum is returned directly; "9223372036854775808" without a sign is refused, and
        // digit strings beyond 64 unsigned bits already fail in from_chars.
        return magnitude == max + 1 ? std::numeric_limits<std::int64_t>::min()
                                    : -static_cast<std::int64_t>(magnitude);
    }
    if (magnitude > max) return std::nullopt;
    return static_cast<std::int64_t>(magnitude);
}

std::optional<double> to_double(const Json& value) {
    switch (value.type()) {
        case Json::value_t::boolean:
            return value.get<bool>() ? 1.0 : 0.0;
        case Json::value_t::number_integer:
        case Json::value_t::number_unsigned:
        case Json::value_t::number_float:
            // get<double> converts integers, so integers beyond 2^53 in magnitude may come back
            // rounded.
            return value.get<double>();
        case Json::value_t::string: {
            std::string t = trim(value.get_ref<const std::string&>());
            // Hexadecimal ("0x1p3", which from_chars would read as 0 and stop) is no number
            // that a terminal writes or a person means.
            if (t.empty() || t.find_first_of("xX") != std::string::npos) return std::nullopt;
            // from_chars, not strtod: the process locale (set from the environment by Qt)
            // would read "0.5" as 0 under a decimal comma. It takes no plus sign.
            std::string_view v = t;
            if (v.front() == '+') v.remove_prefix(1);
            // Example: "+-1" leaves v as "-1" while t still starts with '+', so it is refused; a
            // lone "+" leaves v empty.
            if (v.empty() || (v.front() == '-' && t.front() == '+')) return std::nullopt;
            double d = 0.0;
            // Text beyond the range of a double ("1e400") is no number a terminal writes.
            const auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), d);
            // A trailing character, as in "1.5x", leaves end short of v's end and gives nothing.
            if (ec != std::errc() || end != v.data() + v.size()) return std::nullopt;
            return d;
        }
        default:
            return std::nullopt;
    }
}

std::optional<std::int64_t> to_int(const Json& value) {
    switch (value.type()) {
        case Json::value_t::boolean:
            return value.get<bool>() ? 1 : 0;
        case Json::value_t::number_integer:
            return value.get<std::int64_t>();
        case Json::value_t::number_unsigned: {
            auto u = value.get<std::uint64_t>();
            // Unsigned values above the int64 maximum have no int64 form and give nothing.
            if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
                return std::nullopt;
            return static_cast<std::int64_t>(u);
        }
        case Json::value_t::number_float: {
            // Example: 3.9 gives 3 and -3.9 gives -3; -2^63 is kept, while 2^63 and anything
            // beyond it are refused.
            double d = std::trunc(value.get<double>());
            // 2^63 itself is out of range; every double below it converts exactly.
            if (!std::isfinite(d) || d >= 9223372036854775808.0 || d < -9223372036854775808.0)
                return std::nullopt;
            return static_cast<std::int64_t>(d);
        }
        case Json::value_t::string:
            // Integer text only: "3.5" gives nothing here although to_double reads it.
            return parse_int(value.get_ref<const std::string&>());
        default:
            return std::nullopt;
    }
}

std::string to_text(const Json& value) {
    // Strings come back without quotes; other values, null included, go through log_text.
    if (value.is_string()) return value.get<std::string>();
    return log_text(value);
}

}  // namespace kestrune::detail
