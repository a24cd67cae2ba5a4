/*
 * Checks the non-Windows platform layer. run_shell_command returns standard output only when the
 * command exits with status zero within its time limit, and nullopt otherwise. The identifier
 * helpers give non-empty text, and the Windows machine guid is empty here. Under glibc, a stack
 * trace has lines.
 */
#include "core/platform.h"

#include <gtest/gtest.h>

namespace kestrune {
namespace {

using namespace std::chrono_literals;

#if !defined(_WIN32)

TEST(PlatformShell, CapturesStandardOutputOnly) {
    EXPECT_EQ(platform::run_shell_command("printf 'a\\nb'", 5s), "a\nb");
    EXPECT_EQ(platform::run_shell_command("echo err >&2; echo out", 5s), "out\n");
    EXPECT_EQ(platform::run_shell_command("true", 5s), "");
}

TEST(PlatformShell, FailureOrMissingCommandGivesNothing) {
    // The partial "partial" output is thrown away because the exit status is non-zero.
    EXPECT_EQ(platform::run_shell_command("echo partial; exit 3", 5s), std::nullopt);
    EXPECT_EQ(platform::run_shell_command("kestrune-no-such-command-xyz", 5s), std::nullopt);
}

TEST(PlatformShell, LargeOutputIsReadWhileTheCommandRuns) {
    // This is more than a typical pipe buffer holds, so the output must be drained while waiting
    // for exit, or the child would block until the time limit.
    const auto out = platform::run_shell_command("head -c 300000 /dev/zero", 10s);
    ASSERT_TRUE(out.has_value());
    EXPECT_EQ(out->size(), 300000u);
}

TEST(PlatformShell, HangingCommandIsKilledAtTheTimeLimit) {
    // Each form hides the sleep differently: before any output, after some output, in the
    // background still holding the pipe open, and replacing the shell itself; the 5s bound shows
    // that none waits the full 30s.
    for (const char* cmd : {"sleep 30", "echo started; sleep 30", "sleep 30 & echo bg", "exec sleep 30"}) {
        SCOPED_TRACE(cmd);
        const auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(platform::run_shell_command(cmd, 300ms), std::nullopt);
        EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
    }
}

TEST(PlatformIdentifiers, LinuxSources) {
    EXPECT_FALSE(platform::system_name().empty());
    EXPECT_FALSE(platform::host_name().empty());
    EXPECT_FALSE(platform::machine_name().empty());
    EXPECT_NE(platform::platform_description().find(platform::system_name()), std::string::npos);
    EXPECT_EQ(platform::win_machine_guid_raw(), "");
#if defined(__linux__) && (defined(__x86_64__) || defined(__i386__))
    EXPECT_FALSE(platform::processor_description().empty());
#endif
}

TEST(PlatformStack, GlibcGivesAStackTrace) {
#if defined(__GLIBC__)
    EXPECT_FALSE(platform::stack_trace_lines(0).empty());
#endif
}

#endif

}  // namespace
}  // namespace kestrune
