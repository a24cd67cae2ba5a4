/*
 * Tests the slave's settings file and the command line laid over it. A saved config must load back
 * equal, and apply_command_line replaces only the values that were given as flags. Each bad flag
 * value must throw ValueError. config_from_json does not throw on a bad field: it records one
 * problem for that field and keeps the default.
 */
#include "slave/slave_config.h"

#include "core/errors.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

namespace kestrune::slave {
namespace {

TEST(SlaveConfig, CommandLineOverridesTheSettingsFile) {
    testutil::TempDir dir;
    SlaveConfig saved;
    saved.settings.multiplier = 2.0;
    saved.settings.symbol_prefix = "m.";
    saved.master_id = "1@A";
    saved.max_open_age_s = 30;
    saved.max_deviation_points = 15.5;
    // Every field set above must survive the save and load, so the loaded config compares equal.
    save_config(dir / "settings.json", saved);
    EXPECT_EQ(load_config(dir / "settings.json"), saved);

    // "[::1]:6000" splits into host "::1" without brackets and port 6000, and "--dry-run" turns
    // execution_enabled off.
    const CommandLine cl =
        parse_command_line({"--headless", "--hub", "[::1]:6000", "--multiplier", "0.5", "--suffix",
                            ".x", "--magic", "9", "--dry-run", "--master-id", "2@B", "--data-dir",
                            "d", "--autostart", "--max-open-age", "-1", "--max-deviation", "20"});
    EXPECT_TRUE(cl.headless && cl.autostart);
    EXPECT_EQ(*cl.data_dir, "d");
    const SlaveConfig c = apply_command_line(saved, cl);
    EXPECT_EQ(c.settings.hub_host, "::1");
    EXPECT_EQ(c.settings.hub_port, 6000);
    EXPECT_EQ(c.settings.multiplier, 0.5);
    EXPECT_EQ(c.settings.magic, 9);
    // No prefix flag was given, so the prefix still comes from the saved file, while the suffix
    // comes from the flag.
    EXPECT_EQ(c.settings.symbol_prefix, "m.");
    EXPECT_EQ(c.settings.symbol_suffix, ".x");
    EXPECT_FALSE(c.settings.execution_enabled);
    EXPECT_EQ(c.master_id, "2@B");
    EXPECT_FALSE(cl.tls);
    const CommandLine tls = parse_command_line({"--tls", "--tls-ca", "/etc/hub-ca.pem"});
    EXPECT_TRUE(tls.tls);
    EXPECT_EQ(tls.tls_ca, "/etc/hub-ca.pem");
    // A negative age of -1 is accepted here, although a negative multiplier, deviation or magic is
    // refused below.
    EXPECT_EQ(c.max_open_age_s, -1);
    EXPECT_EQ(c.max_deviation_points, 20.0);
    // Several hubs: the first fills the settings, the others are dialled in turn after it.
    const CommandLine hubs = parse_command_line({"--hub", "127.0.0.1:6000,[::1]:6001,localhost:6002"});
    EXPECT_EQ(apply_command_line(saved, hubs).settings.hub_port, 6000);
    EXPECT_EQ(hubs.more_hubs, (std::vector<std::pair<std::string, int>>{{"::1", 6001}, {"localhost", 6002}}));
}

TEST(SlaveConfig, BadValuesAreRefusedInWords) {
    // Each list must throw on its own: a NaN or negative multiplier or one with trailing text, a
    // fractional age, a hub without a port or with a port over 65535, a trailing comma, a
    // port-less second hub, a flag missing its value, and an unknown flag.
    for (std::vector<std::string> args :
         std::vector<std::vector<std::string>>{{"--multiplier", "nan"},
                                               {"--multiplier", "-1"},
                                               {"--multiplier", "2x"},
                                               {"--max-open-age", "1.5"},
                                               {"--max-deviation", "-3"},
                                               {"--magic", "-5"},
                                               {"--hub", "localhost"},
                                               {"--hub", "localhost:70000"},
                                               {"--hub", "localhost:5005,"},
                                               {"--hub", "localhost:5005,localhost"},
                                               {"--terminal"},
                                               {"--tls-ca", "ca.pem"},
                                               {"--bogus"}}) {
        // Names the failing list's first argument in the test output.
        SCOPED_TRACE(args[0]);
        EXPECT_THROW(parse_command_line(args), ValueError);
    }
    std::vector<std::string> problems;
    // hub_port 5006 is still taken, and the non-numeric multiplier falls back to 1.0.
    const SlaveConfig c =
        config_from_json(Json{{"multiplier", "x"}, {"hub_port", 5006}}, &problems);
    EXPECT_EQ(c.settings.hub_port, 5006);
    EXPECT_EQ(c.settings.multiplier, 1.0);
    EXPECT_EQ(problems.size(), 1u);
    problems.clear();
    // A negative multiplier alone gives exactly the default config, with one problem recorded.
    EXPECT_EQ(config_from_json(Json{{"multiplier", -3.0}}, &problems), SlaveConfig{});
    EXPECT_EQ(problems.size(), 1u);
}

}  // namespace
}  // namespace kestrune::slave
