#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "daemon/runtime/runtime.hpp"
#include "support/home_sandbox.hpp"

namespace hivekit::daemon::runtime {
namespace {

namespace fs = std::filesystem;
using testsupport::HomeSandbox;

class Captured : public LogOutput {
 public:
  void Write(std::string_view line) override { lines.emplace_back(line); }
  std::vector<std::string> lines;
};

struct SizeCase {
  const char* name;
  std::uintmax_t before;  // bytes in daemon.log at start; -1 for no file
  bool emptied;
};

class LogSizeTest : public ::testing::TestWithParam<SizeCase> {};

TEST_P(LogSizeTest, EmptiedAboveTwoMiBAppendedOtherwise) {
  HomeSandbox home;
  fs::path log = home.DataDir() / "logs" / "daemon.log";
  fs::create_directories(log.parent_path());
  const auto& c = GetParam();
  if (c.before != static_cast<std::uintmax_t>(-1)) {
    std::ofstream(log, std::ios::binary) << std::string(c.before, 'x');
  }
  {
    Logger logger(BuildLogWriter());
    logger.Infof("started %d", 1);
  }
  std::ifstream in(log, std::ios::binary);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::uintmax_t kept = c.emptied || c.before == static_cast<std::uintmax_t>(-1) ? 0 : c.before;
  ASSERT_GE(text.size(), kept);
  EXPECT_EQ(std::string(kept, 'x'), text.substr(0, kept));
  EXPECT_THAT(text.substr(kept),
              ::testing::MatchesRegex("[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2} "
                                      "\\[INFO\\] started 1\n"));
  struct stat st {};
  ASSERT_EQ(::stat(log.c_str(), &st), 0);
  if (c.before == static_cast<std::uintmax_t>(-1)) {
    EXPECT_EQ(st.st_mode & 0777, 0600u);
  }
}

INSTANTIATE_TEST_SUITE_P(Table, LogSizeTest,
                         ::testing::Values(SizeCase{"missing", static_cast<std::uintmax_t>(-1),
                                                    false},
                                           SizeCase{"one_mib", 1u << 20, false},
                                           SizeCase{"exactly_two_mib", kMaxLogBytes, false},
                                           SizeCase{"one_byte_over", kMaxLogBytes + 1, true},
                                           SizeCase{"three_mib", 3u << 20, true}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(LogWriter, UnopenableLogFileLeavesStandardErrorOnly) {
  HomeSandbox home;
  // A folder where the log file should be: it cannot be opened for writing.
  fs::create_directories(home.DataDir() / "logs" / "daemon.log");
  auto out = BuildLogWriter();
  ASSERT_NE(out, nullptr);
  out->Write("still logged\n");
  EXPECT_TRUE(fs::is_directory(home.DataDir() / "logs" / "daemon.log"));
}

TEST(Logger, LineFormatLevelsMaskingAndVerbose) {
  auto out = std::make_shared<Captured>();
  // 2026-12-14T08:20:49 in local time, whatever the zone.
  std::tm tm{};
  tm.tm_year = 2026 - 1900;
  tm.tm_mon = 11;
  tm.tm_mday = 14;
  tm.tm_hour = 8;
  tm.tm_min = 20;
  tm.tm_sec = 49;
  tm.tm_isdst = -1;
  auto when =
      std::chrono::system_clock::from_time_t(std::mktime(&tm)) + std::chrono::milliseconds(750);
  Logger quiet(out, false, [&] { return when; });
  quiet.Infof("鉴权暂时失败(将重试,%.0fs 后): %s", 2.0, "token=abc");
  quiet.Warnf("w");
  quiet.Errorf("e %d", 3);
  quiet.Debugf("hidden");
  Logger loud(out, true, [&] { return when; });
  loud.Debugf("shown");
  EXPECT_THAT(out->lines, ::testing::ElementsAre(
                              "2026-12-14T08:20:49 [INFO] 鉴权暂时失败(将重试,2s 后): token=****\n",
                              "2026-12-14T08:20:49 [WARN] w\n", "2026-12-14T08:20:49 [ERROR] e 3\n",
                              "2026-12-14T08:20:49 [DEBUG] shown\n"));

  // A server's text cannot forge a line of its own or steer the terminal.
  out->lines.clear();
  quiet.Warnf("事件: %s", "x\n2026-12-14T08:20:50 [INFO] forged \x1b[2J token=abc\x07");
  EXPECT_THAT(out->lines,
              ::testing::ElementsAre("2026-12-14T08:20:49 [WARN] 事件: x\\x0a2026-12-14T08:20:50 "
                                     "[INFO] forged \\x1b[2J token=****\n"));
}

}  // namespace
}  // namespace hivekit::daemon::runtime
