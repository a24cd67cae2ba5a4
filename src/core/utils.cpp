/*
 * Formats time points as UTC text by splitting them into calendar days and time of day, builds
 * version-4 UUIDs and hex SHA-256 digests with a nibble-to-digit table, and clamps doubles with
 * comparisons that settle NaN and reversed bounds.
 */
#include "core/utils.h"

#include "core/crypto.h"
#include "core/errors.h"

#include <array>
#include <cstdio>
#include <random>

namespace kestrune {

std::string utc_iso(std::chrono::system_clock::time_point t) {
    using namespace std::chrono;
    const auto secs = floor<seconds>(t);
    // floor, not a cast, so a time before the epoch lands on its own earlier day and the time of
    // day stays in [0, 24h).
    const auto days = floor<std::chrono::days>(secs);
    const year_month_day ymd{days};
    const hh_mm_ss hms{secs - days};
    char buf[32];
    std::snprintf(buf, sizeof buf, "%04d-%02u-%02uT%02d:%02d:%02dZ", static_cast<int>(ymd.year()),
                  static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                  static_cast<int>(hms.hours().count()), static_cast<int>(hms.minutes().count()),
                  static_cast<int>(hms.seconds().count()));
    return buf;
}

std::string utc_iso() { return utc_iso(std::chrono::system_clock::now()); }

double wall_now() {
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

std::string uuid4() {
    std::array<unsigned char, 16> b{};
    if (!fill_random(b.data(), b.size())) {
        // The system's random source failed; fall back to the OS device through the library.
        std::random_device rd;
        // Used only when fill_random reports failure; each call's unsigned result is cut to its
        // low byte.
        for (auto& x : b) x = static_cast<unsigned char>(rd());
    }
    // The version nibble becomes 4 and the top two bits of byte 8 become 10, the variant bits;
    // dashes before bytes 4, 6, 8 and 10 give the 8-4-4-4-12 form.
    b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);
    b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);
    static constexpr char HEX[] = "0123456789abcdef";
    std::string out;
    out.reserve(36);
    for (std::size_t i = 0; i < b.size(); ++i) {
        if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
        out.push_back(HEX[b[i] >> 4]);
        out.push_back(HEX[b[i] & 0xF]);
    }
    return out;
}

std::string sha256_hex(std::string_view bytes) {
    const auto md = sha256(bytes);
    static constexpr char HEX[] = "0123456789abcdef";
    std::string out;
    out.reserve(md.size() * 2);
    for (std::size_t i = 0; i < md.size(); ++i) {
        out.push_back(HEX[md[i] >> 4]);
        out.push_back(HEX[md[i] & 0xF]);
    }
    return out;
}

std::string stable_event_id(const Json& obj) { return sha256_hex(json_dump_canonical(obj)); }

double clamp(double v, double lo, double hi) {
    // Example: clamp(5, 0, 3) gives m = 3, then 3; a NaN v fails v < hi, so m is hi.
    const double m = v < hi ? v : hi;
    return m > lo ? m : lo;
}

}  // namespace kestrune
