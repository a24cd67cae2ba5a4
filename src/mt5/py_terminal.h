// The real terminal behind TerminalApi: its client package for outside programs, a Python
// package, run in an embedded CPython.
//
// Threads: the interpreter lives on one thread of its own for the life of the process (Python
// allows one per process); that thread owns the GIL and runs every call into Python. The
// operations below may be called from any thread: each hands its call to the interpreter
// thread and waits for the answer at most its time-out (the initialize time-out for
// initialize, the call time-out for the others), so a package that hangs never holds the
// caller for longer. A call that outlives its time-out is abandoned: the caller gets a
// failure, the interpreter thread is asked to break the call off (a TimeoutError raised in the
// package at its next Python step), and while it has not come back every further call fails at
// once instead of queueing behind it.
//
// Failures: every way in which the package misbehaves ends in the operation's failure answer
// (false, no record, no result) with the reason in last_error, as a pair whose code is a word:
//   ("package_error", "{function} raised {Type}: {message}")
//   ("bad_answer",    "{function} gave {what}, expected {what}")
//   ("timeout",       "{function} gave no answer within {seconds} s")
//   ("busy",          "an earlier {function} that gave no answer has not come back yet")
// Otherwise last_error is the package's own pair. A last_error that itself fails throws
// RuntimeError. The package's records keep its field order; its constants are translated to
// the system's (request fields "action", "type", "type_time", "type_filling"; result
// "retcode"; position "type").
#pragma once

#include "mt5/terminal_api.h"

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace kestrune {

// The package that the real terminal ships for outside programs.
inline constexpr const char* TERMINAL_PACKAGE = "MetaTrader5";

struct PyTerminalOptions {
    // The module imported as the terminal's package.
    std::string module = TERMINAL_PACKAGE;
    // Folders put in front of the interpreter's module search path before the import.
    std::vector<std::filesystem::path> search_paths;
    // Attaching may start the terminal program, which takes a while.
    std::chrono::milliseconds initialize_timeout{std::chrono::seconds(60)};
    std::chrono::milliseconds call_timeout{std::chrono::seconds(10)};
};

namespace detail {
struct PyPackage;  // the package's objects; touched only on the interpreter thread
}

class PyTerminal : public TerminalApi {
  public:
    explicit PyTerminal(PyTerminalOptions options = {});
    // Releases the package's objects on the interpreter thread (left to the process's end when
    // that thread is still held by an abandoned call).
    ~PyTerminal() override;
    PyTerminal(const PyTerminal&) = delete;
    PyTerminal& operator=(const PyTerminal&) = delete;

    // Starts the interpreter (once per process) and imports the package, checking that it has
    // every function and constant needed. Throws TerminalUnavailableError naming the reason
    // ("ModuleNotFoundError: No module named 'MetaTrader5'"). Idempotent once it succeeded;
    // the operations below call it themselves.
    void load();

    bool initialize(const std::optional<std::string>& path) override;
    void shutdown() override;
    LastError last_error() override;

    std::optional<Json> account_info() override;
    std::optional<Json> terminal_info() override;
    std::optional<std::vector<Json>> positions_get() override;
    std::optional<std::vector<Json>> positions_get(std::int64_t ticket) override;
    std::optional<Json> symbol_info(const std::string& symbol) override;
    bool symbol_select(const std::string& symbol, bool enable) override;
    std::optional<Json> symbol_info_tick(const std::string& symbol) override;
    std::optional<std::vector<Json>> symbols_get() override;
    std::optional<OrderResult> order_send(const Json& request) override;

  private:
    void _set_error(std::optional<LastError> error);

    PyTerminalOptions options_;
    std::shared_ptr<detail::PyPackage> package_;
    std::atomic<bool> loaded_{false};
    std::atomic<bool> load_tried_{false};
    std::mutex mutex_;
    std::optional<LastError> own_error_;  // the last call failed on this side
};

}  // namespace kestrune
