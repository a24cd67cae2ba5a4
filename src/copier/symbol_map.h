// Which slave symbol copies a master symbol: the mapping file first (an object of master
// symbol -> slave symbol), else prefix + symbol + suffix. Pure after loading; thread-safe for
// reading.
#pragma once

#include "core/json.h"

#include <filesystem>
#include <map>
#include <string>

namespace kestrune::copier {

class SymbolMap {
  public:
    SymbolMap() = default;
    SymbolMap(std::map<std::string, std::string> explicit_map, std::string prefix,
              std::string suffix);

    // The slave symbol for `master_symbol`.
    std::string map(const std::string& master_symbol) const;

    const std::map<std::string, std::string>& explicit_map() const { return map_; }
    const std::string& prefix() const { return prefix_; }
    const std::string& suffix() const { return suffix_; }

    // Reads a mapping object. Every member must map a symbol name to a symbol name (non-empty
    // text of printable characters, at most 64 bytes). Throws ValueError naming the first bad
    // member.
    static std::map<std::string, std::string> parse(const Json& doc);
    // Reads the mapping file; a missing file is an empty mapping. Throws ValueError naming the
    // file for one that cannot be read or holds no mapping.
    static std::map<std::string, std::string> load_file(const std::filesystem::path& path);
    // Writes the mapping file (indented, temporary file + rename). Throws OSError.
    static void save_file(const std::filesystem::path& path,
                          const std::map<std::string, std::string>& mapping);

  private:
    std::map<std::string, std::string> map_;
    std::string prefix_;
    std::string suffix_;
};

// Whether `name` can be a symbol: non-empty, at most 64 bytes, no control characters.
bool plausible_symbol(const std::string& name);

// Reads the "symbol" member of a payload or position record into `out`. Returns what is wrong
// with it ("missing symbol", "symbol is not text", "symbol \"...\" is not a symbol name"), or
// an empty text when `out` holds it.
std::string read_symbol(const Json& record, std::string& out);

}  // namespace kestrune::copier
