/*
 * Tests for reading and writing the master settings file, for where the backend API key is kept,
 * for defaults taken from the environment, for hub mode presets, and for the port and whole-number
 * parsers. The SettingsFile fixture gives each test its own temporary directory. The settings path
 * lies in a data subdirectory that does not exist yet. The fixture's in-memory credential store
 * has a value and a refuse_writes switch that the tests set directly, so it can take a key or
 * refuse it.
 */
#include "app/master_settings.h"

#include "app/field_text.h"

#include <gtest/gtest.h>

#include <QByteArray>
#include <QtGlobal>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

namespace kestrune {
namespace {

namespace fs = std::filesystem;

class SettingsFile : public ::testing::Test {
protected:
    void SetUp() override {
        // The random seed plus the test name keep separate runs and separate tests out of one
        // another's directories. remove_all then clears anything left by an earlier run that
        // stopped early.
        dir = fs::temp_directory_path() /
              ("kestrune-settings-" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) + "-" +
               ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(dir);
        // Only the path is set here, so load_master_settings can be seen to create the data
        // directory itself.
        path = dir / "data" / "master_settings.json";
    }
    void TearDown() override { fs::remove_all(dir); }

    void write(const std::string& text) {
        // SetUp removed the directory, so write creates it. Binary mode keeps bytes such as a
        // byte-order mark or invalid UTF-8 exactly as given.
        fs::create_directories(path.parent_path());
        std::ofstream(path, std::ios::binary) << text;
    }
    std::string read() const {
        std::ifstream in(path, std::ios::binary);
        std::ostringstream s;
        s << in.rdbuf();
        return s.str();
    }
    // Each load starts from default MasterFields and uses the fixture's store.
    MasterFields load(const std::string& text) {
        write(text);
        MasterFields f;
        load_master_settings(path, f, &store);
        return f;
    }

