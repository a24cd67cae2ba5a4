// The slave's two files: arbitrary bytes as the copy book and as mapping.json, read the way
// the slave reads them at start.
//
// Checked: a file that is refused is refused with ValueError (the slave then stops rather than
// copying with an empty book); a book that loads saves and loads back to the same entries; a
// mapping that loads saves and loads back to the same mapping.
#include "copier/copy_book.h"
#include "copier/symbol_map.h"
#include "core/errors.h"
#include "fuzz_files.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

using namespace kestrune;
using namespace kestrune::copier;
using namespace kestrune::fuzz;

namespace {

[[noreturn]] void invariant_failed(const char* what) {
    std::fprintf(stderr, "invariant broken: %s\n", what);
    std::abort();
}

void book(std::string_view bytes) {
    const std::filesystem::path path = scratch_dir() / CopyBook::FILE_NAME;
    write_file(path, bytes);
    try {
        const CopyBook first = CopyBook::load(path);
        first.save();
        const CopyBook again = CopyBook::load(path);
        if (again.entries() != first.entries()) invariant_failed("a saved copy book loads back otherwise");
    } catch (const ValueError&) {
    }
}

void mapping(std::string_view bytes) {
    const std::filesystem::path path = scratch_dir() / "mapping.json";
    write_file(path, bytes);
    try {
        const auto first = SymbolMap::load_file(path);
        SymbolMap::save_file(path, first);
        if (SymbolMap::load_file(path) != first) invariant_failed("a saved mapping loads back otherwise");
    } catch (const ValueError&) {
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    book(bytes);
    mapping(bytes);
    return 0;
}
