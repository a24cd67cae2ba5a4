/*
 * Builds the two console tabs and writes log lines into them. append picks the tab through
 * console_tab_for on the UTF-8 bytes, gives the line the colour and tag property for
 * console_tag_for(level), and keeps that area scrolled to its end. pump_log_queue drains the
 * shared queue into append, then re-arms itself on a one-shot timer owned by `root`, and stops
 * once the console or the root is gone.
 */
#include "apps/log_console.h"

#include <QScrollBar>
#include <QTextBlock>
#include <QTextCursor>
#include <QTimer>
#include <QVBoxLayout>

#include <string>

namespace kestrune {

namespace {

// The tag name travels with the text as a user property, so the tag of any stretch of text can
// be read back (and tested) without comparing colours.
constexpr int TAG_PROPERTY = QTextFormat::UserProperty + 1;

// Only WARNING and ERROR get a colour; any other tag keeps the default foreground but still
// carries its name, which is what tag_of reads back.
QTextCharFormat format_for_tag(const char* tag) {
    QTextCharFormat fmt;
    const std::string_view t = tag;
    if (t == "WARNING") fmt.setForeground(QColor("orange"));
    if (t == "ERROR") fmt.setForeground(QColor("red"));
    fmt.setProperty(TAG_PROPERTY, QString::fromLatin1(tag));
    return fmt;
}

}  // namespace

ConsoleText::ConsoleText(QWidget* parent) : QPlainTextEdit(parent) {
    setReadOnly(true);
    setLineWrapMode(QPlainTextEdit::WidgetWidth);
    setWordWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setUndoRedoEnabled(false);
    // Never so small that the latest events drop out of sight: at least six lines.
    const int margins = 2 * static_cast<int>(document()->documentMargin()) + 2 * frameWidth();
    setMinimumHeight(fontMetrics().lineSpacing() * 6 + margins);
}

QSize ConsoleText::sizeHint() const {
    const QSize base = QPlainTextEdit::sizeHint();
    const QMargins m = contentsMargins();
    // The preferred height is 18 lines plus the contents and document margins; the width stays
    // whatever the base class prefers.
    const int lines = 18 * fontMetrics().lineSpacing() + m.top() + m.bottom() +
                      2 * static_cast<int>(document()->documentMargin());
    return {base.width(), lines};
}

LogConsole::LogConsole(QWidget* master, std::shared_ptr<LogQueue> log_queue)
    : QWidget(master), log_queue_(std::move(log_queue)) {
    setObjectName("console");
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    tabs_ = new QTabWidget(this);
    tabs_->setObjectName("console_tabs");
    live_ = new ConsoleText(tabs_);
    live_->setObjectName("live_events");
    system_ = new ConsoleText(tabs_);
    system_->setObjectName("log_system");
    tabs_->addTab(live_, LIVE_EVENTS_TAB);
    tabs_->addTab(system_, LOG_SYSTEM_TAB);
    layout->addWidget(tabs_);
}

void LogConsole::append(int level, const QString& msg) {
    const QByteArray utf8 = msg.toUtf8();
    ConsoleText* area = console_tab_for(std::string_view(utf8.constData(), utf8.size())) ==
                                ConsoleTab::live_events
                            ? live_
                            : system_;
    QTextCursor cursor(area->document());
    cursor.movePosition(QTextCursor::End);
    // The break goes before the line, not after it, so that the last line shown is the last
    // line logged rather than an empty one.
    const QTextCharFormat fmt = format_for_tag(console_tag_for(level));
    // "has_lines" is a dynamic property set after the first line and reset by clear(), so the
    // first line after a clear gets no leading break.
    if (area->property("has_lines").toBool()) cursor.insertText(QStringLiteral("\n"), fmt);
    cursor.insertText(msg, fmt);
    area->setProperty("has_lines", true);
    // Both the scroll bar and the text cursor go to the end, so the newest line stays in view even
    // though the scroll bars are hidden.
    area->verticalScrollBar()->setValue(area->verticalScrollBar()->maximum());
    area->moveCursor(QTextCursor::End);
    area->ensureCursorVisible();
}

void LogConsole::append(int level, std::string_view msg) {
    append(level, QString::fromUtf8(msg.data(), static_cast<qsizetype>(msg.size())));
}

void LogConsole::clear() {
    for (ConsoleText* area : {live_, system_}) {
        area->clear();
        area->setProperty("has_lines", false);
    }
}

QString LogConsole::tag_of(const QTextCharFormat& fmt) {
    return fmt.property(TAG_PROPERTY).toString();
}

void pump_log_queue(QObject* root, LogConsole* console, std::shared_ptr<LogQueue> q,
                    int every_ms) {
    // Returning here arms no timer, which is what ends the repeating pump.
    if (root == nullptr || console == nullptr) return;
    // A null queue drains nothing, but the timer still re-arms.
    if (q) {
        while (auto item = q->try_pop()) console->append(item->level, std::string_view(item->msg));
    }
    // The QPointer turns null when the console is destroyed, so a timer that fires afterwards does
    // nothing; the timer belongs to `root`, so it never fires once `root` is gone.
    QPointer<LogConsole> guard(console);
    QTimer::singleShot(every_ms, root, [root, guard, q = std::move(q), every_ms]() mutable {
        if (guard) pump_log_queue(root, guard.data(), std::move(q), every_ms);
    });
}

}  // namespace kestrune