    fs::path dir;
    fs::path path;
    MemoryCredentialStore store;
};

TEST_F(SettingsFile, NoFileCreatesTheDirectoryAndKeepsDefaults) {
    MasterFields f;
    load_master_settings(path, f, &store);
    EXPECT_TRUE(fs::is_directory(path.parent_path()));
    // With no file, every field keeps its default.
    EXPECT_EQ(f, MasterFields{});
}

TEST_F(SettingsFile, LoadTable) {
    struct Case {
        const char* name;
        const char* text;
        std::string host, port, snap;
        bool metrics;
        std::string url, key, endpoint;
    };
    const std::string E = DEFAULT_METRICS_ENDPOINT;
    // Numbers are accepted as numbers, as trimmed text with a sign, as fractions cut toward zero
    // (5005.9 gives 5005, -7.9 gives -7), and as booleans (true gives 1). The host is not trimmed
    // on load. An empty value keeps the default. An integer that is not whole stops the load:
    // members before it keep what they loaded, and later ones keep their defaults. An out-of-range
    // port only skips the port. If the file as a whole is unusable, every default is kept.
    const Case cases[] = {
        {"all members", R"({"hub_host":" h.invalid ","hub_port":6000,"snap_ms":250,"metrics_enabled":true,"backend_url":"u","backend_api_key":"k","metrics_endpoint":"/e","x":1})",
         " h.invalid ", "6000", "250", true, "u", "k", "/e"},
        {"port as text", R"({"hub_port":"5005"})", "127.0.0.1", "5005", "500", false, "", "", E},
        {"port text with blanks and sign", R"({"hub_port":" +6001 ","snap_ms":"-5"})", "127.0.0.1", "6001", "-5", false, "", "", E},
        {"fraction cut toward zero, booleans", R"({"hub_port":5005.9,"snap_ms":true})", "127.0.0.1", "5005", "1", false, "", "", E},
        {"negative fraction", R"({"snap_ms":-7.9})", "127.0.0.1", "5005", "-7", false, "", "", E},
        {"metrics text false is on", R"({"metrics_enabled":"false"})", "127.0.0.1", "5005", "500", true, "", "", E},
        {"metrics 0 is off, null leaves it", R"({"metrics_enabled":0})", "127.0.0.1", "5005", "500", false, "", "", E},
        {"empty host keeps the default", R"({"hub_host":"","backend_url":null,"metrics_endpoint":""})", "127.0.0.1", "5005", "500", false, "", "", E},
        {"non-text host becomes text", R"({"hub_host":12})", "12", "5005", "500", false, "", "", E},
        {"abc port stops the load", R"({"hub_host":"h1.invalid","hub_port":"abc","snap_ms":100,"metrics_enabled":true,"backend_url":"u"})",
         "h1.invalid", "5005", "500", false, "", "", E},
        {"5.0 text is no whole number", R"({"hub_host":"h2.invalid","hub_port":"5.0","metrics_enabled":true})", "h2.invalid", "5005", "500", false, "", "", E},
        {"object port stops", R"({"hub_port":{},"snap_ms":1})", "127.0.0.1", "5005", "500", false, "", "", E},
        {"port too large stops", R"({"hub_port":1e20,"snap_ms":1})", "127.0.0.1", "5005", "500", false, "", "", E},
        {"null port skipped", R"({"hub_port":null,"snap_ms":900})", "127.0.0.1", "5005", "900", false, "", "", E},
        // The resolver would dial 70000 modulo 65536: refused, the rest still applied.
        {"port above 65535 refused", R"({"hub_port":70000,"snap_ms":900})", "127.0.0.1", "5005", "900", false, "", "", E},
        {"port 111155 as text refused", R"({"hub_port":"111155","snap_ms":900})", "127.0.0.1", "5005", "900", false, "", "", E},
        {"port 0 and below refused", R"({"hub_port":-1,"snap_ms":900})", "127.0.0.1", "5005", "900", false, "", "", E},
        {"byte-order mark", "\xEF\xBB\xBF{\"hub_host\":\"bom\",\"hub_port\":6000}", "bom", "6000", "500", false, "", "", E},
        {"invalid JSON", R"({"hub_host":"h.invalid",)", "127.0.0.1", "5005", "500", false, "", "", E},
        {"not an object", R"(["hub_host","h.invalid"])", "127.0.0.1", "5005", "500", false, "", "", E},
        {"not UTF-8", "{\"hub_host\":\"\xff\"}", "127.0.0.1", "5005", "500", false, "", "", E},
        {"empty file", "", "127.0.0.1", "5005", "500", false, "", "", E},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The store is emptied for each case, so backend_api_key shows only what the file gave.
        store.value.reset();
        const MasterFields f = load(c.text);
        EXPECT_EQ(f.hub_host, c.host);
        EXPECT_EQ(f.hub_port, c.port);
        EXPECT_EQ(f.snap_ms, c.snap);
        EXPECT_EQ(f.metrics_enabled, c.metrics);
        EXPECT_EQ(f.backend_url, c.url);
        EXPECT_EQ(f.backend_api_key, c.key);
        EXPECT_EQ(f.metrics_endpoint, c.endpoint);
    }
}

// The problems are returned as text, one entry per value that was not used. The same f is reused,
// since each load only reads the file.
TEST_F(SettingsFile, EveryValueNotUsedIsReported) {
    write(R"({"hub_port":70000,"snap_ms":"x"})");
    MasterFields f;
    EXPECT_EQ(load_master_settings(path, f, &store),
              (std::vector<std::string>{"hub_port 70000 is outside 1-65535; kept 5005",
                                        "snap_ms is no whole number; loading stopped there"}));
    write(R"({"hub_host":)");
    const auto problems = load_master_settings(path, f, &store);
    ASSERT_EQ(problems.size(), 1u);
    EXPECT_EQ(problems[0].rfind("settings file not used: invalid JSON", 0), 0u) << problems[0];
    write(R"({"hub_port":6000})");
    EXPECT_TRUE(load_master_settings(path, f, &store).empty());
}

// save_master_settings returns no message only when the store has taken the key. With no store, or
// with a store that refuses, it returns a message and the file keeps the key, so a later load
// still finds it.
TEST_F(SettingsFile, ALegacyKeyStaysInTheFileUntilTheStoreTakesIt) {
    write(R"({"hub_host":"h.invalid","backend_api_key":"legacy"})");
    MasterFields f;
    load_master_settings(path, f, &store);
    ASSERT_EQ(f.backend_api_key, "legacy");

    // No store, or a store that refuses: the key stays where it was.
    EXPECT_EQ(save_master_settings(path, f, nullptr),
              "the credential store did not take the backend API key; the settings file keeps the key it held");
    EXPECT_EQ(json_parse(read())["backend_api_key"], "legacy");
    store.refuse_writes = true;
    // An engaged optional means a message was returned.
    EXPECT_TRUE(save_master_settings(path, f, &store));
    EXPECT_EQ(json_parse(read())["backend_api_key"], "legacy");
    MasterFields again;
    load_master_settings(path, again, &store);
    EXPECT_EQ(again.backend_api_key, "legacy");

    // Once the store has it, the file lets it go.
    store.refuse_writes = false;
    EXPECT_EQ(save_master_settings(path, f, &store), std::nullopt);
    EXPECT_FALSE(json_parse(read()).contains("backend_api_key"));
    EXPECT_EQ(store.value, "legacy");
}

// KESTRUNE_CREDENTIAL_STORE=off (set for every test program and what it starts): the system's
// store is never touched, and a legacy key therefore stays in the settings file.
TEST_F(SettingsFile, TheSwitchedOffSystemStoreFindsNothingAndTakesNothing) {
    // qputenv sets the switch for this process, so the system store built next reads nothing and
    // writes nothing.
    qputenv("KESTRUNE_CREDENTIAL_STORE", QByteArray("off"));
    auto off = make_system_credential_store(1);
    EXPECT_EQ(off->read(), std::nullopt);
    EXPECT_FALSE(off->write("secret"));

    write(R"({"hub_host":"127.0.0.1","backend_api_key":"legacy"})");
    MasterFields f;
    load_master_settings(path, f, off.get());
    EXPECT_TRUE(save_master_settings(path, f, off.get()));
    EXPECT_EQ(json_parse(read())["backend_api_key"], "legacy");
}

// A key in the file wins over the store. The store still supplies the key when the load stops
// early or the file is not JSON at all.
TEST_F(SettingsFile, ApiKeyFromTheStoreUnlessTheFileGaveOne) {
    store.value = "from-store";
    EXPECT_EQ(load(R"({"hub_host":"h.invalid","hub_port":"abc"})").backend_api_key, "from-store");
    EXPECT_EQ(load("not json").backend_api_key, "from-store");
    EXPECT_EQ(load(R"({"backend_api_key":"legacy"})").backend_api_key, "legacy");
    store.value = "";
    EXPECT_EQ(load("{}").backend_api_key, "");
    // No store at all: silently nothing.
    MasterFields f;
    load_master_settings(path, f, nullptr);
    EXPECT_EQ(f.backend_api_key, "");
}

// The save trims text fields and writes the integer fields as numbers, so " 250 " becomes 250. A
// blank endpoint is written as the default. Members follow a fixed order with two-space
// indentation and no final newline. backend_api_key is left out because the store took the trimmed
// key.
TEST_F(SettingsFile, SaveWritesTheExactLayoutAndMovesALegacyKey) {
    write(R"({"hub_host":"old.invalid","backend_url":"u","backend_api_key":"legacy","metrics_endpoint":"/m"})");
    MasterFields f;
    load_master_settings(path, f, &store);
    f.hub_host = "  hôst.example  ";
    f.backend_url = " http://b ";
    f.backend_api_key = "  legacy ";
    f.metrics_endpoint = "   ";
    f.snap_ms = " 250 ";
    save_master_settings(path, f, &store);
    EXPECT_EQ(read(),
              "{\n"
              "  \"hub_host\": \"hôst.example\",\n"
              "  \"hub_port\": 5005,\n"
              "  \"snap_ms\": 250,\n"
              "  \"metrics_enabled\": false,\n"
              "  \"backend_url\": \"http://b\",\n"
              "  \"metrics_endpoint\": \"/hub/metrics/ingest\"\n"
              "}");
    EXPECT_EQ(store.value, "legacy");
    // The next load takes the key from the store again.
    MasterFields g;
    load_master_settings(path, g, &store);
    EXPECT_EQ(g.backend_api_key, "legacy");
    EXPECT_EQ(g.hub_host, "hôst.example");
    // No path.tmp file is left beside the settings file after saving.
    EXPECT_FALSE(fs::exists(fs::path(path).concat(".tmp")));
}

// The TLS members are written once TLS is set up, with the CA path trimmed, and a load reads them
// back.
TEST_F(SettingsFile, TlsSettingsAreSavedOnceSetUpAndReadBack) {
    MasterFields f;
    f.hub_tls = true;
    f.hub_tls_ca = " /etc/kestrune/hub-ca.pem ";
    save_master_settings(path, f, &store);
    const Json doc = Json::parse(read());
    EXPECT_EQ(doc["hub_tls"], true);
    EXPECT_EQ(doc["hub_tls_ca"], "/etc/kestrune/hub-ca.pem");
    MasterFields g;
    load_master_settings(path, g, &store);
    EXPECT_TRUE(g.hub_tls);
    EXPECT_EQ(g.hub_tls_ca, "/etc/kestrune/hub-ca.pem");
    // Switched off again, nothing of it stays in the file.
    g.hub_tls = false;
    g.hub_tls_ca.clear();
    save_master_settings(path, g, &store);
    EXPECT_FALSE(Json::parse(read()).contains("hub_tls"));
    MasterFields h;
    load_master_settings(path, h, &store);
    EXPECT_FALSE(h.hub_tls);
}

// Each pair holds an empty, non-numeric or fractional integer field. In every case the file keeps
// its old text and the store keeps its old key, so nothing is saved at all.
TEST_F(SettingsFile, SaveIsAbandonedWhenAnIntegerFieldHoldsNoWholeNumber) {
    write("KEEP");
    store.value = "k";
    for (auto [port, snap] : {std::pair{"", "500"}, {"abc", "500"}, {"5005", "-"}, {"5005", "1.5"}}) {
        MasterFields f;
        f.hub_port = port;
        f.snap_ms = snap;
        f.backend_api_key = "new";
        save_master_settings(path, f, &store);
        EXPECT_EQ(read(), "KEEP");
        EXPECT_EQ(store.value, "k");
    }
}

// The account key is taken as " acc ", not trimmed, and not "q". The backend URL and key are
// trimmed. A blank endpoint gives the default.
TEST(MasterDefaults, FromTheEnvironment) {
    std::map<std::string, std::string> env = {
        {"MT5_HUB_ACCOUNT_KEY", ""}, {"ACCOUNT_KEY", " acc "}, {"QUORVANE_ACCOUNT_KEY", "q"},
        {"BACKEND_URL", " http://x "}, {"BACKEND_API_KEY", " k "}, {"METRICS_ENDPOINT", "  "}};
    EnvReader reader = [&](const char* n) { return env.count(n) ? env[n] : std::string(); };
    MasterFields f = default_fields(reader);
    EXPECT_EQ(f.hub_account_key, " acc ");
    EXPECT_EQ(f.backend_url, "http://x");
    EXPECT_EQ(f.backend_api_key, "k");
    EXPECT_EQ(f.metrics_endpoint, "/hub/metrics/ingest");
    EXPECT_EQ(f.hub_host, "127.0.0.1");
    EXPECT_EQ(f.hub_port, "5005");
    EXPECT_EQ(f.snap_ms, "500");

    // An unset APP_BUILD_ID gives the built-in default. A blank one gives "", not the default, and
    // other values are trimmed.
    EXPECT_EQ(app_build_id_from(reader), "master-security-v2");
    env["APP_BUILD_ID"] = "   ";
    EXPECT_EQ(app_build_id_from(reader), "");
    env["APP_BUILD_ID"] = " b7 ";
    EXPECT_EQ(app_build_id_from(reader), "b7");
}

TEST(HubModePresets, Table) {
    struct Case {
        const char* mode;
        const char* host;
        const char* port;
        const char* want_host;
        const char* want_port;
    };
    const Case cases[] = {
        {MODE_LOCAL, "localhost", "0", "127.0.0.1", "5005"},
        {MODE_LOCAL, " 127.0.0.1 ", "", " 127.0.0.1 ", ""},  // a Port of no whole number: untouched
        {MODE_LOCAL, "", "5005", "127.0.0.1", "5005"},
        {MODE_LOCAL, "10.0.0.2", "6000", "10.0.0.2", "6000"},
        {MODE_LOCAL, NGROK_DEFAULT_HOST, "12345", NGROK_DEFAULT_HOST, "12345"},
        {MODE_NGROK, "192.168.1.50", "5005", "192.168.1.50", "12345"},
        {MODE_NGROK, "127.0.0.1", "0", NGROK_DEFAULT_HOST, "12345"},
        {MODE_NGROK, "localhost", "7000", NGROK_DEFAULT_HOST, "7000"},
        {MODE_LAN, "localhost", "0", "localhost", "0"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.mode) + " " + c.host + " " + c.port);
        MasterFields f;
        f.hub_mode = c.mode;
        f.hub_host = c.host;
        f.hub_port = c.port;
        apply_mode(f);
        EXPECT_EQ(f.hub_host, c.want_host);
        EXPECT_EQ(f.hub_port, c.want_port);
    }
}

// parse_port trims the text and accepts only 1 to 65535. hub_address_problem returns the text
// shown to the user, or nothing when both fields are usable.
TEST(FieldText, PortsAndHubAddresses) {
    const std::pair<const char*, std::optional<int>> ports[] = {
        {"1", 1}, {" 5005 ", 5005}, {"65535", 65535}, {"0", std::nullopt}, {"65536", std::nullopt},
        {"70000", std::nullopt}, {"111155", std::nullopt}, {"-1", std::nullopt}, {"", std::nullopt}};
    for (const auto& [text, want] : ports) {
        SCOPED_TRACE(text);
        EXPECT_EQ(parse_port(text), want);
    }
    EXPECT_EQ(hub_address_problem("127.0.0.1", "5005"), std::nullopt);
    EXPECT_EQ(hub_address_problem(" \t", "5005"), "Host is empty: type the hub's host name or address.");
    EXPECT_EQ(hub_address_problem("localhost", "99999"), "Port must be a whole number from 1 to 65535, not '99999'.");
}

// One optional sign is allowed, and leading zeros are fine. Fractions, inner blanks, doubled signs
// and values past the int range give nothing.
TEST(FieldText, WholeNumbers) {
    const std::pair<const char*, std::optional<int>> cases[] = {
        {"5005", 5005}, {" 42 ", 42}, {"+7", 7}, {"-50", -50}, {"0", 0}, {"007", 7},
        {"", std::nullopt}, {"-", std::nullopt}, {"--5", std::nullopt}, {"+-5", std::nullopt},
        {"5.0", std::nullopt}, {"abc", std::nullopt}, {"1 2", std::nullopt},
        {"2147483647", 2147483647}, {"2147483648", std::nullopt}, {"99999999999999999999", std::nullopt}};
    for (const auto& [text, want] : cases) {
        SCOPED_TRACE(text);
        EXPECT_EQ(parse_whole(text), want);
    }
}

}  // namespace
}  // namespace kestrune
