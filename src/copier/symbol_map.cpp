/*
 * Decides which slave symbol copies a master symbol, and reads and writes the mapping behind that
 * choice. plausible_symbol is the single name rule: read_symbol applies it to incoming records,
 * and parse applies it to every key and value of a mapping. load_file hands the file's text to
 * parse, the resulting map goes to the SymbolMap constructor, and map consults that map before
 * building prefix + symbol + suffix.
 */
#include "copier/symbol_map.h"

#include "copier/copy_book.h"
#include "core/errors.h"
#include "core/files.h"
#include "core/log_safe.h"
#include "core/text.h"

#include <fstream>
#include <sstream>

namespace kestrune::copier {

bool plausible_symbol(const std::string& name) {
    if (name.empty() || name.size() > 64) return false;
    // Bytes below 0x20 and the byte 0x7f are rejected here; bytes from 0x80 up pass this loop and
    // are left to the log_safe comparison below.
    for (unsigned char c : name)
        if (c < 0x20 || c == 0x7f) return false;
    // Line and paragraph separators would break a log line as surely as a line feed.
    return log_safe(name) == name;
}

std::string read_symbol(const Json& record, std::string& out) {
    const Json& symbol = json_member(record, "symbol");
    if (symbol.is_null()) return "missing symbol";
    if (!symbol.is_string()) return "symbol is not text";
    const std::string& name = symbol.get_ref<const std::string&>();
    // The bad name is cut to 64 bytes and passed through log_safe before it goes into the message.
    if (!plausible_symbol(name))
        return "symbol \"" + log_safe(name.substr(0, 64)) + "\" is not a symbol name";
    // On any error `out` keeps whatever it held before the call.
    out = name;
    return {};
}

SymbolMap::SymbolMap(std::map<std::string, std::string> explicit_map, std::string prefix,
                     std::string suffix)
    : map_(std::move(explicit_map)), prefix_(std::move(prefix)), suffix_(std::move(suffix)) {}

// An explicit entry wins over prefix and suffix: with suffix ".m", "EURUSD" gives "EURUSD.m"
// unless the mapping names another slave symbol for it.
std::string SymbolMap::map(const std::string& master_symbol) const {
    auto it = map_.find(master_symbol);
    if (it != map_.end()) return it->second;
    return prefix_ + master_symbol + suffix_;
}

std::map<std::string, std::string> SymbolMap::parse(const Json& doc) {
    if (!doc.is_object()) throw ValueError("mapping is not a JSON object");
    std::map<std::string, std::string> out;
    for (const auto& [key, value] : doc.items()) {
        if (!plausible_symbol(key))
            throw ValueError("mapping: \"" + log_safe(key.substr(0, 64)) +
                             "\" is not a symbol name");
        if (!value.is_string() || !plausible_symbol(value.get<std::string>()))
            throw ValueError("mapping: the value of \"" + key + "\" is not a symbol name");
        out[key] = value.get<std::string>();
    }
    return out;
}

std::map<std::string, std::string> SymbolMap::load_file(const std::filesystem::path& path) {
    std::error_code ec;
    // A missing file, or one whose existence cannot be checked, gives the empty mapping, so every
    // symbol falls back to prefix + symbol + suffix.
    if (!std::filesystem::exists(path, ec)) return {};
    std::ifstream in(path, std::ios::binary);
    if (!in) throw ValueError("mapping file " + path.string() + ": cannot be read");
    std::ostringstream text;
    text << in.rdbuf();
    // JSON syntax errors and mapping errors alike come out as one ValueError that names the file.
    try {
        return parse(json_parse(text.str()));
    } catch (const std::exception& e) {
        throw ValueError("mapping file " + path.string() + ": " + e.what());
    }
}

void SymbolMap::save_file(const std::filesystem::path& path,
                          const std::map<std::string, std::string>& mapping) {
    Json doc = Json::object();
    for (const auto& [k, v] : mapping) doc[k] = v;
    write_file_replacing(path, json_dump(doc, JsonLayout::indented) + "\n");
}

}  // namespace kestrune::copier
