/*
 * Checks parse_command_line: which flags set which fields, and how a --hub list splits into the
 * first host and port plus further hubs. It also checks which inputs are refused with ValueError.
 * Values are kept exactly as given, so " 501 " keeps its spaces and "250" stays text.
 */
#include "app/command_line.h"

#include "core/errors.h"

#include <gtest/gtest.h>

namespace kestrune {
namespace {

TEST(CommandLine, Options) {
    const CommandLine none = parse_command_line({});
    EXPECT_FALSE(none.headless);
    EXPECT_FALSE(none.autostart);
    EXPECT_FALSE(none.terminal);
    // With no arguments, every flag is false and no hub host is set.
    EXPECT_FALSE(none.hub_host);

    const CommandLine all = parse_command_line({"--headless", "--terminal", "/t/a b.json", "--expected-login",
                                                " 501 ", "--hub", "hub.example:6000", "--snap-ms", "250",
                                                "--autostart"});
    EXPECT_TRUE(all.headless);
    EXPECT_TRUE(all.autostart);
    EXPECT_EQ(all.terminal, "/t/a b.json");
    EXPECT_EQ(all.expected_login, " 501 ");
    EXPECT_EQ(all.hub_host, "hub.example");
    EXPECT_EQ(all.hub_port, "6000");
    EXPECT_EQ(all.snap_ms, "250");

    EXPECT_FALSE(none.tls);
    const CommandLine tls = parse_command_line({"--tls", "--tls-ca", "/etc/hub-ca.pem"});
    EXPECT_TRUE(tls.tls);
    EXPECT_EQ(tls.tls_ca, "/etc/hub-ca.pem");

    // A bracketed IPv6 host loses its brackets, and a single hub leaves more_hubs empty.
    const CommandLine v6 = parse_command_line({"--hub", "[::1]:5005"});
    EXPECT_EQ(v6.hub_host, "::1");
    EXPECT_EQ(v6.hub_port, "5005");
    EXPECT_TRUE(v6.more_hubs.empty());

    // Several hubs: the first fills the fields, the others are dialled in turn after it.
    const CommandLine hubs = parse_command_line({"--hub", "127.0.0.1:5005,[::1]:5006"});
    EXPECT_EQ(hubs.hub_host, "127.0.0.1");
    EXPECT_EQ(hubs.hub_port, "5005");
    // Further hubs carry their port as an int, while hub_port stays text.
    EXPECT_EQ(hubs.more_hubs, (std::vector<std::pair<std::string, int>>{{"::1", 5006}}));
}

TEST(CommandLine, Refusals) {
    // The refusals include an unknown flag, a flag missing its value, and a bare positional
    // argument. They also include ports that are 0, above 65535 or not numeric, an empty host,
    // empty brackets, a trailing comma, and --tls-ca without --tls.
    const std::vector<std::vector<std::string>> bad = {
        {"--bogus"}, {"--terminal"}, {"--hub", "nohost"}, {"--hub", ":5005"}, {"--hub", "h:"},
        {"--hub", "h:70000"}, {"--hub", "h:111155"}, {"--hub", "h:0"}, {"--hub", "[]:5005"}, {"--hub", "h:x"}, {"--hub", "h:5005,"}, {"--hub", "h:5005,h:0"}, {"--snap-ms", "fast"}, {"--snap-ms"}, {"positional"},
        {"--tls-ca", "ca.pem"}, {"--tls", "--tls-ca"}};
    for (const auto& args : bad) {
        // The trace names the first two arguments, so a failing case can be told apart from the
        // others.
        SCOPED_TRACE(args[0] + (args.size() > 1 ? " " + args[1] : ""));
        EXPECT_THROW(parse_command_line(args), ValueError);
    }
    // The out-of-range message quotes the port text exactly as it was given.
    try {
        parse_command_line({"--hub", "127.0.0.1:70000"});
        FAIL() << "no error";
    } catch (const ValueError& e) {
        EXPECT_STREQ(e.what(), "option --hub needs a port from 1 to 65535, not '70000'");
    }
}

}  // namespace
}  // namespace kestrune
