/*
 * Tests a two-tab Qt log console. It checks the tab names and the text areas' settings, and how
 * `append` sends each line into one of the two areas and tags it with a level name. It also checks
 * that `clear` empties both areas, that appending keeps the last line in view, and that
 * `pump_log_queue` drains a shared `LogQueue`, including lines pushed from another thread. `SetUp`
 * builds a fresh root widget for each test with the console under it, and every test shares the
 * fixture's queue. The `lines` helper reads each area back as text plus the tag decoded from its
 * format.
 */
#include "apps/log_console.h"

#include "support/qt_app.h"

#include <gtest/gtest.h>

#include <QTest>
#include <QTextBlock>

#include <QScrollBar>

#include <memory>
#include <thread>
#include <string>

KESTRUNE_QT_SANITIZER_SUPPRESSIONS()

namespace kestrune {
namespace {

const char* const PREFIX = "2024-05-01 12:00:00,123 | INFO | ";

class LogConsoleTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Called before any widget is made, because Qt widgets need an application object to exist
        // first.
        test::qt_app();
        root = std::make_unique<QWidget>();
        // The console is created under root, and the test never deletes it itself; `findChild` on
        // root later finds its tab widget.
        console = new LogConsole(root.get(), queue);
    }

    // The lines of one text area with the tag of each.
    static std::vector<std::pair<QString, QString>> lines(ConsoleText* area) {
        std::vector<std::pair<QString, QString>> out;
        for (QTextBlock b = area->document()->begin(); b.isValid(); b = b.next()) {
            // Blank blocks are left out, so an appended empty message never shows up here; the
            // routing test counts blocks directly to see it.
            if (b.text().isEmpty()) continue;
            // A line's tag is read only from the format of its first fragment, so a line whose
            // first run carried no level format would come back with whatever `tag_of` makes of a
            // plain format.
            out.emplace_back(b.text(), LogConsole::tag_of(b.begin().fragment().charFormat()));
        }
        return out;
    }

    std::shared_ptr<LogQueue> queue = std::make_shared<LogQueue>();
    std::unique_ptr<QWidget> root;
    LogConsole* console = nullptr;
};

TEST_F(LogConsoleTest, TabsAndAreas) {
    ASSERT_EQ(console->tabs()->count(), 2);
    EXPECT_EQ(console->tabs()->tabText(0), "Live Events");
    EXPECT_EQ(console->tabs()->tabText(1), "Log System");
    for (ConsoleText* area : {console->live_events(), console->log_system()}) {
        EXPECT_TRUE(area->isReadOnly());
        EXPECT_EQ(area->verticalScrollBarPolicy(), Qt::ScrollBarAlwaysOff);
        EXPECT_EQ(area->lineWrapMode(), QPlainTextEdit::WidgetWidth);
        // Each area must ask for room for at least 18 lines in its own font, even with its
        // vertical scroll bar turned off.
        EXPECT_GE(area->sizeHint().height(), 18 * area->fontMetrics().lineSpacing());
    }
    EXPECT_EQ(root->findChild<QTabWidget*>("console_tabs"), console->tabs());
}

TEST_F(LogConsoleTest, AppendRoutesAndTagsClearEmptiesBoth) {
    // Level 20 goes to Live Events tagged INFO. The check below only looks at how the line ends,
    // so whether this prefix is kept is not asserted.
    console->append(20, QString(PREFIX) + "OPEN detected ticket=1 EURUSD BUY vol=1.0");
    console->append(30, std::string_view("x | WARNING | HUB not connected; event not sent"));
    // Level 50 is expected in Live Events with the tag ERROR, not CRITICAL, while the level 30
    // line above lands in Log System as WARNING.
    console->append(50, std::string_view("x | CRITICAL | position vanished"));
    // An empty message at level 40 still adds a block to Log System: `lines` skips it, but
    // `blockCount` sees it.
    console->append(40, QString());

    auto live = lines(console->live_events());
    ASSERT_EQ(live.size(), 2u);
    EXPECT_EQ(live[0].second, "INFO");
    EXPECT_TRUE(live[0].first.endsWith("vol=1.0"));
    EXPECT_EQ(live[1].second, "ERROR");
    auto sys = lines(console->log_system());
    ASSERT_EQ(sys.size(), 1u);
    EXPECT_EQ(sys[0].second, "WARNING");
    // The empty line still went somewhere: Log System holds two lines.
    EXPECT_EQ(console->log_system()->document()->blockCount(), 2);
    // Appending does not leave a trailing newline after the last line.
    EXPECT_FALSE(console->live_events()->toPlainText().endsWith('\n'));

    console->clear();
    EXPECT_TRUE(console->live_events()->toPlainText().isEmpty());
    EXPECT_TRUE(console->log_system()->toPlainText().isEmpty());
    // After `clear`, appending works as before and the area counts just the new line.
    console->append(20, std::string_view("BE detected ticket=1"));
    EXPECT_EQ(lines(console->live_events()).size(), 1u);
}

TEST_F(LogConsoleTest, AppendKeepsTheEndVisible) {
    root->resize(400, 200);
    root->show();
    // 200 lines in a 200-pixel-high window overflow the area, so the scroll bar gets a range; its
    // value at the maximum shows the view followed the end.
    for (int i = 0; i < 200; ++i) console->append(20, std::string_view("ORDER line"));
    QScrollBar* bar = console->live_events()->verticalScrollBar();
    EXPECT_GT(bar->maximum(), 0);
    EXPECT_EQ(bar->value(), bar->maximum());
}

TEST_F(LogConsoleTest, PumpDrainsLinesQueuedBeforeAndAfterItStarts) {
    queue->push({20, "early OPEN detected ticket=1 A BUY vol=1.0"});
    // A line queued before the pump starts is drained inside this call, since the queue is already
    // empty on the next line without running the event loop.
    pump_log_queue(root.get(), console, queue, 20);
    EXPECT_EQ(queue->size(), 0u);
    EXPECT_EQ(lines(console->live_events()).size(), 1u);

    // The thread holds its own copy of the shared pointer, so the queue stays alive for as long as
    // the producer runs.
    std::thread producer([q = queue] {
        for (int i = 0; i < 50; ++i) q->push({30, "late line " + std::to_string(i)});
    });
    producer.join();
    // `qWaitFor` runs the Qt event loop for up to 5000 ms, letting the pump move the 50 lines;
    // first and last then prove they kept their order.
    EXPECT_TRUE(QTest::qWaitFor([&] { return lines(console->log_system()).size() == 50; }, 5000));
    auto sys = lines(console->log_system());
    EXPECT_EQ(sys.front().first, "late line 0");
    EXPECT_EQ(sys.back().first, "late line 49");
    EXPECT_EQ(sys.back().second, "WARNING");
}

}  // namespace
}  // namespace kestrune
