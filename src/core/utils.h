// Small shared helpers: timestamps, ids, hashing, clamping. All thread-safe.
#pragma once

#include "core/json.h"

#include <chrono>
#include <string>
#include <string_view>

namespace kestrune {

// The current UTC time as "%Y-%m-%dT%H:%M:%SZ", fractions of a second dropped (20 characters).
std::string utc_iso();
std::string utc_iso(std::chrono::system_clock::time_point t);

// Wall-clock seconds since the epoch (the system clock, with its fractions).
double wall_now();

// A random version-4 UUID in canonical lower-case text (36 characters), from a cryptographic
// random source.
std::string uuid4();

// SHA-256 of `bytes` as 64 lower-case hexadecimal digits.
std::string sha256_hex(std::string_view bytes);

// An id that depends only on the content of `obj`, not on the order of its members: the
// SHA-256 of its canonical JSON text.
std::string stable_event_id(const Json& obj);

// max(lo, min(hi, v)); a NaN `v` gives `hi`, and `lo` > `hi` always gives `lo`.
double clamp(double v, double lo, double hi);

}  // namespace kestrune
