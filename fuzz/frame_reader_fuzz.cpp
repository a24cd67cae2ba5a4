// Feeds arbitrary bytes to the frame reader, in chunks whose sizes come from the input itself,
// and checks that every decoded message survives a write/read round trip unchanged.
#include "core/errors.h"
#include "core/json.h"
#include "transport/frame.h"

#include <cstdint>
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string_view>

using namespace kestrune;

namespace {

void round_trip(const Json& m) {
    const std::string text = json_dump(m);
    const Json again = json_parse(text);
    if (json_dump(again) != text) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    // The first byte picks the chunk size, so splits at every position get exercised.
    const std::size_t chunk = (data[0] % 17) + 1;
    std::string_view bytes(reinterpret_cast<const char*>(data) + 1, size - 1);

    // Driven the way the socket readers drive it: never more than wanted() bytes at a time.
    FrameDecoder rx;
    while (!bytes.empty()) {
        const std::size_t n = std::min({chunk, rx.wanted(), bytes.size()});
        if (n == 0) std::abort();  // a reader that may ask for nothing would spin
        std::memcpy(rx.prepare(), bytes.data(), n);
        bytes.remove_prefix(n);
        try {
            rx.commit(n);
        } catch (const ValueError&) {
            continue;
        }
        if (rx.ready()) {
            try {
                round_trip(rx.take());
            } catch (const ValueError&) {
            }
        }
    }

    // The JSON reader on its own, over the whole input.
    try {
        round_trip(json_parse(std::string_view(reinterpret_cast<const char*>(data), size)));
    } catch (const ValueError&) {
    }
    return 0;
}
