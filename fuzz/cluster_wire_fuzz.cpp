// What a hub reads from the other hubs of its cluster: the first byte chooses the reader (a
// master's frame, or a hub's announcement), the rest is the message. Whatever either accepts
// must come out again unchanged: a frame as the same message, an announcement as the same text.
#include "core/errors.h"
#include "core/json.h"
#include "transport/cluster_wire.h"
#include "transport/frame.h"

#include <cstdint>
#include <cstdlib>
#include <string_view>

using namespace kestrune;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::string_view bytes(reinterpret_cast<const char*>(data) + 1, size - 1);
    try {
        if (data[0] % 2 == 0) {
            const Json msg = decode_cluster_frame(bytes);
            if (decode_cluster_frame(encode_frame(msg)) != msg) std::abort();
        } else {
            const HubAnnouncement a = decode_announcement(bytes);
            const std::string text = encode_announcement(a);
            if (encode_announcement(decode_announcement(text)) != text) std::abort();
        }
    } catch (const ValueError&) {
    }
    // A subject token always names the master it was made from.
    const std::string id(bytes.substr(0, 64));
    if (!id.empty() && master_id_of_token(master_subject_token(id)) != id) std::abort();
    return 0;
}
