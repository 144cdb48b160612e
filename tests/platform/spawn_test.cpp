#include "platform/spawn.hpp"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <thread>

#include "base/strings.hpp"
#include "support/resource_fixture.hpp"

namespace hivekit::platform {
namespace {

namespace fs = std::filesystem;
using testsupport::ReadFile;
using testsupport::ScratchDir;

// A detached program is not waited for: its traces are, for a bounded time.
bool WaitFor(const std::function<bool()>& done) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::chrono::steady_clock::now() < until) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

// Runs `script` detached and returns what it wrote to the file "out" beside
// it (the script writes "out.tmp" and renames it when done).
std::string DetachedReport(const ScratchDir& dir, const std::string& script,
                           const DetachedOptions& options = {}) {
  const fs::path out = dir.path() / "out";
  auto started = SpawnDetached("/bin/sh",
                               {"sh", "-c",
                                "exec >'" + out.string() + ".tmp'; " + script + "; mv '" +
                                    out.string() + ".tmp' '" + out.string() + "'"},
                               options);
  EXPECT_TRUE(started) << started.error().message();
  EXPECT_TRUE(WaitFor([&] { return fs::exists(out); })) << "the program never reported";
  return ReadFile(out);
}

std::string AutogroupNice(const std::string& autogroup_line) {
  auto at = autogroup_line.find(" nice ");
  return at == std::string::npos ? "" : std::string(TrimSpace(autogroup_line.substr(at + 6)));
}

TEST(SpawnDetachedTest, RunsInASessionOfItsOwnWithNothingOfOursAndIsReaped) {
  // This test program lives on, as the daemon does.
  KeepReapingDetached();
  ScratchDir dir;
  // A descriptor of ours without close-on-exec must not reach the program.
  const int leaked = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(leaked, 3);
  const std::string report =
      DetachedReport(dir,
                     "echo $$; cut -d' ' -f6 /proc/$$/stat; ls /proc/$$/fd | tr '\\n' ' '; echo; "
                     "readlink /proc/$$/fd/0 /proc/$$/fd/2");
  ::close(leaked);
  const auto lines = Split(report, '\n');
  ASSERT_GE(lines.size(), 5u) << report;
  const std::string pid(TrimSpace(lines[0]));
  EXPECT_NE(TrimSpace(lines[1]), std::to_string(::getsid(0))) << "still in our session";
  EXPECT_EQ(TrimSpace(lines[2]), "0 1 2");
  EXPECT_EQ(lines[3], "/dev/null");
  EXPECT_EQ(lines[4], "/dev/null");
  // Once it has ended nothing of it remains, not even a zombie, though this
  // process goes on running.
  EXPECT_TRUE(WaitFor([&] { return !fs::exists("/proc/" + pid); }))
      << ReadFile("/proc/" + pid + "/stat");
}

TEST(SpawnDetachedTest, BackgroundProgramYieldsAlsoAgainstOurSessionsGroup) {
  const bool groups = fs::exists("/proc/self/autogroup");
  struct Case {
    bool background;
    std::string nice, group_nice;
  };
  const Case cases[] = {
      {false, std::to_string(::getpriority(PRIO_PROCESS, 0)), "0"},
      {true, "19", "19"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.background);
    ScratchDir dir;
    const auto lines = Split(
        DetachedReport(dir, "nice; cat /proc/$$/autogroup 2>/dev/null || echo", {c.background}),
        '\n');
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(TrimSpace(lines[0]), c.nice);
    // A program in a session of its own is ranked against ours by its group
    // (where the kernel groups by session); a lower nice value inside a group
    // of its own would change nothing.
    if (groups) {
      EXPECT_EQ(AutogroupNice(lines[1]), c.group_nice) << lines[1];
    }
  }
}

TEST(SpawnDetachedTest, AProgramThatCannotStartIsReported) {
  auto started = SpawnDetached("/nonexistent/hivekit", {"hivekit"});
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error().message(), "exec /nonexistent/hivekit: no such file or directory");
}

TEST(RunOnTerminalTest, ReportsTheExitStatusOrTheSignal) {
  struct Case {
    std::string script;
    int status;
  };
  const Case cases[] = {{"exit 0", 0}, {"exit 7", 7}, {"kill -TERM $$", 128 + 15}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.script);
    auto status = RunOnTerminal({"sh", "-c", c.script});
    ASSERT_TRUE(status) << status.error().message();
    EXPECT_EQ(*status, c.status);
  }
  auto missing = RunOnTerminal({"no-such-program-hivekit"});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(),
            "未找到程序 no-such-program-hivekit(不在 PATH 中),请先安装它或把它所在的目录加入 PATH");
  ASSERT_NE(AsMissingProgram(missing.error()), nullptr);
  EXPECT_EQ(AsMissingProgram(missing.error())->Name, "no-such-program-hivekit");
}

}  // namespace
}  // namespace hivekit::platform
