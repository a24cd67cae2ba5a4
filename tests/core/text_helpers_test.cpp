// The small shared helpers of core: peer text cut for log lines, trimming, ASCII upper case,
// whole numbers from text, and replacing a file in one step.
#include "core/errors.h"
#include "core/files.h"
#include "core/log_safe.h"
#include "core/text.h"

#include "support/temp_dir.h"

#include <gtest/gtest.h>

namespace kestrune {
namespace {

TEST(LogCut, LongTextIsCutOnACharacterWithAVisibleMark) {
    EXPECT_EQ(log_cut("short\n"), "short\\n");
    EXPECT_EQ(log_cut(std::string(300, 'a')), std::string(200, 'a') + "...[cut, 300 bytes]");
    // "é" is two bytes: a cut that would split it keeps the whole character out.
    const std::string text = std::string(199, 'a') + "\xC3\xA9" + "zz";
    EXPECT_EQ(log_cut(text), std::string(199, 'a') + "...[cut, 203 bytes]");
    // Control characters are escaped after the cut, so a forged line stays one line.
    EXPECT_EQ(log_cut(std::string(5, '\n'), 3), "\\n\\n\\n...[cut, 5 bytes]");
}

TEST(TextHelpers, TrimUpperAndWholeNumbers) {
    EXPECT_EQ(trim_view(" \t ab c \r\n"), "ab c");
    EXPECT_EQ(trim_view(" \t "), "");
    EXPECT_EQ(ascii_upper("open_é"), "OPEN_é");
    const struct {
        const char* text;
        std::optional<std::int64_t> value;
    } cases[] = {{" 42 ", 42},
                 {"+7", 7},
                 {"-9223372036854775808", INT64_MIN},
                 {"9223372036854775808", {}},
                 {"", {}},
                 {"+", {}},
                 {"+-1", {}},
                 {"1.0", {}},
                 {"4 2", {}}};
    for (const auto& c : cases) EXPECT_EQ(parse_integer_text(c.text), c.value) << c.text;
    EXPECT_TRUE(json_member(Json::array(), "a").is_null());
    EXPECT_EQ(json_member(Json::object({{"a", 1}}), "a"), 1);
}

TEST(WriteFileReplacing, ReplacesWholeAndLeavesNothingBehind) {
    testutil::TempDir dir;
    write_file_replacing(dir / "f.json", "first");
    write_file_replacing(dir / "f.json", "second");
    EXPECT_EQ(testutil::read_all(dir / "f.json"), "second");
    std::size_t files = 0;
    for (const auto& e : std::filesystem::directory_iterator(dir.path()))
        files += e.is_regular_file();
    EXPECT_EQ(files, 1u);
    // A folder that does not exist: the failure is reported and nothing is left.
    EXPECT_THROW(write_file_replacing(dir / "missing" / "f.json", "x"), OSError);
}

// Numbers from the environment and command lines: read with a point whatever the locale says.
TEST(TextHelpers, NumbersWithAPointOnly) {
    struct Case {
        const char* text;
        std::optional<double> want;
    } cases[] = {{"0.5", 0.5}, {" 1800 ", 1800.0}, {"+2.5", 2.5}, {"-0.25", -0.25}, {"1e3", 1000.0},
                 {"0,5", std::nullopt}, {"", std::nullopt}, {"  ", std::nullopt}, {"+-1", std::nullopt},
                 {"1.5x", std::nullopt}, {"abc", std::nullopt}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(parse_number_text(c.text), c.want);
    }
}

}  // namespace
}  // namespace kestrune
