// The writer's compact form recognised in a text, so that a relay may pass a message on in the
// bytes it came in instead of reading it and writing it again (core/json.h: the dialect).
//
// Pure and thread-safe.
#pragma once

#include <string_view>
#include <vector>

namespace kestrune {

// A member of an object as written: its name between the quotes, its value's text.
struct JsonMemberText {
    std::string_view name;
    std::string_view value;
};

// True when `text` is one object exactly as json_dump writes it (compact): no white space, no
// member repeated at any depth, every text and number in the writer's own form, so that
// json_dump(json_parse(text)) == text and a relay may pass the bytes on as they came. `members`
// (when given) then holds the object's own members in order. False for any other text, valid
// JSON or not: json_parse reads it and says what is wrong with it.
bool json_is_compact_object(std::string_view text, std::vector<JsonMemberText>* members = nullptr);

}  // namespace kestrune
