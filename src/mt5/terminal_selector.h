// The process's default terminal: the simulated terminal or the real one, chosen by the path
// that `initialize` gets.
//
// - no path, an empty one, or one ending in ".json" (any letter case): the simulated terminal
//   (SimTerminal, see there for what it attaches to);
// - any other path names the terminal's program: the real terminal through its Python package
//   (PyTerminal). When this build has no Python support, or the interpreter or the package
//   cannot be loaded, initialize throws TerminalUnavailableError with the reason, which the
//   adapter turns into its "package not available" answer.
//
// Every other operation goes to the terminal that the last initialize chose (the simulated
// one before any). Thread-safe.
#pragma once

#include "mt5/terminal_api.h"

#include <functional>
#include <memory>
#include <mutex>

namespace kestrune {

class TerminalSelector : public TerminalApi {
  public:
    // Makes the real terminal's backend on first need; it throws TerminalUnavailableError
    // when the backend cannot load. The default builds a PyTerminal with default options.
    using RealFactory = std::function<std::shared_ptr<TerminalApi>()>;

    explicit TerminalSelector(RealFactory real = {});

    // Whether `path` names the real terminal's program rather than a simulated terminal.
    static bool names_real_terminal(const std::optional<std::string>& path);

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
    std::shared_ptr<TerminalApi> _current();

    RealFactory factory_;
    std::mutex mutex_;
    std::shared_ptr<TerminalApi> sim_;
    std::shared_ptr<TerminalApi> real_;  // made on first need
    std::shared_ptr<TerminalApi> current_;
};

}  // namespace kestrune
