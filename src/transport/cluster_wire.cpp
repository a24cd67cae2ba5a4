/*
 * Builds and checks what the hubs of one cluster exchange: subject names, escaped master tokens
 * and their reverse, the check of a master's frame from another hub, and the JSON announcement.
 * Escaping and unescaping share plain_byte and the upper-case digits of HEX, so master_id_of_token
 * reads back exactly what master_subject_token writes. The decoding functions throw ValueError
 * with the reason and keep every announced id and address to MAX_ANNOUNCED_TEXT bytes.
 */
#include "transport/cluster_wire.h"

#include "core/config.h"
#include "core/errors.h"
#include "transport/frame.h"
#include "transport/messages.h"

#include <optional>

namespace kestrune {

namespace {

// The bytes that stay as they are in a subject token: ASCII letters and digits, '-' and '_', with
// no locale involved.
bool plain_byte(unsigned char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '_';
}

// Only the upper-case hex digits that master_subject_token writes count, so "%2e" is a malformed
// token.
int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

constexpr std::size_t MAX_ANNOUNCED_TEXT = 256;

// Text of 1 to MAX_ANNOUNCED_TEXT bytes; a number or null where text is expected is refused as
// well.
std::string bounded_text(const Json& v, const char* what) {
    if (!v.is_string()) throw ValueError(std::string("announcement: ") + what + " is not text");
    const auto& s = v.get_ref<const std::string&>();
    if (s.empty() || s.size() > MAX_ANNOUNCED_TEXT)
        throw ValueError(std::string("announcement: ") + what + " is empty or too long");
    return s;
}

}  // namespace

bool valid_cluster_name(std::string_view name) {
    if (name.empty() || name.size() > 64) return false;
    for (const char c : name) {
        if (!plain_byte(static_cast<unsigned char>(c))) return false;
    }
    return true;
}

std::string cluster_prefix(std::string_view cluster_name) {
    return "kestrune." + std::string(cluster_name);
}

std::string master_subject_token(std::string_view master_id) {
    static constexpr char HEX[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(master_id.size());
    for (const char c : master_id) {
        const auto b = static_cast<unsigned char>(c);
        if (plain_byte(b)) {
            out += c;
        } else {
            // Each other byte becomes three characters: '.' (0x2E) gives '%', HEX[2] = '2' and
            // HEX[14] = 'E', so "ab.c" becomes "ab%2Ec".
            out += '%';
            out += HEX[b >> 4];
            out += HEX[b & 0xF];
        }
    }
    // An empty id is no master; "%" alone keeps the token non-empty and never decodes.
    return out.empty() ? std::string("%") : out;
}

std::optional<std::string> master_id_of_token(std::string_view token) {
    std::string out;
    for (std::size_t i = 0; i < token.size(); ++i) {
        const char c = token[i];
        if (plain_byte(static_cast<unsigned char>(c))) {
            out += c;
            continue;
        }
        // A '%' needs two characters after it: for "%4", at i = 0, i + 2 = 2 is not below the size
        // 2, so the token is refused rather than read past its end; the lone "%" of an empty id
        // fails here too.
        if (c != '%' || i + 2 >= token.size()) return std::nullopt;
        const int hi = hex_value(token[i + 1]);
        const int lo = hex_value(token[i + 2]);
        if (hi < 0 || lo < 0) return std::nullopt;
        out += static_cast<char>(hi * 16 + lo);
        i += 2;
    }
    if (out.empty()) return std::nullopt;
    return out;
}

Json decode_cluster_frame(std::string_view bytes) {
    FrameDecoder decoder;
    const std::size_t taken = decoder.feed(bytes);
    // feed() takes header and payload of one frame only: a frame that is complete is ready
    // with every byte taken; a payload cut short, or bytes after it, is no frame.
    if (!decoder.ready())
        throw ValueError("incomplete frame (" + std::to_string(bytes.size()) + " bytes)");
    // feed stops once one frame is ready, so any bytes it left untaken follow the frame.
    if (taken != bytes.size())
        throw ValueError("bytes after the frame (" + std::to_string(bytes.size() - taken) + ")");
    Json msg = decoder.take();
    const std::string kind = message_kind(msg);
    // Only trading events and SNAPSHOT travel on master subjects; any other kind from another hub
    // is refused.
    if (!is_trading_event(kind) && kind != EV_SNAPSHOT)
        throw ValueError("not a trading event or SNAPSHOT");
    return msg;
}

std::string encode_announcement(const HubAnnouncement& a) {
    Json masters = Json::array();
    for (const RemoteMaster& m : a.masters) {
        Json e = Json::object();
        e["master_id"] = m.master_id;
        e["login"] = m.login;
        e["server"] = m.server;
        e["addr"] = m.addr;
        masters.push_back(std::move(e));
    }
    Json out = Json::object();
    out["hub"] = a.hub_id;
    out["masters"] = std::move(masters);
    out["ask"] = a.ask;
    return json_dump(out);
}

HubAnnouncement decode_announcement(std::string_view bytes) {
    // Checked before parsing, so oversized text is never parsed.
    if (bytes.size() > MAX_FRAME_BYTES) throw ValueError("announcement too large");
    const Json doc = decode_payload(bytes);
    HubAnnouncement a;
    a.hub_id = bounded_text(member_or_null(doc, "hub"), "hub");
    const Json& masters = member_or_null(doc, "masters");
    if (!masters.is_array()) throw ValueError("announcement: masters is not a list");
    if (masters.size() > MAX_ANNOUNCED_MASTERS) throw ValueError("announcement: too many masters");
    for (const Json& e : masters) {
        RemoteMaster m;
        m.master_id = bounded_text(member_or_null(e, "master_id"), "master_id");
        m.addr = bounded_text(member_or_null(e, "addr"), "addr");
        // Shown as they came (a login is a number or text); anything larger is refused.
        m.login = member_or_null(e, "login");
        m.server = member_or_null(e, "server");
        // login and server may be null, a boolean, a number or short text; an object or array, or
        // text over 256 bytes, refuses the whole announcement.
        for (const Json* v : {&m.login, &m.server}) {
            if (v->is_structured() ||
                (v->is_string() && v->get_ref<const std::string&>().size() > MAX_ANNOUNCED_TEXT))
                throw ValueError("announcement: login or server is not a short value");
        }
        a.masters.push_back(std::move(m));
    }
    // Only the JSON value true sets ask; any other value leaves it false.
    a.ask = member_or_null(doc, "ask") == true;
    return a;
}

}  // namespace kestrune
