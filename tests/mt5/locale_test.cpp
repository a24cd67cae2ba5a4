// Numbers read and written by the terminal side do not depend on the process locale, which Qt
// sets from the environment: under a decimal comma, strtod would read "0.5" as 0.
#include "adapter_fixture.h"
#include "mt5/json_values.h"

#include <clocale>
#include <cstdlib>

namespace kestrune::testing {
namespace {

// Switches the C locale to German (decimal comma) for the life of the object, generating the
// locale with localedef into a private directory when the system has none.
class DecimalCommaLocale {
  public:
    explicit DecimalCommaLocale(const std::filesystem::path& dir) {
        if (try_use()) return;
#ifdef _WIN32
        (void)dir;  // Windows has its locales built in ("de_DE.UTF-8" above); nothing to make
#else
        const auto out = dir / "locales";
        std::filesystem::create_directories(out);
        const std::string cmd =
            "localedef -i de_DE -f UTF-8 '" + (out / "de_DE.UTF-8").string() + "' >/dev/null 2>&1";
        [[maybe_unused]] const int rc = std::system(cmd.c_str());
        set_env("LOCPATH", out.string());
        try_use();
#endif
    }
    ~DecimalCommaLocale() {
        std::setlocale(LC_ALL, "C");
        unset_env("LOCPATH");
    }
    bool active() const { return active_; }

  private:
    bool try_use() {
        active_ = std::setlocale(LC_ALL, "de_DE.UTF-8") != nullptr &&
                  std::string(std::localeconv()->decimal_point) == ",";
        return active_;
    }
    bool active_ = false;
};

TEST_F(SimTerminalTest, NumbersReadTheSameUnderADecimalCommaLocale) {
    DecimalCommaLocale german(dir.path());
    if (!german.active()) GTEST_SKIP() << "no German locale here and localedef could not make one";
    ASSERT_EQ(std::strtod("0.5", nullptr), 0.0)
        << "the locale reads a decimal point as strtod would not";

    const std::pair<const char*, double> texts[] = {
        {"0.5", 0.5}, {" -1.25 ", -1.25}, {"+2.5", 2.5}, {"1e-3", 0.001}};
    for (const auto& [text, want] : texts) {
        SCOPED_TRACE(text);
        EXPECT_EQ(kestrune::detail::to_double(Json(text)), want);
    }
    EXPECT_EQ(kestrune::detail::to_double(Json("0,5")), std::nullopt);
    EXPECT_EQ(kestrune::detail::to_double(Json("1e400")), std::nullopt);

    // The terminal file and the lines that show its numbers.
    Json state = sim_demo_state();
    state["symbols"][0]["volume_step"] = 0.5;
    state["symbols"][0]["volume_min"] = 0.5;
    attach(state);
    const std::int64_t ticket =
        mt5_adapter::open_market("EURUSD", "BUY", 1.5, 1.05, 1.25, 0, "", "", logger);
    const PositionInfo p = mt5_adapter::positions_snapshot().at(ticket);
    EXPECT_EQ(p.volume, 1.5);
    EXPECT_EQ(p.sl, 1.05);
    EXPECT_EQ(format_double(p.volume), "1.5");
    EXPECT_EQ(format_double(0.00001), "1e-05");
    EXPECT_NE(read_text(file).find("\"volume\": 1.5"), std::string::npos) << read_text(file);
}

}  // namespace
}  // namespace kestrune::testing
