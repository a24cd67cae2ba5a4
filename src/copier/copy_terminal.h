// CopyTerminal: the few things the copy logic asks of the slave's terminal. The seam between
// the decisions (Copier) and the orders: AdapterCopyTerminal places them through the
// terminal adapter, DryRunTerminal only pretends, tests bring their own.
#pragma once

#include "copier/volume_rules.h"
#include "core/logger.h"

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace kestrune::copier {

// The comment that the adapter writes on every copy it opens.
inline constexpr const char* SLAVE_COMMENT = "KESTRUNE_SLAVE";

struct CopyPosition {
    std::int64_t ticket = 0;
    std::string symbol;
    std::string type;  // "BUY" or "SELL"
    double volume = 0.0;
    double price_open = 0.0;
    double sl = 0.0;
    double tp = 0.0;
    std::int64_t magic = 0;
    std::string comment;
};

// The current prices of a symbol and the size of one point.
struct Quote {
    double bid = 0.0;
    double ask = 0.0;
    double point = 0.0;
};

// Every operation blocks until the terminal answered. Failures (a refused order, no quote, no
// connection) throw an Error whose text is the terminal's words as the adapter gives them.
class CopyTerminal {
  public:
    virtual ~CopyTerminal() = default;
    // The volume limits of a symbol; nothing when the terminal does not know it.
    virtual std::optional<SymbolSpec> symbol_spec(const std::string& symbol) = 0;
    // Opens a market position; returns its ticket.
    virtual std::int64_t open(const std::string& symbol, const std::string& side, double volume,
                              double sl, double tp, std::int64_t magic) = 0;
    // The open position with `ticket`; nothing when it is not open.
    virtual std::optional<CopyPosition> position(std::int64_t ticket) = 0;
    // Every open position.
    virtual std::vector<CopyPosition> positions() = 0;
    virtual void close(std::int64_t ticket) = 0;
    virtual void partial_close(std::int64_t ticket, double volume) = 0;
    virtual void modify(std::int64_t ticket, double sl, double tp) = 0;
    // The symbol's prices now; nothing when the terminal gives none.
    virtual std::optional<Quote> quote(const std::string& /*symbol*/) { return std::nullopt; }
};

// The real thing: the process-wide terminal through mt5_adapter. The adapter's own lines
// (attempts, refusals) go to `log`.
class AdapterCopyTerminal : public CopyTerminal {
  public:
    explicit AdapterCopyTerminal(Logger log = nullptr) : log_(std::move(log)) {}
    std::optional<SymbolSpec> symbol_spec(const std::string& symbol) override;
    std::int64_t open(const std::string& symbol, const std::string& side, double volume, double sl,
                      double tp, std::int64_t magic) override;
    std::optional<CopyPosition> position(std::int64_t ticket) override;
    std::vector<CopyPosition> positions() override;
    void close(std::int64_t ticket) override;
    void partial_close(std::int64_t ticket, double volume) override;
    void modify(std::int64_t ticket, double sl, double tp) override;
    std::optional<Quote> quote(const std::string& symbol) override;

  private:
    Logger log_;
};

// Symbols come from `real` (may be null: every symbol known, default limits); orders change
// only positions held here, with tickets counting down from -1 so that they can never be
// mistaken for the terminal's. Nothing reaches the real terminal's orders.
class DryRunTerminal : public CopyTerminal {
  public:
    explicit DryRunTerminal(CopyTerminal* real) : real_(real) {}
    std::optional<SymbolSpec> symbol_spec(const std::string& symbol) override;
    std::int64_t open(const std::string& symbol, const std::string& side, double volume, double sl,
                      double tp, std::int64_t magic) override;
    std::optional<CopyPosition> position(std::int64_t ticket) override;
    std::vector<CopyPosition> positions() override;
    void close(std::int64_t ticket) override;
    void partial_close(std::int64_t ticket, double volume) override;
    void modify(std::int64_t ticket, double sl, double tp) override;
    std::optional<Quote> quote(const std::string& symbol) override;

  private:
    CopyTerminal* real_;
    std::map<std::int64_t, CopyPosition> positions_;
    std::int64_t next_ticket_ = -1;
};

}  // namespace kestrune::copier
