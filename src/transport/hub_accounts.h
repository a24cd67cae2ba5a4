// Who may use a hub: the accounts file of an authenticating hub, and the key checks.
//
// The file is one JSON object:
//   {"accounts": [{"name": "desk-1", "key_sha256": "<64 hex digits>",
//                  "roles": ["MASTER", "SLAVE"], "master_ids": ["501@Demo-1"]}, ...]}
// Only the SHA-256 of each key is stored. For a MASTER, "master_ids" lists the master ids the
// account may register as (empty or missing: the id the hub derives from the trading account of
// its "HELLO", never an explicit id); for a SLAVE, the master ids it may follow (["*"]: any;
// empty: none). "*" in a master's list allows any id.
//
// Pure and thread-safe once built: an Accounts value never changes (a reload builds a new one).
#pragma once

#include "core/json.h"

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kestrune {

struct Account {
    std::string name;
    std::string key_sha256;               // 64 lower-case hex digits
    std::vector<std::string> roles;       // upper case
    std::vector<std::string> master_ids;  // as written; "*" is a wildcard

    bool has_role(std::string_view role) const;
    // For a SLAVE: may follow `master_id`. For a MASTER: `master_id` is listed (or "*").
    bool lists_master_id(std::string_view master_id) const;
};

class Accounts {
  public:
    // Reads the accounts file's text. Throws ValueError naming the account (by position, and
    // by name when it has one) and the member at fault: not JSON, a missing or empty name, a
    // name used twice, a hash that is not 64 hex digits, a hash used twice, an unknown role, no
    // role, a master id that is not text.
    static Accounts parse(std::string_view text);
    // Reads and parses the file. Throws ValueError (with the path) for what parse refuses and
    // for a file that cannot be read.
    static Accounts load_file(const std::string& path);

    // The account whose key this is, compared with its hash in constant time; nothing for an
    // unknown (or empty) key. Every account is compared, so the time does not tell which
    // account came close.
    const Account* find_by_key(std::string_view key) const;
    const Account* find_by_name(std::string_view name) const;

    const std::vector<Account>& all() const { return accounts_; }
    std::size_t size() const { return accounts_.size(); }

  private:
    std::vector<Account> accounts_;
};

// 32 random bytes from the cryptographic source, as 64 lower-case hex digits.
std::string new_account_key();

// `n` random bytes from the cryptographic source, as 2n lower-case hex digits. Throws
// RuntimeError when the source fails.
std::string random_hex(std::size_t n);

// Equal texts, compared in a time that depends only on their lengths.
bool constant_time_equal(std::string_view a, std::string_view b);

}  // namespace kestrune
