#include "core/log_safe.h"

#include <gtest/gtest.h>

namespace kestrune {
namespace {

TEST(LogSafeTest, ControlCharactersAreEscapedAndEverythingElseStays) {
    const std::pair<std::string, std::string> cases[] = {
        {"plain text, 501@Demo-1", "plain text, 501@Demo-1"},
        {"a\nb\rc\td", "a\\nb\\rc\\td"},
        {std::string("nul\0x", 5), "nul\\x00x"},
        {"esc\x1b[2J del\x7f", "esc\\x1b[2J del\\x7f"},
        {"C1 \xc2\x85 and \xc2\x9f", "C1 \\u0085 and \\u009f"},
        {"line\xe2\x80\xa8para\xe2\x80\xa9", "line\\u2028para\\u2029"},
        {"café ¬ €", "café ¬ €"},                 // ordinary non-ASCII text stays
        {"bad \xff\xc2", "bad \xff\xc2"},          // invalid UTF-8 passes through
        {"back\\slash", "back\\slash"},
    };
    for (const auto& [in, out] : cases) {
        SCOPED_TRACE(in);
        EXPECT_EQ(log_safe(in), out);
    }
}

}  // namespace
}  // namespace kestrune
