// Text that a peer supplied, made safe for a log line.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace kestrune {

// `text` with every control character escaped, so that it can never end a log line or start
// another one: \n, \r and \t as those two-character escapes, the other C0 controls and DEL as
// \xNN, the C1 controls (U+0080..U+009F) and the line and paragraph separators (U+2028,
// U+2029) as \uNNNN. Every other byte, invalid UTF-8 included, stays as it is. Pure.
std::string log_safe(std::string_view text);

// Longest peer text, in bytes, that log_cut keeps by default.
inline constexpr std::size_t LOG_TEXT_MAX_BYTES = 200;

// `text` cut to at most `max_bytes` bytes (never inside a UTF-8 sequence), then made safe as
// by log_safe. A cut text ends in the visible mark "...[cut, {n} bytes]", n being the size of
// the whole text, so that a reader of the log knows more was sent. Pure.
std::string log_cut(std::string_view text, std::size_t max_bytes = LOG_TEXT_MAX_BYTES);

}  // namespace kestrune
