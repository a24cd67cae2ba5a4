// Readers of the window's entry fields, shared by the settings, the presets and the handlers.
// Pure and thread-safe.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace kestrune {

// `text` with leading and trailing white space removed ("blanks removed").
std::string strip_blanks(std::string_view text);

// The whole number that an integer field holds: optional blanks, an optional sign, decimal
// digits, optional blanks, within the range of int. Nothing for anything else ("", "-",
// "5.0", "abc", "99999999999").
std::optional<int> parse_whole(std::string_view text);

}  // namespace kestrune
