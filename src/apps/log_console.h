// The log console: two read-only text areas on the tabs "Live Events" and "Log System", fed
// from the logger's console queue by pump_log_queue on the GUI thread. Which tab and which
// colour tag a line gets is decided by console_tab_for and console_tag_for (core).
//
// GUI thread only. Producers on other threads only push onto the LogQueue; the pump is the one
// consumer and the only code that touches the widgets.
#pragma once

#include "core/console_routing.h"
#include "core/logger.h"

#include <QPlainTextEdit>
#include <QPointer>
#include <QString>
#include <QTabWidget>
#include <QWidget>

#include <memory>
#include <string_view>

namespace kestrune {

// A text area of the console: word-wrapping, read-only, no scroll bars, 18 lines high by
// default; it may be shrunk below that by its layout.
class ConsoleText : public QPlainTextEdit {
    Q_OBJECT
public:
    explicit ConsoleText(QWidget* parent = nullptr);
    QSize sizeHint() const override;
};

class LogConsole : public QWidget {
    Q_OBJECT
public:
    // `master` is the parent widget; the caller places the console in its layout. The queue is
    // kept for the pump's use and may be null.
    LogConsole(QWidget* master, std::shared_ptr<LogQueue> log_queue);

    // Shows one line at the end of its text area with the level's tag, and scrolls that area to
    // its end. A null or empty `msg` counts as empty text.
    void append(int level, const QString& msg);
    void append(int level, std::string_view msg);
    // Empties both text areas.
    void clear();

    QTabWidget* tabs() const { return tabs_; }
    ConsoleText* live_events() const { return live_; }
    ConsoleText* log_system() const { return system_; }
    const std::shared_ptr<LogQueue>& log_queue() const { return log_queue_; }

    // The tag name that append() gave to the character format `fmt` ("INFO", "WARNING",
    // "ERROR"), or an empty text for text not written by append().
    static QString tag_of(const QTextCharFormat& fmt);

private:
    std::shared_ptr<LogQueue> log_queue_;
    QTabWidget* tabs_ = nullptr;
    ConsoleText* live_ = nullptr;
    ConsoleText* system_ = nullptr;
};

// Moves every waiting line from `q` into `console`, then runs again after `every_ms`
// milliseconds on a one-shot timer of `root` (GUI thread). It ends when `root` or `console` is
// destroyed. Never waits on the queue.
void pump_log_queue(QObject* root, LogConsole* console, std::shared_ptr<LogQueue> q,
                    int every_ms = 150);

}  // namespace kestrune
