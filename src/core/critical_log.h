// The critical event log: one JSON object per line in "logs/critical.log", for the events that
// decide whether the application can reach its trading terminal. Never raises; a record that
// cannot be written is lost silently. Thread-safe.
#pragma once

#include "core/json.h"

#include <exception>
#include <string>

namespace kestrune::critical_log {

// Writes one record: the base members ("ts", "level", "event", "cwd", "exe", "frozen",
// "meipass"), then `fields` in their order (a field named like a base member replaces it in
// place).
void write(const std::string& event, const Json& fields = Json::object(),
           const std::string& level = "CRITICAL");

// Writes a CRITICAL record with "exc_type", "exc" and "traceback" of `exc` after the base
// members, then `fields`.
void exception(const std::string& event, const std::exception& exc,
               const Json& fields = Json::object());

}  // namespace kestrune::critical_log
