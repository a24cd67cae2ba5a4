// The master's settings file: arbitrary bytes as data/master_settings.json, loaded into the
// window's fields the way the application does at start-up, then saved and loaded again.
//
// Checked: loading never throws and never touches the fields it does not own; a key from the
// credential store is used only when the file gives none; after one save, saving what was
// loaded back gives the same document (a saved file is read as it was written).
#include "app/credential_store.h"
#include "app/master_settings.h"
#include "core/json.h"
#include "fuzz_files.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

using namespace kestrune;
using namespace kestrune::fuzz;

namespace {

[[noreturn]] void invariant_failed(const char* what) {
    std::fprintf(stderr, "invariant broken: %s\n", what);
    std::abort();
}

MasterFields load(const std::filesystem::path& path, CredentialStore& store) {
    MasterFields f = default_fields([](const char*) { return std::string(); });
    f.mt5_terminal = "t.json";
    f.expected_login = "501";
    f.hub_account_key = "account-key";
    load_master_settings(path, f, &store);
    if (f.mt5_terminal != "t.json" || f.expected_login != "501" || f.hub_account_key != "account-key" ||
        f.hub_mode != MODE_LOCAL)
        invariant_failed("loading the settings changed a field that the file does not hold");
    return f;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::filesystem::path path = scratch_dir() / "data" / "master_settings.json";
    std::filesystem::create_directories(path.parent_path());
    write_file(path, std::string_view(reinterpret_cast<const char*>(data), size));

    MemoryCredentialStore store;
    store.value = "from-store";
    const MasterFields first = load(path, store);
    if (first.backend_api_key.empty()) invariant_failed("the stored key was not used");

    // Save, load, save again: the two saved documents must agree.
    save_master_settings(path, first, &store);
    const MasterFields second = load(path, store);
    const std::optional<Json> doc1 = settings_document(second);
    save_master_settings(path, second, &store);
    const MasterFields third = load(path, store);
    const std::optional<Json> doc2 = settings_document(third);
    if (doc1.has_value() != doc2.has_value() || (doc1 && json_dump(*doc1) != json_dump(*doc2)))
        invariant_failed("a saved settings file does not load back as it was saved");
    return 0;
}
