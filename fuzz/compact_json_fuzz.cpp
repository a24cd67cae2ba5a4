// The relay's shortcut against the reader and writer: a text recognised as the writer's compact
// form must read, as an object, and write again byte for byte, with its members where the
// recogniser says; and whatever the reader accepts, written again, must be recognised.
#include "core/errors.h"
#include "core/json.h"
#include "core/json_compact.h"

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

using namespace kestrune;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    std::vector<JsonMemberText> members;
    const bool compact = json_is_compact_object(text, &members);

    Json value;
    try {
        value = json_parse(text);
    } catch (const ValueError&) {
        if (compact) std::abort();  // recognised, yet the reader refuses it
        return 0;
    }
    if (compact) {
        if (!value.is_object() || json_dump(value) != text) std::abort();
        if (members.size() != value.size()) std::abort();
        std::size_t i = 0;
        for (const auto& [name, member] : value.items()) {
            if ("\"" + std::string(members[i].name) + "\"" != json_dump(Json(name)) ||
                members[i].value != json_dump(member))
                std::abort();
            ++i;
        }
    }
    if (value.is_object()) {
        // The writer's own text is always taken as it stands.
        if (!json_is_compact_object(json_dump(value))) std::abort();
    }
    return 0;
}
