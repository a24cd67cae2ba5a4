// LogBatch: lines logged during a batch reach the standard error and file handlers in one go,
// in the order logged, none lost; a line above INFO goes out at once with those before it.
#include "core/logger.h"

#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <thread>
#include <vector>

namespace kestrune {
namespace {

using kestrune::testutil::read_lines;
using kestrune::testutil::TempDir;

std::string message_of(const std::string& line) {
    const auto bar = line.find(" | ", line.find(" | ") + 3);
    return bar == std::string::npos ? line : line.substr(bar + 3);
}

std::vector<std::string> messages(const std::filesystem::path& p) {
    std::vector<std::string> out;
    for (const auto& l : read_lines(p)) out.push_back(message_of(l));
    return out;
}

TEST(LogBatch, LinesWaitForTheBatchKeepTheirOrderAndGraverOnesGoAtOnce) {
    TempDir dir;
    std::FILE* err = std::fopen((dir / "stderr.txt").string().c_str(), "w");
    ASSERT_NE(err, nullptr);
    auto stderr_handler = std::make_shared<StderrHandler>(err);
    auto file_handler = RotatingFileHandler::open(dir / "hub.log");
    ASSERT_TRUE(file_handler);
    auto log = std::make_shared<spdlog::logger>(
        "batch-test", spdlog::sinks_init_list{stderr_handler, file_handler});
    log->set_level(spdlog::level::info);

    {
        LogBatch batch(log);
        log_info(log, "one");
        log_info(log, "two");
        EXPECT_TRUE(messages(dir / "stderr.txt").empty());
        EXPECT_TRUE(messages(dir / "hub.log").empty());
        log_warning(log, "three");
        const std::vector<std::string> first{"one", "two", "three"};
        EXPECT_EQ(messages(dir / "stderr.txt"), first);
        EXPECT_EQ(messages(dir / "hub.log"), first);
        // Lines from other threads join the same order.
        std::thread other([&] { log_info(log, "four"); });
        other.join();
        log_info(log, "five");
    }
    const std::vector<std::string> all{"one", "two", "three", "four", "five"};
    EXPECT_EQ(messages(dir / "stderr.txt"), all);
    EXPECT_EQ(messages(dir / "hub.log"), all);
    // Outside a batch every line goes at once.
    log_info(log, "six");
    EXPECT_EQ(messages(dir / "stderr.txt").back(), "six");
    std::fclose(err);
}

}  // namespace
}  // namespace kestrune
