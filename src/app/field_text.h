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

// A TCP port to dial: a whole number (as parse_whole reads it) from 1 to 65535. Nothing for
// anything else; the resolver would take 70000 modulo 65536 and dial a port nobody typed.
std::optional<int> parse_port(std::string_view text);

// Why `host` and `port` (as typed in the Host and Port fields) cannot be dialled, in words for
// the user; nothing when both are fine.
std::optional<std::string> hub_address_problem(std::string_view host, std::string_view port);

}  // namespace kestrune
