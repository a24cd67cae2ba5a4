// The one door to message boxes and the file dialog, so that the window shows them, the
// headless mode logs them, and tests script and record them. GUI thread only.
#pragma once

#include "core/logger.h"

#include <deque>
#include <optional>
#include <string>
#include <utility>
#include <vector>

class QWidget;

namespace kestrune {

// A filter of the file dialog: its name and its pattern ("Executable", "*.exe").
using FileFilter = std::pair<std::string, std::string>;

class DialogService {
public:
    virtual ~DialogService() = default;
    virtual void info(const std::string& title, const std::string& text) = 0;
    virtual void warning(const std::string& title, const std::string& text) = 0;
    virtual void error(const std::string& title, const std::string& text) = 0;
    // The chosen file's full path; nothing when the user cancels.
    virtual std::optional<std::string> open_file(const std::string& title,
                                                 const std::vector<FileFilter>& filters) = 0;
};

// Modal boxes and the native file dialog over `parent` (which may be null).
class WidgetDialogs : public DialogService {
public:
    explicit WidgetDialogs(QWidget* parent) : parent_(parent) {}
    void info(const std::string& title, const std::string& text) override;
    void warning(const std::string& title, const std::string& text) override;
    void error(const std::string& title, const std::string& text) override;
    std::optional<std::string> open_file(const std::string& title,
                                         const std::vector<FileFilter>& filters) override;

private:
    QWidget* parent_;
};

// For runs without a window: a box becomes one line "{title}: {text}" (INFO, WARNING or ERROR
// by its kind, line breaks as " | ") on the process-wide logger `logger_name`; the file dialog
// is always cancelled.
class LoggingDialogs : public DialogService {
public:
    explicit LoggingDialogs(std::string logger_name) : logger_name_(std::move(logger_name)) {}
    void info(const std::string& title, const std::string& text) override;
    void warning(const std::string& title, const std::string& text) override;
    void error(const std::string& title, const std::string& text) override;
    std::optional<std::string> open_file(const std::string& title,
                                         const std::vector<FileFilter>& filters) override;

private:
    std::string logger_name_;
};

// The test hook: records every box and answers the file dialog from a script.
class ScriptedDialogs : public DialogService {
public:
    struct Box {
        std::string kind;  // "info", "warning", "error"
        std::string title;
        std::string text;
        friend bool operator==(const Box&, const Box&) = default;
    };
    struct FileRequest {
        std::string title;
        std::vector<FileFilter> filters;
    };

    void info(const std::string& title, const std::string& text) override;
    void warning(const std::string& title, const std::string& text) override;
    void error(const std::string& title, const std::string& text) override;
    std::optional<std::string> open_file(const std::string& title,
                                         const std::vector<FileFilter>& filters) override;

    // The next open_file answers this (nothing: cancelled); unscripted calls are cancelled.
    void set_next_file(std::optional<std::string> answer) { answers.push_back(std::move(answer)); }

    std::vector<Box> boxes;
    std::vector<FileRequest> file_requests;
    std::deque<std::optional<std::string>> answers;
};

}  // namespace kestrune
