/*
 * Formats a terminal's last-error pair for messages and holds the one process-wide terminal
 * interface. terminal_api creates a TerminalSelector lazily under a mutex; set_terminal_api swaps
 * in another.
 */
#include "mt5/terminal_api.h"

#include "mt5/terminal_selector.h"

#include <cstdio>
#include <mutex>

namespace kestrune {
namespace {

// Quoted the way the pair has always been shown in logs: single quotes, escapes kept on one
// line.
std::string quoted(const std::string& text) {
    std::string out = "'";
    // Iterating as unsigned char keeps bytes 0x80 and up unescaped, so UTF-8 text passes through
    // whole.
    for (unsigned char c : text) {
        switch (c) {
            case '\\':
                out += "\\\\";
                break;
            case '\'':
                out += "\\'";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            default:
                // Other control bytes and DEL become \x with two hex digits, e.g. byte 1 gives
                // "\x01".
                if (c < 0x20 || c == 0x7f) {
                    char buf[8];
                    std::snprintf(buf, sizeof buf, "\\x%02x", c);
                    out += buf;
                } else {
                    out += static_cast<char>(c);
                }
        }
    }
    out += '\'';
    return out;
}

std::mutex g_api_mutex;
std::shared_ptr<TerminalApi> g_api;

}  // namespace

std::string last_error_text(const LastError& error) {
    std::string code =
        error.code.is_string() ? quoted(error.code.get<std::string>()) : log_text(error.code);
    return "(" + code + ", " + quoted(error.text) + ")";
}

std::shared_ptr<TerminalApi> terminal_api() {
    std::lock_guard lock(g_api_mutex);
    if (!g_api) g_api = std::make_shared<TerminalSelector>();
    return g_api;
}

std::shared_ptr<TerminalApi> set_terminal_api(std::shared_ptr<TerminalApi> api) {
    std::lock_guard lock(g_api_mutex);
    // After the swap `api` holds the previous interface; a null g_api makes the next
    // terminal_api() build a fresh selector.
    std::swap(g_api, api);
    return api;
}

}  // namespace kestrune
