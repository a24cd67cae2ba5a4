// The default terminal chooses the simulated terminal or the real one by the path that
// connect gets; a real terminal whose package cannot be loaded is "not available".
#include "adapter_fixture.h"
#include "mt5/terminal_selector.h"

namespace kestrune::testing {
namespace {

TEST(TerminalSelector, PathsThatNameTheTerminalsProgram) {
    for (const char* path : {"C:/Program Files/Terminal/terminal64.exe", "terminal", "x.js", "a"})
        EXPECT_TRUE(TerminalSelector::names_real_terminal(path)) << path;
    for (std::optional<std::string> path :
         {std::optional<std::string>(), std::optional<std::string>(""),
          std::optional<std::string>("t.json"), std::optional<std::string>("/d/T.JSON")})
        EXPECT_FALSE(TerminalSelector::names_real_terminal(path)) << path.value_or("(none)");
}

class SelectorTest : public AdapterFixture {
  protected:
    TempDir dir;
    std::filesystem::path file = dir / "terminal.json";
};

TEST_F(SelectorTest, APackageThatCannotLoadIsNotAvailableUntilAnotherPathIsChosen) {
    // Counts loader calls, so the test can check that the one connect below ran the loader exactly
    // once.
    int loads = 0;
    install(std::make_shared<TerminalSelector>([&]() -> std::shared_ptr<TerminalApi> {
        ++loads;
        // Every load fails, so this selector can never produce a real terminal.
        throw TerminalUnavailableError("ModuleNotFoundError: No module named 'MetaTrader5'");
    }));
    const std::string exe = "C:/Terminal/terminal64.exe";
    // The caller sees only the fixed unavailable message; the loader's own text goes to the last
    // error and the journal instead.
    EXPECT_EQ(error_of([&] { mt5_adapter::connect(logger, exe, "501"); }),
              mt5_adapter::MT5_UNAVAILABLE_MESSAGE);
    EXPECT_EQ(loads, 1);
    EXPECT_FALSE(mt5_adapter::is_available());
    // The last error carries the kind import_failed and prefixes the message with the exception's
    // type name.
    EXPECT_EQ(mt5_adapter::get_last_error_safe(),
              (LastError{"import_failed", "TerminalUnavailableError: ModuleNotFoundError: No "
                                          "module named 'MetaTrader5'"}));
    // Later calls fail with the same message without another connect.
    EXPECT_EQ(error_of(mt5_adapter::positions_snapshot), mt5_adapter::MT5_UNAVAILABLE_MESSAGE);
    // The failure is journaled once, with the path and login that connect was given.
    EXPECT_EQ(*journal, (Journal{"RECORD mt5_import_failed exc=ModuleNotFoundError: No module "
                                 "named 'MetaTrader5' {\"terminal_path\": "
                                 "\"C:/Terminal/terminal64.exe\", \"expected_login\": \"501\"}"}));

    // A simulated terminal's path chooses again, and works.
    sim_write_state(file, sim_demo_state());
    // A .json path selects the simulated terminal, so the failing loader no longer matters and
    // availability returns.
    EXPECT_TRUE(mt5_adapter::connect(logger, file.string(), "501"));
    EXPECT_TRUE(mt5_adapter::is_available());
    EXPECT_TRUE(mt5_adapter::positions_snapshot().empty());
}

#ifdef KESTRUNE_WITH_PYTHON
TEST_F(SelectorTest, TheTerminalsProgramGoesThroughThePackageAndJsonToTheSimulatedTerminal) {
    Json real = sim_demo_state();
    // The two states differ in login, so each connect shows which file it reached: 777 beside the
    // program, 501 in file.
    real["account"]["login"] = 777;
    // The stand-in package attaches to the state beside the program.
    std::filesystem::create_directories(dir / "Terminal");
    sim_write_state(dir / "Terminal" / "terminal.json", real);
    sim_write_state(file, sim_demo_state());
    install(std::make_shared<TerminalSelector>(
        [] { return std::make_shared<PyTerminal>(fake_package_options()); }));

    // terminal64.exe is never created; only the terminal.json beside it is read.
    EXPECT_TRUE(
        mt5_adapter::connect(logger, (dir / "Terminal" / "terminal64.exe").string(), "777"));
    EXPECT_EQ(mt5_adapter::account_info()["login"], 777);
    // A .json path after a real connect switches back to the simulated terminal.
    EXPECT_TRUE(mt5_adapter::connect(logger, file.string(), "501"));
    EXPECT_EQ(mt5_adapter::account_info()["login"], 501);
}
#endif

}  // namespace
}  // namespace kestrune::testing
