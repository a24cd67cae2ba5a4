// Text that a peer supplied, made safe for a log line.
#pragma once

#include <string>
#include <string_view>

namespace kestrune {

// `text` with every control character escaped, so that it can never end a log line or start
// another one: \n, \r and \t as those two-character escapes, the other C0 controls and DEL as
// \xNN, the C1 controls (U+0080..U+009F) and the line and paragraph separators (U+2028,
// U+2029) as \uNNNN. Every other byte, invalid UTF-8 included, stays as it is. Pure.
std::string log_safe(std::string_view text);

}  // namespace kestrune
