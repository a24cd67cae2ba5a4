// UTF-8 helpers for texts that come from outside (log messages, command output). Pure and
// thread-safe.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace kestrune::utf8 {

// Length (1..4) of the valid UTF-8 sequence that starts at s[i], or 0 when none starts there
// (stray continuation byte, overlong form, surrogate, beyond U+10FFFF, cut short).
std::size_t sequence_length(std::string_view s, std::size_t i);

// `s` with every byte that does not belong to a valid sequence replaced by `replacement`
// ("" drops it; "\xEF\xBF\xBD" gives U+FFFD). Valid input comes back unchanged.
std::string repair(std::string_view s, std::string_view replacement);

// Number of code points of a valid UTF-8 text (bytes that are not continuation bytes).
std::size_t code_points(std::string_view s);

}  // namespace kestrune::utf8
