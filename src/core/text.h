// Small text and JSON helpers that several libraries need: blanks trimmed, ASCII upper case,
// a member looked up without throwing, and whole numbers read from text. Pure and thread-safe.
#pragma once

#include "core/json.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kestrune {

// The blanks that trim removes: space, \t, \r, \n, \f, \v.
inline constexpr std::string_view ASCII_BLANKS = " \t\r\n\f\v";

// `text` without the blanks at either end.
std::string_view trim_view(std::string_view text);
inline std::string trim_text(std::string_view text) {
    return std::string(trim_view(text));
}

// ASCII letters upper-cased; every other byte (UTF-8 sequences included) as it is.
std::string ascii_upper(std::string_view text);

// The member `name` of `obj`, or null when `obj` is not an object or lacks it.
const Json& json_member(const Json& obj, std::string_view name);

// A whole number written in decimal (blanks around it and one leading "+" or "-" allowed) that
// fits 64 signed bits; nothing for anything else.
std::optional<std::int64_t> parse_integer_text(std::string_view text);

// A decimal number with a point, never a comma, whatever the process locale (blanks around it
// and one leading "+" or "-" allowed); nothing for anything else.
std::optional<double> parse_number_text(std::string_view text);

}  // namespace kestrune
