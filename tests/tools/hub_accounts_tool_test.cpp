// kestrune-hub as an authenticating hub, run as its own process: --new-key, --accounts with a
// file it cannot use, and the reload on SIGHUP.
#include "support/temp_dir.h"
#include "core/utils.h"
#include "process.h"
#include "transport/hub_test_support.h"

#include <gtest/gtest.h>

#include <fstream>

namespace kestrune::testing {
namespace {

// Binary mode with truncation replaces the whole file, so a reload on SIGHUP reads only the new
// content and never a tail of the old one.
void write_file(const std::filesystem::path& p, const std::string& text) {
    std::ofstream f(p, std::ios::binary | std::ios::trunc);
    f << text;
}

// Builds a file with one account that holds only the SHA-256 hex of `key`, never the key itself;
// the key is shown only in the HELLO, which lets the last test check that no key reaches the log.
std::string account_file(const std::string& name, const std::string& key) {
    return R"({"accounts": [{"name": ")" + name + R"(", "key_sha256": ")" + sha256_hex(key) +
           R"(", "roles": ["SLAVE"], "master_ids": ["*"]}]})";
}

// A "HELLO" as a slave with `key`: the kind of the answer ("HELLO_ACK" or "AUTH_DENIED").
std::string hello_answer(int port, const std::string& key) {
    // Each call opens a new connection, so each answer reflects the accounts the hub holds at that
    // moment.
    Peer p(port);
    Json m = message("HELLO", Json::object({{"role", "SLAVE"}}));
    m["auth"] = Json::object({{"account_key", key}});
    p.send(m);
    // Other events are skipped until one of the two answers arrives; an empty recv() ends the loop
    // with "nothing", so a closed or silent connection cannot hang the test.
    for (;;) {
        auto got = p.recv();
        if (!got) return "nothing";
        const std::string ev = got->value("event", "");
        if (ev == "HELLO_ACK" || ev == "AUTH_DENIED") return ev;
    }
}

TEST(HubAccountsToolTest, NewKeyPrintsAKeyAndTheHashThatGoesIntoTheFile) {
    ChildProcess p({bin("kestrune-hub"), "--new-key"});
    const auto key_line = p.out_line();
    const auto hash_line = p.out_line();
    EXPECT_EQ(p.wait(), 0);
    ASSERT_TRUE(key_line && hash_line);
    // rfind(prefix, 0) == 0 is a prefix test: it finds the text only when it starts at position 0.
    ASSERT_EQ(key_line->rfind("key: ", 0), 0u);
    ASSERT_EQ(hash_line->rfind("key_sha256: ", 0), 0u);
    // 5 is the length of "key: ", so the rest is the key; it is expected to be 64 characters.
    const std::string key = key_line->substr(5);
    EXPECT_EQ(key.size(), 64u);
    // 12 is the length of "key_sha256: "; the printed hash must match a hash computed here from
    // the printed key.
    EXPECT_EQ(hash_line->substr(12), sha256_hex(key));
}

TEST(HubAccountsToolTest, AnUnusableAccountsFileOrTlsSetUpIsRefusedAtStart) {
    testutil::TempDir dir;
    // "xyz" is not 64 hex digits. The message counts accounts from 1 and names the account:
    // "account 1 (a)".
    write_file(dir.path() / "bad.json",
               R"({"accounts": [{"name": "a", "key_sha256": "xyz", "roles": ["SLAVE"]}]})");
    ChildProcess bad(
        {bin("kestrune-hub"), "--port", "0", "--accounts", (dir.path() / "bad.json").string()});
    // Exit code 2 marks a start-up refusal; the message is then searched for in standard error.
    EXPECT_EQ(bad.wait(), 2);
    EXPECT_NE(bad.err_text().find("account 1 (a): \"key_sha256\" must be 64 hexadecimal digits"),
              std::string::npos)
        << bad.err_text();

    // Neither the certificate path nor the key path exists in the fresh directory.
    ChildProcess no_cert({bin("kestrune-hub"), "--port", "0", "--tls-cert",
                          (dir.path() / "none.pem").string(), "--tls-key",
                          (dir.path() / "none.key").string()});
    EXPECT_EQ(no_cert.wait(), 2);
    EXPECT_NE(no_cert.err_text().find("TLS certificate"), std::string::npos) << no_cert.err_text();

    // The accounts option together with the threaded engine is refused with exit 2, and the
    // message names the async engine.
    ChildProcess threaded({bin("kestrune-hub"), "--engine", "threaded", "--accounts",
                           (dir.path() / "bad.json").string()});
    EXPECT_EQ(threaded.wait(), 2);
    EXPECT_NE(threaded.err_text().find("need the async engine"), std::string::npos)
        << threaded.err_text();
}

TEST(HubAccountsToolTest, SighupReloadsTheAccountsAndABadFileKeepsTheOldOnes) {
    testutil::TempDir dir;
    const auto file = dir.path() / "accounts.json";
    write_file(file, account_file("first", "first-key-123"));
    ChildProcess hub(
        {bin("kestrune-hub"), "--host", "127.0.0.1", "--port", "0", "--accounts", file.string()});
    const auto listening = hub.out_line();
    ASSERT_TRUE(listening) << hub.err_text();
    const int port = std::stoi(listening->substr(std::string("listening 127.0.0.1:").size()));
    EXPECT_EQ(hello_answer(port, "first-key-123"), "HELLO_ACK");
    // Before the reload, the second key is unknown.
    EXPECT_EQ(hello_answer(port, "second-key-456"), "AUTH_DENIED");

    write_file(file, account_file("second", "second-key-456"));
    hub.signal(SIGHUP);
    // err_has waits up to 10 s, so the reload is done before the next HELLO is sent.
    ASSERT_TRUE(hub.err_has("accounts reloaded: 1"));
    EXPECT_EQ(hello_answer(port, "second-key-456"), "HELLO_ACK");
    EXPECT_EQ(hello_answer(port, "first-key-123"), "AUTH_DENIED");

    // Broken JSON: the reload fails and the accounts from the second file must still be in force.
    write_file(file, "{not json");
    hub.signal(SIGHUP);
    ASSERT_TRUE(hub.err_has("accounts not reloaded, the previous ones stay"));
    EXPECT_EQ(hello_answer(port, "second-key-456"), "HELLO_ACK");

    hub.signal(SIGTERM);
    EXPECT_EQ(hub.wait(), 0);
    const std::string err = hub.err_text();
    // find and rfind give the same position only when "ERROR" occurs at most once. No occurrence
    // also passes, because both return npos.
    EXPECT_EQ(err.find("ERROR"), err.rfind("ERROR"));  // one ERROR line
    // Neither key may appear in standard error in plain text.
    for (const char* secret : {"first-key-123", "second-key-456"})
        EXPECT_EQ(err.find(secret), std::string::npos);
}

}  // namespace
}  // namespace kestrune::testing
