// The critical event log: one JSON object per line in "logs/critical.log", for the events that
// decide whether the application can reach its trading terminal. Never raises; a record that
// cannot be written is lost silently. Thread-safe (records never interleave).
//
// Base directory: a packaged build (compiled with KESTRUNE_PACKAGED, CMake option of the same
// name) writes under the directory of its executable's resolved path (the working directory
// when that cannot be resolved); a development build under the working directory.
// "frozen" tells which; "meipass" is the directory a packaged build loads its bundled files
// (libraries, Qt plugins) from, its executable's directory, and null in a development build.
#pragma once

#include "core/json.h"

#include <chrono>
#include <exception>
#include <filesystem>
#include <optional>
#include <string>

namespace kestrune::critical_log {

// Writes one record: the base members ("ts", "level", "event", "cwd", "exe", "frozen",
// "meipass"), then `fields` in their order (a field named like a base member replaces it in
// place). `fields` other than an object adds nothing.
void write(const std::string& event, const Json& fields = Json::object(),
           const std::string& level = "CRITICAL");

// Writes a CRITICAL record with "exc_type", "exc" and "traceback" of `exc` after the base
// members, then `fields`. "exc_type" is the demangled name of the exception's dynamic type
// ("std::runtime_error", "kestrune::ValueError"), "exc" its what(), "traceback" the stack of
// the calling thread where the platform gives one cheaply (the stack where the record is
// made, usually the catch site: C++ keeps no trace of where an exception was thrown), one
// frame a line, always ending with the line "{exc_type}: {exc}".
void exception(const std::string& event, const std::exception& exc,
               const Json& fields = Json::object());
// The same for any exception, as caught by catch (...) with std::current_exception(). One
// that is not a std::exception has its type's name where the compiler tells it and "" as
// "exc". A null pointer gives exc_type "" and exc "".
void exception(const std::string& event, const std::exception_ptr& exc,
               const Json& fields = Json::object());

// --- The parts, for tests and diagnostics ---

// Whether this build is a packaged executable (KESTRUNE_PACKAGED).
bool is_frozen();
// The directory of the critical log's "logs" folder, as described above, or the override.
std::filesystem::path base_dir();
// Makes base_dir() return `dir` (tests); nothing restores the rule.
void set_base_dir_override(std::optional<std::filesystem::path> dir);

// The record that write() would make at time `now`.
Json build_record(const std::string& event, const std::string& level, const Json& fields,
                  std::chrono::system_clock::time_point now = std::chrono::system_clock::now());
// The "exc_type" and "traceback" texts of an exception.
std::string exception_type_name(const std::exception& exc);
std::string traceback_text(const std::string& exc_type, const std::string& message);

}  // namespace kestrune::critical_log
