/*
 * Implements the three DialogService kinds, which share no state. WidgetDialogs hands each call to
 * a modal QMessageBox or to the native file dialog over its parent. LoggingDialogs turns each box
 * into one escaped line on the logger it names and cancels every file request. ScriptedDialogs
 * keeps every box and file request in its public vectors and answers open_file from a queue of
 * scripted answers. A caller holds one of them and sends every box through it.
 */
#include "app/dialogs.h"

#include "core/log_safe.h"

#include <QFileDialog>
#include <QMessageBox>
#include <QStringList>

namespace kestrune {

namespace {
QString q(const std::string& s) { return QString::fromStdString(s); }

// The box's lines joined by " | "; what else the text holds (a terminal's or a hub's words) is
// escaped, so that it cannot start a log line of its own.
std::string one_line(const std::string& title, const std::string& text) {
    // Line feeds become " | " and carriage returns are dropped, so "a\r\nb" gives "a | b". Only
    // the text passes through log_safe; the title is put in front as it stands.
    std::string out;
    for (char c : text) {
        if (c == '\n') {
            out += " | ";
        } else if (c != '\r') {
            out += c;
        }
    }
    return title + ": " + log_safe(out);
}
}  // namespace

void WidgetDialogs::info(const std::string& title, const std::string& text) {
    QMessageBox::information(parent_, q(title), q(text));
}
void WidgetDialogs::warning(const std::string& title, const std::string& text) {
    QMessageBox::warning(parent_, q(title), q(text));
}
void WidgetDialogs::error(const std::string& title, const std::string& text) {
    QMessageBox::critical(parent_, q(title), q(text));
}
std::optional<std::string> WidgetDialogs::open_file(const std::string& title,
                                                    const std::vector<FileFilter>& filters) {
    QStringList parts;
    // Each filter becomes "name (pattern)", as in "Executable (*.exe)". The filters are then
    // joined with ";;", which QFileDialog reads as the separator between filters.
    for (const auto& [name, pattern] : filters) parts << q(name + " (" + pattern + ")");
    const QString path = QFileDialog::getOpenFileName(parent_, q(title), QString(), parts.join(";;"));
    // getOpenFileName returns an empty string when the user cancels, and that maps to nothing.
    if (path.isEmpty()) return std::nullopt;
    return path.toStdString();
}

void LoggingDialogs::info(const std::string& title, const std::string& text) {
    log_info(get_logger(logger_name_), one_line(title, text));
}
void LoggingDialogs::warning(const std::string& title, const std::string& text) {
    log_warning(get_logger(logger_name_), one_line(title, text));
}
void LoggingDialogs::error(const std::string& title, const std::string& text) {
    log_error(get_logger(logger_name_), one_line(title, text));
}
std::optional<std::string> LoggingDialogs::open_file(const std::string&,
                                                     const std::vector<FileFilter>&) {
    return std::nullopt;
}

void ScriptedDialogs::info(const std::string& title, const std::string& text) {
    boxes.push_back({"info", title, text});
}
void ScriptedDialogs::warning(const std::string& title, const std::string& text) {
    boxes.push_back({"warning", title, text});
}
void ScriptedDialogs::error(const std::string& title, const std::string& text) {
    boxes.push_back({"error", title, text});
}
std::optional<std::string> ScriptedDialogs::open_file(const std::string& title,
                                                      const std::vector<FileFilter>& filters) {
    // The request is recorded before the answer is chosen, so a cancelled or unscripted call still
    // shows up in file_requests.
    file_requests.push_back({title, filters});
    // Answers come out in the order set_next_file queued them. An empty queue, or a queued
    // nothing, both read as cancelled.
    if (answers.empty()) return std::nullopt;
    auto answer = std::move(answers.front());
    answers.pop_front();
    return answer;
}

}  // namespace kestrune
