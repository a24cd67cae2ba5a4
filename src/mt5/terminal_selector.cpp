/*
 * Routes every terminal operation either to one shared simulated terminal or to a real terminal
 * that a factory builds the first time it is needed. Each initialize call picks between them by
 * the path it gets. The constructor falls back to a factory that loads the Python-backed terminal.
 * In a build without Python support, that factory throws TerminalUnavailableError instead.
 * initialize records its choice as current under the mutex and then forwards the path. Every other
 * method takes a snapshot of current under the same mutex and calls through that snapshot outside
 * the lock.
 */
#include "mt5/terminal_selector.h"

#include "mt5/sim_terminal.h"
#ifdef KESTRUNE_WITH_PYTHON
#include "mt5/py_terminal.h"
#endif

#include <algorithm>
#include <cctype>

namespace kestrune {

namespace {

// Used only when the constructor gets an empty factory. load() runs before the pointer is
// returned, so a load that throws reaches initialize's caller before anything is stored in real_.
std::shared_ptr<TerminalApi> default_real() {
#ifdef KESTRUNE_WITH_PYTHON
    auto terminal = std::make_shared<PyTerminal>();
    terminal->load();
    return terminal;
#else
    throw TerminalUnavailableError("this build cannot run the terminal's Python package");
#endif
}

}  // namespace

// current_ starts as sim_, so any call made before the first initialize goes to the simulated
// terminal.
TerminalSelector::TerminalSelector(RealFactory real)
    : factory_(real ? std::move(real) : RealFactory(default_real)),
      sim_(std::make_shared<SimTerminal>()),
      current_(sim_) {}

// Example: "term.exe" counts as real, and "demo.JSON" does not, because only the last five
// characters are lower-cased and compared. Any non-empty path shorter than five characters counts
// as real.
bool TerminalSelector::names_real_terminal(const std::optional<std::string>& path) {
    if (!path || path->empty()) return false;
    if (path->size() < 5) return true;
    std::string tail = path->substr(path->size() - 5);
    std::transform(tail.begin(), tail.end(), tail.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return tail != ".json";
}

// Returns a copy of the shared pointer, so the terminal stays alive for the whole forwarded call
// even if initialize swaps current_ meanwhile.
std::shared_ptr<TerminalApi> TerminalSelector::_current() {
    std::lock_guard lock(mutex_);
    return current_;
}

bool TerminalSelector::initialize(const std::optional<std::string>& path) {
    std::shared_ptr<TerminalApi> chosen;
    if (names_real_terminal(path)) {
        std::shared_ptr<TerminalApi> real;
        {
            std::lock_guard lock(mutex_);
            real = real_;
        }
        // Loading may take a while (the interpreter, the package): not under the lock.
        if (!real) real = factory_();
        std::lock_guard lock(mutex_);
        // Two threads may each build a real terminal while unlocked. The first one stored wins and
        // the other is dropped, so every caller shares one real_.
        if (!real_) real_ = real;
        current_ = chosen = real_;
    } else {
        std::lock_guard lock(mutex_);
        current_ = chosen = sim_;
    }
    // Runs after the lock is released, on the chosen snapshot, so a slow initialize does not block
    // the other forwarding methods.
    return chosen->initialize(path);
}

void TerminalSelector::shutdown() { _current()->shutdown(); }
LastError TerminalSelector::last_error() { return _current()->last_error(); }
std::optional<Json> TerminalSelector::account_info() { return _current()->account_info(); }
std::optional<Json> TerminalSelector::terminal_info() { return _current()->terminal_info(); }
std::optional<std::vector<Json>> TerminalSelector::positions_get() {
    return _current()->positions_get();
}
std::optional<std::vector<Json>> TerminalSelector::positions_get(std::int64_t ticket) {
    return _current()->positions_get(ticket);
}
std::optional<Json> TerminalSelector::symbol_info(const std::string& symbol) {
    return _current()->symbol_info(symbol);
}
bool TerminalSelector::symbol_select(const std::string& symbol, bool enable) {
    return _current()->symbol_select(symbol, enable);
}
std::optional<Json> TerminalSelector::symbol_info_tick(const std::string& symbol) {
    return _current()->symbol_info_tick(symbol);
}
std::optional<std::vector<Json>> TerminalSelector::symbols_get() {
    return _current()->symbols_get();
}
std::optional<OrderResult> TerminalSelector::order_send(const Json& request) {
    return _current()->order_send(request);
}

}  // namespace kestrune
