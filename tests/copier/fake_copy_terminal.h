// An in-memory slave terminal for the copy logic's tests: symbols with volume limits,
// positions, a price at which orders fill, and orders that can be refused on demand. Records
// every order it was asked for, as text ("open EURUSD BUY 0.1", "close 5001", ...).
#pragma once

#include "copier/copy_terminal.h"
#include "core/errors.h"
#include "core/json.h"

#include <cmath>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace kestrune::testing {

// Every member is public, so tests set symbols, quotes, fill_price and refuse directly and read
// orders afterwards. Each order method records its text before checking refuse, so refused orders
// still appear in orders.
class FakeCopyTerminal : public copier::CopyTerminal {
  public:
    // A symbol missing from this map makes symbol_spec return nullopt, which is how the tests make
    // a symbol unknown.
    std::map<std::string, copier::SymbolSpec> symbols{{"EURUSD", {}}, {"XAUUSD", {0.1, 50.0, 0.1}}};
    std::map<std::int64_t, copier::CopyPosition> open_positions;
    double fill_price = 1.1;            // price_open of every new position
    std::optional<std::string> refuse;  // every order fails with this text while set
    std::vector<std::string> orders;
    // Tickets are handed out in the order of open calls: the first copy is 5001, the next 5002,
    // and so on. The tests' expected order strings depend on this.
    std::int64_t next_ticket = 5001;
    std::map<std::string, copier::Quote> quotes;

    std::optional<copier::SymbolSpec> symbol_spec(const std::string& s) override {
        auto it = symbols.find(s);
        if (it == symbols.end()) return std::nullopt;
        return it->second;
    }
    std::int64_t open(const std::string& symbol, const std::string& side, double volume, double sl,
                      double tp, std::int64_t magic) override {
        orders.push_back("open " + symbol + " " + side + " " + format_double(volume) +
                         " sl=" + format_double(sl) + " tp=" + format_double(tp));
        if (refuse) throw RuntimeError(*refuse);
        copier::CopyPosition p;
        p.ticket = next_ticket++;
        p.symbol = symbol;
        p.type = side;
        p.volume = volume;
        p.price_open = fill_price;
        p.sl = sl;
        p.tp = tp;
        p.magic = magic;
        p.comment = copier::SLAVE_COMMENT;
        open_positions[p.ticket] = p;
        return p.ticket;
    }
    std::optional<copier::CopyPosition> position(std::int64_t ticket) override {
        auto it = open_positions.find(ticket);
        if (it == open_positions.end()) return std::nullopt;
        return it->second;
    }
    std::vector<copier::CopyPosition> positions() override {
        std::vector<copier::CopyPosition> out;
        for (const auto& [t, p] : open_positions) out.push_back(p);
        return out;
    }
    // Closing an unknown ticket only records the order; erase on a missing key changes nothing.
    void close(std::int64_t ticket) override {
        orders.push_back("close " + std::to_string(ticket));
        if (refuse) throw RuntimeError(*refuse);
        open_positions.erase(ticket);
    }
    void partial_close(std::int64_t ticket, double volume) override {
        orders.push_back("partial " + std::to_string(ticket) + " " + format_double(volume));
        if (refuse) throw RuntimeError(*refuse);
        auto it = open_positions.find(ticket);
        // A partial close of an unknown ticket is recorded and then ignored, without an error.
        if (it == open_positions.end()) return;
        // As a terminal keeps volumes: in whole hundred-millionths of a lot.
        it->second.volume = std::round((it->second.volume - volume) * 1e8) / 1e8;
        // Taking off the whole volume or more removes the position, just as a full close does.
        if (it->second.volume <= 0.0) open_positions.erase(it);
    }
    void modify(std::int64_t ticket, double sl, double tp) override {
        orders.push_back("modify " + std::to_string(ticket) + " sl=" + format_double(sl) +
                         " tp=" + format_double(tp));
        if (refuse) throw RuntimeError(*refuse);
        auto it = open_positions.find(ticket);
        // Unlike close and partial_close, modifying a missing ticket throws.
        if (it == open_positions.end())
            throw RuntimeError("modify retcode=10013 comment=Invalid request");
        it->second.sl = sl;
        it->second.tp = tp;
    }
    // quotes starts empty, so quote returns nullopt until a test sets a price.
    std::optional<copier::Quote> quote(const std::string& s) override {
        auto it = quotes.find(s);
        if (it == quotes.end()) return std::nullopt;
        return it->second;
    }
};

}  // namespace kestrune::testing
