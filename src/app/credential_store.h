// The per-user credential store that holds the backend API key, as a seam: the operating
// system's store (QtKeychain: Windows Credential Manager, macOS Keychain, Secret Service on
// Linux) in the application, an in-memory one in tests.
#pragma once

#include <memory>
#include <optional>
#include <string>

namespace kestrune {

class CredentialStore {
public:
    virtual ~CredentialStore() = default;
    // The stored key; nothing when there is no entry or no store is available. Never throws.
    virtual std::optional<std::string> read() = 0;
    // Replaces the entry (an empty key leaves an empty entry). True once the store has
    // confirmed the write; false when it failed or did not answer in time. Never throws.
    virtual bool write(const std::string& key) = 0;
};

// The entry "backend_api_key" of the service "Kestrune Master" in the system's store. Blocks
// the calling thread (which must have a Qt event loop available, normally the GUI thread)
// for at most `timeout_ms` per call; an unavailable store answers like an empty one.
// With KESTRUNE_CREDENTIAL_STORE=off in the environment the system's store is never touched:
// reads find nothing and writes fail (so a key that waits in the settings file stays there).
// Tests set it for every application they start, which keeps them out of the user's store
// and keeps the store's own service threads out of sanitizer runs.
std::unique_ptr<CredentialStore> make_system_credential_store(int timeout_ms = 3000);

// A store held in memory (tests, and runs that must not touch the user's store).
class MemoryCredentialStore : public CredentialStore {
public:
    std::optional<std::string> read() override { return value; }
    bool write(const std::string& key) override {
        if (refuse_writes) return false;
        value = key;
        return true;
    }
    std::optional<std::string> value;
    // Makes every write fail, as a store that is not available does.
    bool refuse_writes = false;
};

}  // namespace kestrune
