/*
 * Escapes control characters, C1 controls and the U+2028/U+2029 separators in peer text byte by
 * byte, so that it cannot split a log line; log_cut trims at a character boundary before escaping
 * and appends a mark with the full size.
 */
#include "core/log_safe.h"

#include <cstdio>

namespace kestrune {

namespace {

void append_hex(std::string& out, const char* form, unsigned value) {
    char buf[8];
    std::snprintf(buf, sizeof buf, form, value);
    out += buf;
}

}  // namespace

std::string log_safe(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c == '\n') {
            out += "\\n";
        } else if (c == '\r') {
            out += "\\r";
        } else if (c == '\t') {
            out += "\\t";
        } else if (c < 0x20 || c == 0x7F) {
            append_hex(out, "\\x%02x", c);
        } else if (c == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
                   static_cast<unsigned char>(text[i + 1]) <= 0x9F) {
            append_hex(out, "\\u%04x", static_cast<unsigned char>(text[i + 1]));
            ++i;
        } else if (c == 0xE2 && i + 2 < text.size() && static_cast<unsigned char>(text[i + 1]) == 0x80 &&
                   (static_cast<unsigned char>(text[i + 2]) == 0xA8 ||
                    static_cast<unsigned char>(text[i + 2]) == 0xA9)) {
            // E2 80 A8 gives 0x2000 + 0xA8 - 0x80 = 0x2028, and E2 80 A9 gives 0x2029.
            append_hex(out, "\\u%04x", 0x2000u + static_cast<unsigned char>(text[i + 2]) - 0x80u);
            i += 2;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

std::string log_cut(std::string_view text, std::size_t max_bytes) {
    if (text.size() <= max_bytes) return log_safe(text);
    // The byte at max_bytes is the first one dropped; when it is a continuation byte, the kept
    // part would end inside a character.
    std::size_t end = max_bytes;
    // Back to the first byte of a sequence (at most 3 bytes: invalid text is cut where it is),
    // so the kept part ends on a whole character.
    for (int k = 0; k < 3 && end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80; ++k) --end;
    // Escapes can make the result longer than max_bytes; the mark gives the size of the whole
    // input.
    return log_safe(text.substr(0, end)) + "...[cut, " + std::to_string(text.size()) + " bytes]";
}

}  // namespace kestrune
