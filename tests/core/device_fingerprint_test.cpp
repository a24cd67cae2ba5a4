/*
 * Tests the device fingerprint. Identifier sources are read into a '|'-joined text, and the
 * fingerprint is the SHA-256 hex digest of that text. Each source is a callable, so tests can
 * inject fixed values, throwing ones, or ones that fail if read. The Windows-only sources are read
 * only when the system name begins with 'win'. Blank, absent or throwing sources are left out, and
 * if none remain the text is 'unknown|' plus the platform description.
 */
#include "core/device_fingerprint.h"

#include <gtest/gtest.h>

#include <regex>
#include <stdexcept>

namespace kestrune {
namespace {

std::function<std::string()> value(std::string v) {
    return [v] { return v; };
}
// A source that records a test failure if called, proving that Windows-only sources stay unread on
// other systems.
std::function<std::string()> must_not_be_read() {
    return []() -> std::string {
        ADD_FAILURE() << "a Windows source was read off Windows";
        return "x";
    };
}

FingerprintSources linux_sources(std::string host, std::string machine, std::string processor,
                                 std::string computer = "") {
    FingerprintSources s;
    s.system_name = value("Linux");
    s.machine_guid = must_not_be_read();
    s.bios_uuid = must_not_be_read();
    s.disk_serial = must_not_be_read();
    s.host_name = value(std::move(host));
    s.machine = value(std::move(machine));
    s.processor = value(std::move(processor));
    s.computer_name = value(std::move(computer));
    s.platform_description = value("Linux 6.1.0 #1 SMP");
    return s;
}

TEST(DeviceFingerprint, JoinDropsBlankIdentifiersAndTrimsTheRest) {
    struct Case {
        std::vector<std::string> ids;
        std::string joined;
    };
    // Each identifier is trimmed, empty results are dropped, and the rest are joined with '|',
    // keeping case, inner spaces and duplicates.
    const Case cases[] = {
        {{"a", "b", "c"}, "a|b|c"},
        {{"a", "", "c"}, "a|c"},
        {{"", "  ", "\t\r\n", "x"}, "x"},
        {{" a ", "\tb\r\n", "c "}, "a|b|c"},
        {{"a", "", "", "", "b"}, "a|b"},
        {{"", "", ""}, ""},
        {{}, ""},
        {{"In Ner", "CaSe"}, "In Ner|CaSe"},
        {{"same", "same"}, "same|same"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.joined);
        EXPECT_EQ(join_identifiers(c.ids), c.joined);
    }
}

TEST(DeviceFingerprint, TableOfSourcesToTextAndDigest) {
    struct Case {
        FingerprintSources sources;
        std::string text;
        std::string digest;  // sha256 of text
    };
    FingerprintSources win;
    win.system_name = value("Windows");
    win.machine_guid = value(" g ");
    win.bios_uuid = value("B");
    win.disk_serial = value("   ");
    win.host_name = value("h");
    win.machine = value("AMD64");
    win.processor = value("p");
    win.computer_name = value("H");
    win.platform_description = value("Windows 10.0.19045");
    // Every identifier here is blank after trimming, so the text falls back to 'unknown' and the
    // platform description.
    FingerprintSources blank = linux_sources("", " ", "");
    // In the Windows row, the blank disk serial is dropped, the trimmed GUID leads, and the
    // platform description is not used. The last row shows a non-ASCII computer name is kept on
    // Linux.
    const Case cases[] = {
        {linux_sources("h", "x86_64", "Intel(R) Xeon(R)"), "h|x86_64|Intel(R) Xeon(R)",
         "0c88096b22593cbee01100fb32fea0494bfc620b9fef24692192cd7db0bf6723"},
        {win, "g|B|h|AMD64|p|H", "80b615388e01dcc1e1d606dd35ce2638323e875de89af88342fbd6348f664eb7"},
        {blank, "unknown|Linux 6.1.0 #1 SMP", "57249b85c58570e8f2212665779cc382875cddb491d1b3018a0957ab8810a20d"},
        {linux_sources("host", "", "", "\xC3\xA9"), "host|\xC3\xA9",
         "7be2c2e19d5e444088c2c882bcbb3ce862d08ea1c22a197f1f5e6fb8a3f34daf"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(fingerprint_text(c.sources), c.text);
        EXPECT_EQ(generate_device_fingerprint(c.sources), c.digest);
    }
}

TEST(DeviceFingerprint, FallbackWhenEverySourceIsMissingOrThrows) {
    FingerprintSources none;  // every source absent
    EXPECT_EQ(fingerprint_text(none), "unknown|");
    // With every source absent the platform description is empty as well, leaving the trailing
    // separator.
    EXPECT_EQ(generate_device_fingerprint(none), _sha256_hex("unknown|"));
    FingerprintSources throwing = linux_sources("", "", "");
    // A throwing source counts as blank instead of failing the whole fingerprint.
    throwing.host_name = []() -> std::string { throw std::runtime_error("no host"); };
    throwing.platform_description = value("Plat 1 2");
    EXPECT_EQ(fingerprint_text(throwing), "unknown|Plat 1 2");
}

TEST(DeviceFingerprint, WindowsIsANameBeginningWithWin) {
    // The check is a case-insensitive 'win' prefix, so neither 'Cygwin' nor the shorter 'wi'
    // counts.
    for (const char* yes : {"Windows", "windows", "WIN32", "win"}) EXPECT_TRUE(is_windows_name(yes)) << yes;
    for (const char* no : {"Linux", "Darwin", "", "Cygwin", "wi"}) EXPECT_FALSE(is_windows_name(no)) << no;
}

TEST(DeviceFingerprint, WindowsWithoutTheCommandToolUsesTheRest) {
    FingerprintSources s;
    s.system_name = value("Windows");
    s.machine_guid = value("guid");
    // A runner returning nullopt means the command could not run, so both lookups give empty and
    // are left out.
    s.bios_uuid = [] { return _win_bios_uuid([](const std::string&) { return std::nullopt; }); };
    s.disk_serial = [] { return _win_disk_serial([](const std::string&) { return std::nullopt; }); };
    s.host_name = value("h");
    EXPECT_EQ(fingerprint_text(s), "guid|h");
}

TEST(DeviceFingerprint, Sha256OfUtf8BytesInvalidBytesLeftOut) {
    EXPECT_EQ(_sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    // Bytes that are not valid UTF-8, including an encoded surrogate, are removed before hashing,
    // so both digests equal that of 'abc'.
    EXPECT_EQ(_sha256_hex("a\xff" "bc"), _sha256_hex("abc"));
    EXPECT_EQ(_sha256_hex("a\xED\xA0\x80" "bc"), _sha256_hex("abc"));  // an encoded surrogate
}

TEST(DeviceFingerprint, RealComputerGivesTheSameSixtyFourHexDigitsTwice) {
    const std::string a = generate_device_fingerprint();
    EXPECT_TRUE(std::regex_match(a, std::regex("[0-9a-f]{64}"))) << a;
    // Reads the real machine twice, so every source must give the same value on each call.
    EXPECT_EQ(generate_device_fingerprint(), a);
}

TEST(WmicFirstValue, OutputsToValues) {
    struct Case {
        std::string output;
        std::string header;
        std::string value;
    };
    // Lines may end in \r\r\n, \n or a lone \r. The value is trimmed, the header may differ in
    // letter case, and undecodable bytes are dropped. Output with only a header, or with only
    // white space, gives empty.
    const Case cases[] = {
        {"UUID                                  \r\r\n4C4C4544-0042-3510-8051-B7C04F4E3232  \r\r\n\r\r\n",
         "UUID", "4C4C4544-0042-3510-8051-B7C04F4E3232"},
        {"SerialNumber\r\n  S1 \r\n S2\r\n", "SerialNumber", "S1"},
        {"serialnumber\nX\n", "SerialNumber", "X"},   // header in another letter case
        {"UUID\r\n\r\n", "UUID", ""},                 // only the header
        {"", "UUID", ""},                             // no output
        {"   \n\t\n", "UUID", ""},
        {"UUID\rV1\rV2", "UUID", "V1"},               // lone carriage returns
        {"my-uuid-value\nreal\n", "UUID", "real"},    // a value holding the header word
        {"\xff" "UUID\n\xfe" "A\xff" "B\n", "UUID", "AB"},  // bytes that do not decode
        {"value-without-break", "UUID", "value-without-break"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.output);
        EXPECT_EQ(_first_value_line(c.output, c.header), c.value);
        // The command path must agree with the line parser whenever the runner returns the output.
        EXPECT_EQ(_wmic_first_value("cmd", c.header, [&](const std::string&) { return c.output; }), c.value);
    }
}

TEST(WmicFirstValue, FailingOrThrowingCommandGivesEmpty) {
    // Both a failed command and a runner that throws give empty instead of an error.
    EXPECT_EQ(_wmic_first_value("x", "UUID", [](const std::string&) { return std::nullopt; }), "");
    EXPECT_EQ(_wmic_first_value("x", "UUID", [](const std::string&) -> std::optional<std::string> {
                  throw std::runtime_error("boom");
              }),
              "");
}

TEST(WmicFirstValue, TheTwoCommandsAndHeaders) {
    std::vector<std::string> seen;
    auto runner = [&](const std::string& cmd) -> std::optional<std::string> {
        seen.push_back(cmd);
        return cmd == "wmic csproduct get uuid" ? "UUID\r\r\nU-1\r\r\n" : "SerialNumber\r\r\nS-1 \r\r\n";
    };
    EXPECT_EQ(_win_bios_uuid(runner), "U-1");
    EXPECT_EQ(_win_disk_serial(runner), "S-1");
    // Each lookup runs one fixed command.
    EXPECT_EQ(seen, (std::vector<std::string>{"wmic csproduct get uuid", "wmic diskdrive get serialnumber"}));
}

TEST(WmicFirstValue, RealShellWithoutWmicGivesEmpty) {
#if !defined(_WIN32)
    EXPECT_EQ(_win_bios_uuid(), "");  // no wmic here: the shell fails with status 127
    // Output from the real shell is parsed the same way as injected output.
    EXPECT_EQ(_wmic_first_value("printf 'UUID\\r\\nV-9\\r\\n'", "UUID"), "V-9");
#endif
    EXPECT_EQ(WMIC_TIME_LIMIT, std::chrono::seconds(5));
}

}  // namespace
}  // namespace kestrune
