/*
 * Builds an account list that never changes from the accounts file's JSON, checking each entry in
 * order and stopping at the first fault, then looks accounts up by key or by name. A key is
 * matched by hashing it with SHA-256 and comparing the hex digest against every stored hash in
 * constant time. random_hex and new_account_key draw from the cryptographic source, and
 * constant_time_equal serves both this lookup and the session checks that use it.
 */
#include "transport/hub_accounts.h"

#include "core/crypto.h"
#include "core/errors.h"
#include "core/log_safe.h"
#include "core/utils.h"
#include "transport/messages.h"

#include <algorithm>
#include <fstream>
#include <iterator>
#include <set>
#include <sstream>

namespace kestrune {

namespace {

bool is_hex64(const std::string& s) {
    return s.size() == 64 && std::all_of(s.begin(), s.end(), [](char c) {
               return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
           });
}

// Only ASCII letters change. The stored hash is kept in one case so that the same hash written in
// two cases counts as used twice.
std::string lower(std::string s) {
    for (char& c : s) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return s;
}

}  // namespace

bool Account::has_role(std::string_view role) const {
    return std::find(roles.begin(), roles.end(), role) != roles.end();
}

bool Account::lists_master_id(std::string_view master_id) const {
    return std::any_of(master_ids.begin(), master_ids.end(),
                       [&](const std::string& id) { return id == "*" || id == master_id; });
}

Accounts Accounts::parse(std::string_view text) {
    Json root;
    try {
        root = json_parse(text);
    } catch (const ValueError& e) {
        throw ValueError(std::string("accounts file is not JSON: ") + e.what());
    }
    if (!root.is_object() || !root.contains("accounts") || !root["accounts"].is_array()) {
        throw ValueError("accounts file: expected an object with an array \"accounts\"");
    }
    Accounts out;
    std::set<std::string> names;
    std::set<std::string> hashes;
    std::size_t index = 0;
    for (const Json& entry : root["accounts"]) {
        // Counting starts at 1, so the first entry's errors read "account 1".
        ++index;
        std::string where = "accounts file: account " + std::to_string(index);
        if (!entry.is_object()) throw ValueError(where + ": not an object");
        Account a;
        const Json& name = member_or_null(entry, "name");
        if (!name.is_string() || name.get<std::string>().empty())
            throw ValueError(where + ": \"name\" must be a non-empty text");
        a.name = name.get<std::string>();
        where += " (" + log_cut(a.name, 80) + ")";
        // Names are compared exactly, so "Desk" and "desk" are two accounts.
        if (!names.insert(a.name).second) throw ValueError(where + ": name used twice");

        const Json& hash = member_or_null(entry, "key_sha256");
        if (!hash.is_string() || !is_hex64(hash.get<std::string>()))
            throw ValueError(where + ": \"key_sha256\" must be 64 hexadecimal digits");
        a.key_sha256 = lower(hash.get<std::string>());
        if (!hashes.insert(a.key_sha256).second)
            throw ValueError(where + ": \"key_sha256\" used by another account");

        const Json& roles = member_or_null(entry, "roles");
        if (!roles.is_array() || roles.empty())
            throw ValueError(where + ": \"roles\" must list MASTER, SLAVE or both");
        for (const Json& r : roles) {
            // A role is upper-cased before the check, so "master" is accepted; a role that is not
            // text becomes empty and is refused.
            const std::string role = r.is_string() ? to_upper(r.get<std::string>()) : std::string();
            if (role != ROLE_MASTER && role != ROLE_SLAVE)
                throw ValueError(where + ": unknown role " + log_cut(log_text(r), 80) +
                                 " (MASTER or SLAVE)");
            // A role listed twice is kept once: ["SLAVE", "slave"] gives a single SLAVE.
            if (!a.has_role(role)) a.roles.push_back(role);
        }

        const Json& ids = member_or_null(entry, "master_ids");
        // A missing or null "master_ids" leaves the list empty; ids are kept as written, repeats
        // included.
        if (!ids.is_null()) {
            if (!ids.is_array())
                throw ValueError(where + ": \"master_ids\" must be an array of texts");
            for (const Json& id : ids) {
                if (!id.is_string() || id.get<std::string>().empty())
                    throw ValueError(where + ": \"master_ids\" must hold non-empty texts");
                a.master_ids.push_back(id.get<std::string>());
            }
        }
        out.accounts_.push_back(std::move(a));
    }
    return out;
}

Accounts Accounts::load_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw ValueError("cannot read accounts file " + log_cut(path, 200));
    std::ostringstream text;
    text << in.rdbuf();
    // bad() catches a read that failed part-way after the file opened.
    if (in.bad()) throw ValueError("cannot read accounts file " + log_cut(path, 200));
    try {
        return parse(text.str());
    } catch (const ValueError& e) {
        // Every parse error gets the path in front, e.g. "accounts.json: accounts file: account 2
        // (desk-2): name used twice".
        throw ValueError(log_cut(path, 200) + ": " + e.what());
    }
}

const Account* Accounts::find_by_key(std::string_view key) const {
    if (key.empty()) return nullptr;
    const std::string digest = sha256_hex(key);
    const Account* found = nullptr;
    for (const Account& a : accounts_) {
        // There is no early return: every account is compared and the first match wins, though
        // parse already keeps hashes unique.
        if (constant_time_equal(digest, a.key_sha256) && found == nullptr) found = &a;
    }
    return found;
}

const Account* Accounts::find_by_name(std::string_view name) const {
    for (const Account& a : accounts_) {
        if (a.name == name) return &a;
    }
    return nullptr;
}

// Each byte becomes two digits, high nibble first: byte 0xA7 gives "a7", so n = 16 yields 32
// digits.
std::string random_hex(std::size_t n) {
    std::string bytes(n, '\0');
    if (!fill_random(reinterpret_cast<unsigned char*>(bytes.data()), n))
        throw RuntimeError("no random bytes from the cryptographic source");
    static constexpr char DIGITS[] = "0123456789abcdef";
    std::string out;
    out.reserve(2 * n);
    for (const char c : bytes) {
        const auto b = static_cast<unsigned char>(c);
        out.push_back(DIGITS[b >> 4]);
        out.push_back(DIGITS[b & 0xf]);
    }
    return out;
}

std::string new_account_key() {
    return random_hex(32);
}

bool constant_time_equal(std::string_view a, std::string_view b) {
    // Only the length can show through this early return; texts of equal length always have every
    // byte scanned.
    if (a.size() != b.size()) return false;
    // Every byte is looked at whatever the differences, so the time taken tells nothing of
    // where the first one is.
    volatile unsigned char diff = 0;
    // OR-ing the XOR of each pair leaves diff non-zero once any byte differs; diff is volatile, so
    // each update is a real store.
    for (std::size_t i = 0; i < a.size(); ++i)
        diff = static_cast<unsigned char>(diff | (static_cast<unsigned char>(a[i]) ^ static_cast<unsigned char>(b[i])));
    return diff == 0;
}

}  // namespace kestrune
