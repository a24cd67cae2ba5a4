/*
 * Checks UTF-8 one sequence at a time: sequence_length decodes a lead byte with its continuation
 * bytes and rejects overlong, surrogate and out-of-range values, and repair walks the text with
 * it, copying valid runs in bulk and replacing each offending byte on its own.
 */
#include "core/utf8.h"

#include <cstdint>

namespace kestrune::utf8 {

// Requires i < s.size(); cont() checks the remaining length, so a sequence cut off at the end
// never reads past it.
std::size_t sequence_length(std::string_view s, std::size_t i) {
    const std::size_t left = s.size() - i;
    auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[i + k]); };
    auto cont = [&](std::size_t k) { return k < left && (byte(k) & 0xC0) == 0x80; };
    const unsigned char b0 = byte(0);
    if (b0 < 0x80) return 1;
    if (b0 >= 0xC2 && b0 <= 0xDF) return cont(1) ? 2 : 0;
    if (b0 >= 0xE0 && b0 <= 0xEF) {
        if (!cont(1) || !cont(2)) return 0;
        const std::uint32_t c = ((b0 & 0x0Fu) << 12) | ((byte(1) & 0x3Fu) << 6) | (byte(2) & 0x3Fu);
        // Example: E0 80 80 decodes to 0, an overlong form, so 0; ED A0 80 decodes to U+D800, a
        // surrogate, so 0.
        return (c < 0x800 || (c >= 0xD800 && c <= 0xDFFF)) ? 0 : 3;
    }
    if (b0 >= 0xF0 && b0 <= 0xF4) {
        if (!cont(1) || !cont(2) || !cont(3)) return 0;
        const std::uint32_t c = ((b0 & 0x07u) << 18) | ((byte(1) & 0x3Fu) << 12) |
                                ((byte(2) & 0x3Fu) << 6) | (byte(3) & 0x3Fu);
        return (c < 0x10000 || c > 0x10FFFF) ? 0 : 4;
    }
    return 0;
}

std::string repair(std::string_view s, std::string_view replacement) {
    std::string out;
    out.reserve(s.size());
    std::size_t run = 0;  // start of the valid bytes not yet copied
    std::size_t i = 0;
    while (i < s.size()) {
        if (static_cast<unsigned char>(s[i]) < 0x80) {
            ++i;
            continue;
        }
        const std::size_t n = sequence_length(s, i);
        if (n != 0) {
            i += n;
            continue;
        }
        out.append(s.data() + run, i - run);
        out.append(replacement);
        // Only the one bad byte is skipped: a truncated E2 82 gives two replacements, since 82
        // then fails as a stray continuation byte.
        run = ++i;
    }
    out.append(s.data() + run, s.size() - run);
    return out;
}

std::size_t code_points(std::string_view s) {
    std::size_t n = 0;
    for (const char c : s) n += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
    return n;
}

}  // namespace kestrune::utf8
