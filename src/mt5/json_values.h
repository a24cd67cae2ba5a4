// Reading loosely typed terminal records: the terminal may report a field as null, as a
// number of another kind or as numeric text. Pure functions; internal to the mt5 library.
#pragma once

#include "core/json.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kestrune::detail {

// A member of an object, or null when `obj` is no object or has no such member.
const Json& member(const Json& obj, std::string_view key);

// Null, false, a number equal to zero, empty text or an empty array or object.
bool is_empty(const Json& value);

// A number, a boolean (0 or 1) or text that spells a decimal number (blanks around allowed,
// "inf" and "nan" too; read the same under every locale). Nothing for anything else, nor for
// text beyond the range of a double.
std::optional<double> to_double(const Json& value);

// An integer, a finite double in range (truncated towards zero), a boolean, or text that
// spells a decimal integer (blanks around, a sign and leading zeros allowed).
std::optional<std::int64_t> to_int(const Json& value);

// Decimal integer text as above; nothing when it does not parse or leaves the 64-bit range.
std::optional<std::int64_t> parse_int(std::string_view text);

// Text as itself; anything else in its log form.
std::string to_text(const Json& value);

std::string trim(std::string_view text);

}  // namespace kestrune::detail
