// The JSON dialect of the system, over nlohmann::ordered_json.
//
// Writing: members in insertion order, raw UTF-8, only '"', '\\' and control characters
// escaped (\n \r \t \b \f, the rest \u00xx), integers as integers, doubles in the shortest
// text that reads back to the same double (whole values keep ".0", exponent form below 1e-4
// and from 1e16 up: 1e-05, 1e+16), non-finite doubles as NaN, Infinity, -Infinity.
// Reading: strict UTF-8, exactly one value with white space around it, NaN/Infinity/-Infinity
// accepted, integers kept apart from doubles, a repeated member name keeps its first position
// and takes the last value. An integer beyond 64 bits keeps its digits (a big integer, below)
// and is written back as it came; a number beyond the doubles reads as Infinity or -Infinity,
// one too close to zero as 0.0 (or -0.0).
//
// Every function here is pure and thread-safe.
#pragma once

#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace kestrune {

using Json = nlohmann::ordered_json;

enum class JsonLayout {
    compact,   // "," and ":"  (frames)
    spaced,    // ", " and ": " on one line  (HTTP bodies, the critical log)
    indented,  // indent 2, ": ", no trailing line break  (the settings file)
};

// Deepest nesting of arrays and objects that the reader accepts.
inline constexpr std::size_t JSON_MAX_DEPTH = 512;

// A big integer: an integer that does not fit 64 bits, held as its decimal text ("-" and
// digits) in a binary value of this subtype, so that it is relayed digit for digit. It is not
// a number to is_number(); json_big_integer_text gives its digits.
inline constexpr std::uint64_t JSON_BIG_INTEGER_SUBTYPE = 0x42;
Json json_big_integer(std::string_view digits);
bool json_is_big_integer(const Json& value);
// The digits of a big integer; empty for any other value.
std::string json_big_integer_text(const Json& value);

std::string json_dump(const Json& value, JsonLayout layout = JsonLayout::compact);
// Appends the text to `out` (lets the frame writer reserve room for its header first).
void json_dump_to(std::string& out, const Json& value, JsonLayout layout = JsonLayout::compact);

// Canonical form: members of every object sorted by name (code point order), compact, every
// character outside printable ASCII escaped as \uXXXX (UTF-16 surrogates above U+FFFF).
std::string json_dump_canonical(const Json& value);

// Reads exactly one JSON value. Throws ValueError with the reader's text.
Json json_parse(std::string_view text);

// The shortest text that reads back to the same double, in the wire's form.
std::string format_double(double value);

// `bytes` as valid UTF-8: every invalid byte sequence becomes U+FFFD.
std::string utf8_sanitize(std::string_view bytes);

// The text form of a value inside log lines and messages: doubles as on the wire, booleans
// "True"/"False", an absent value "null", texts as themselves, integers in decimal, arrays
// and objects in the spaced JSON layout.
std::string log_text(const Json& value);
inline std::string log_text(bool value) { return value ? "True" : "False"; }
inline std::string log_text(double value) { return format_double(value); }

}  // namespace kestrune
