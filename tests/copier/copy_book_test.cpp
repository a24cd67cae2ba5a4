/*
 * Tests CopyBook's persistence and its size limits. Saving writes the entries to FILE_NAME and the
 * remembered message ids to SEEN_FILE_NAME, and leaves no other file behind. Loading reads both
 * back unchanged. A missing file loads as an empty book, while malformed text throws a ValueError
 * that names the file. Putting finished entries and remembering ids beyond MAX_FINISHED and
 * MAX_SEEN_IDS drops the oldest ones but never an open copy.
 */
#include "copier/copy_book.h"

#include "core/errors.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

namespace kestrune::copier {
namespace {

// Builds a full entry keyed by its master ticket, with the slave ticket set to master + 4000
// (entry(3) gets 4003). Only skipped entries get a reason, so the round trip covers both an empty
// and a non-empty reason.
CopyEntry entry(std::int64_t master, CopyState state) {
    CopyEntry e;
    e.master_ticket = master;
    e.master_symbol = "EURUSD";
    e.slave_symbol = "EURUSD.x";
    e.side = "SELL";
    e.slave_ticket = master + 4000;
    e.master_volume = 0.3;
    e.copy_volume = 0.15;
    e.sl = 1.12;
    e.tp = 1.05;
    e.state = state;
    e.reason = state == CopyState::skipped ? "volume 0.005 is below the symbol's minimum 0.01" : "";
    return e;
}

TEST(CopyBook, SavesAtomicallyAndReadsBackEveryField) {
    testutil::TempDir dir;
    const auto path = dir / CopyBook::FILE_NAME;
    CopyBook book(path);
    book.put(entry(1, CopyState::open));
    book.put(entry(2, CopyState::closed));
    book.put(entry(3, CopyState::skipped));
    book.remember("m-1");
    // Saving a second time checks that overwriting an existing file also leaves no temporary file
    // in the directory.
    book.save();
    book.save();
    book.save_seen();
    for (const auto& f : std::filesystem::directory_iterator(dir.path()))
        EXPECT_TRUE(f.path().filename() == CopyBook::FILE_NAME ||
                    f.path().filename() == CopyBook::SEEN_FILE_NAME)
            << f.path();  // no temporary file left behind

    // Loading the entries path also brings back the ids stored by save_seen, as the seen checks
    // below require.
    const CopyBook back = CopyBook::load(path);
    EXPECT_EQ(back.entries(), book.entries());
    EXPECT_TRUE(back.seen("m-1"));
    EXPECT_FALSE(back.seen("m-2"));
    // Of the three entries, only ticket 1 is open.
    EXPECT_EQ(back.open_copies().size(), 1u);
}

TEST(CopyBook, AMissingFileIsAnEmptyBookAndABrokenOneRefusesToLoad) {
    testutil::TempDir dir;
    EXPECT_TRUE(CopyBook::load(dir / "none.json").entries().empty());
    // Cut-short JSON, an array instead of an object, a ticket given as a string, and an unknown
    // state value.
    const char* broken[] = {
        "{\"copies\": [",  // cut short by a crash of another writer
        "[]",
        "{\"copies\": [{\"master_ticket\": \"1\"}]}",
        "{\"copies\": [{\"master_ticket\": 1, \"master_symbol\": \"A\", \"slave_symbol\": \"A\", "
        "\"side\": \"BUY\", \"slave_ticket\": 2, \"master_volume\": 0.1, \"copy_volume\": 0.1, "
        "\"sl\": 0.0, \"tp\": 0.0, \"state\": \"half\", \"reason\": \"\"}]}",
    };
    for (const char* text : broken) {
        SCOPED_TRACE(text);
        testutil::write_file(dir / "bad.json", text);
        try {
            CopyBook::load(dir / "bad.json");
            // Reached only if load returns normally; any exception other than ValueError escapes
            // and fails the test.
            ADD_FAILURE() << "loaded";
        } catch (const ValueError& e) {
            EXPECT_NE(std::string(e.what()).find("bad.json"), std::string::npos) << e.what();
        }
    }
}

// Puts MAX_FINISHED + 5 closed entries, tickets 10 to MAX_FINISHED + 14, so the five oldest (10 to
// 14) are dropped and 15 is the oldest one kept. The open ticket 1 was put first but still
// survives.
TEST(CopyBook, KeepsOnlyTheNewestFinishedEntriesAndMessageIds) {
    CopyBook book;
    book.put(entry(1, CopyState::open));
    for (std::int64_t t = 10; t < 10 + static_cast<std::int64_t>(CopyBook::MAX_FINISHED) + 5; ++t)
        book.put(entry(t, CopyState::closed));
    EXPECT_NE(book.find(1), nullptr);  // open copies are never dropped
    EXPECT_EQ(book.find(10), nullptr);
    EXPECT_NE(book.find(15), nullptr);
    // One id more than MAX_SEEN_IDS evicts only the first id remembered, id-0.
    for (std::size_t i = 0; i < CopyBook::MAX_SEEN_IDS + 1; ++i)
        book.remember("id-" + std::to_string(i));
    EXPECT_FALSE(book.seen("id-0"));
    EXPECT_TRUE(book.seen("id-1"));
}

}  // namespace
}  // namespace kestrune::copier
