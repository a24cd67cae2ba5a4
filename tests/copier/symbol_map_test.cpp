/*
 * Checks that SymbolMap turns a master symbol into the copy's symbol. An explicit entry is used as
 * written, any other name gets the prefix and suffix added, and a default map leaves names
 * unchanged. It also checks that the mapping file saves and loads back, and that malformed content
 * raises ValueError.
 */
#include "copier/symbol_map.h"

#include "core/errors.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

namespace kestrune::copier {
namespace {

TEST(SymbolMap, FileEntriesWinOverPrefixAndSuffix) {
    const SymbolMap m({{"GOLD", "XAUUSD.pro"}}, "m.", ".pro");
    EXPECT_EQ(m.map("GOLD"), "XAUUSD.pro");
    EXPECT_EQ(m.map("EURUSD"), "m.EURUSD.pro");
    EXPECT_EQ(SymbolMap().map("EURUSD"), "EURUSD");
}

TEST(SymbolMap, FileRoundTripAndRefusals) {
    testutil::TempDir dir;
    const auto path = dir / "mapping.json";
    // A file that has not been written yet loads as an empty map instead of failing.
    EXPECT_TRUE(SymbolMap::load_file(path).empty());
    SymbolMap::save_file(path, {{"GOLD", "XAUUSD"}, {"US30", "DJ30.cash"}});
    EXPECT_EQ(SymbolMap::load_file(path).at("US30"), "DJ30.cash");
    const char* bad[] = {"[1]",
                         "{\"GOLD\": 5}",
                         "{\"GOLD\": \"\"}",
                         "{\"GO\\nLD\": \"X\"}",
                         "{\"GOLD\": \"XAU\\u2028USD\"}",
                         "{\"GOLD\": "};
    for (const char* text : bad) {
        SCOPED_TRACE(text);
        testutil::write_file(path, text);
        EXPECT_THROW(SymbolMap::load_file(path), ValueError);
    }
}

}  // namespace
}  // namespace kestrune::copier
