/*
 * Checks the core utilities and configuration: whole-second UTC timestamps, version-4 UUID text, a
 * content hash that ignores object member order, clamp, the slave defaults, how the root directory
 * is chosen, and how the data directory is created or reused.
 */
#include "core/config.h"
#include "core/utils.h"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <regex>
#include <fstream>
#include <set>

using namespace kestrune;
namespace fs = std::filesystem;

namespace {

TEST(UtcIso, WholeSecondsOfTheSameDay) {
    using namespace std::chrono;
    const sys_days day = year{2024} / December / 31;
    // The 999 ms is dropped, not rounded, so the text stays on 2024-12-31 instead of rolling into
    // the next year.
    const auto t = day + hours{23} + minutes{59} + seconds{59} + milliseconds{999};
    EXPECT_EQ(utc_iso(t), "2024-12-31T23:59:59Z");
    EXPECT_EQ(utc_iso(sys_days{year{1970} / January / 1}), "1970-01-01T00:00:00Z");
    EXPECT_EQ(utc_iso(sys_days{year{2024} / February / 29} + hours{7}), "2024-02-29T07:00:00Z");
    EXPECT_TRUE(std::regex_match(utc_iso(), std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ)")));
}

TEST(Uuid4, CanonicalVersion4Text) {
    // The third group starts with the version digit 4, and the fourth group starts with 8, 9, a or
    // b.
    const std::regex form("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
    std::set<std::string> seen;
    for (int i = 0; i < 1000; ++i) {
        const std::string id = uuid4();
        ASSERT_TRUE(std::regex_match(id, form)) << id;
        seen.insert(id);
    }
    EXPECT_EQ(seen.size(), 1000u);
}

TEST(StableEventId, DependsOnContentNotMemberOrder) {
    // sha256 of the two characters {}
    EXPECT_EQ(stable_event_id(Json::object()),
              "44136fa355b3678a1146ad16f7e8649e94fb4fc21fe77e8310c060f61caaff8a");
    // "\xC3\xA9" is é in UTF-8; the same members in the other order must hash the same.
    const Json ba = json_parse("{\"b\":1,\"a\":\"\xC3\xA9\"}");
    const Json ab = json_parse("{\"a\":\"\xC3\xA9\",\"b\":1}");
    EXPECT_EQ(stable_event_id(ba), "6d9eb45284090145dc16661b06abe01185a16a7dabba07c992a131bffa6b8114");
    EXPECT_EQ(stable_event_id(ab), stable_event_id(ba));

    EXPECT_EQ(stable_event_id(json_parse(R"({"o":{"x":1,"y":2}})")),
              stable_event_id(json_parse(R"({"o":{"y":2,"x":1}})")));
    // Array order does count, and an integer 1 and a float 1.0 give different ids.
    EXPECT_NE(stable_event_id(json_parse(R"({"a":[1,2]})")), stable_event_id(json_parse(R"({"a":[2,1]})")));
    EXPECT_NE(stable_event_id(json_parse(R"({"a":1})")), stable_event_id(json_parse(R"({"a":1.0})")));
}

TEST(Clamp, LowerAndUpperBounds) {
    struct Case {
        double v, lo, hi, want;
    };
    // With swapped bounds (lo 10, hi 0) and with NaN, the result is hi.
    const Case cases[] = {{5, 0, 10, 5}, {-1, 0, 10, 0}, {11, 0, 10, 10}, {5, 10, 0, 10},
                          {std::nan(""), 0, 10, 10}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.v);
        EXPECT_EQ(clamp(c.v, c.lo, c.hi), c.want);
    }
}

TEST(Config, SlaveSettingsDefaults) {
    const SlaveSettings s;
    EXPECT_EQ(s.hub_host, "127.0.0.1");
    EXPECT_EQ(s.hub_port, 5005);
    EXPECT_EQ(s.multiplier, 1.0);
    EXPECT_EQ(s.magic, 777001);
    EXPECT_EQ(s.symbol_prefix, "");
    EXPECT_EQ(s.symbol_suffix, "");
    EXPECT_TRUE(s.execution_enabled);
}

TEST(Config, RootDirectoryRule) {
    // The root is the executable's folder, or its parent when that folder is bin; a non-empty
    // second argument replaces both.
    EXPECT_EQ(root_dir_for("/opt/kestrune/bin/kestrune-master", ""), fs::path("/opt/kestrune"));
    EXPECT_EQ(root_dir_for("/opt/kestrune/kestrune-master", ""), fs::path("/opt/kestrune"));
    EXPECT_EQ(root_dir_for("/opt/kestrune/bin/kestrune-master", "/srv/k"), fs::path("/srv/k"));
}

TEST(Config, DataDirectoryCreatedOnceAndLeftAlone) {
    const ConfigPaths& c = config();
    EXPECT_TRUE(c.data_dir_error.empty()) << c.data_dir_error;
    EXPECT_TRUE(fs::is_directory(c.data_dir));
    EXPECT_EQ(c.mapping_file, c.data_dir / "mapping.json");
    EXPECT_EQ(c.settings_file, c.data_dir / "settings.json");

    const fs::path tmp = fs::temp_directory_path() / ("kestrune-cfg-" + uuid4());
    // An empty string means success, with the missing parents created too.
    EXPECT_EQ(ensure_data_dir(tmp / "a" / "data"), "");
    ASSERT_TRUE(fs::is_directory(tmp / "a" / "data"));
    // Exists already: what it holds stays.
    std::ofstream(tmp / "a" / "data" / "settings.json") << "{}";
    EXPECT_EQ(ensure_data_dir(tmp / "a" / "data"), "");
    {
        // Closed again before the clean-up: Windows removes no file that is open.
        std::ifstream kept(tmp / "a" / "data" / "settings.json");
        EXPECT_EQ(std::string(std::istreambuf_iterator<char>(kept), {}), "{}");
    }

    // A file in the way cannot become the data directory: an error text, not an exception.
    std::ofstream(tmp / "blocker") << "x";
    // Failure comes back as error text, so the caller can report it.
    EXPECT_NE(ensure_data_dir(tmp / "blocker" / "data"), "");
    fs::remove_all(tmp);
}

}  // namespace
