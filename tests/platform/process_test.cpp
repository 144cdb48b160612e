/*
 * Runs real child processes through RunProcess and checks what comes back: exit code or signal,
 * captured output, working directory and environment. Most scripts go through Sh, which wraps them
 * in a shell. A child that ran yields a ProcessResult even if it failed or was cancelled; an error
 * is returned when nothing could be started. The cancellation test also follows a grandchild
 * through /proc to see that it ended.
 */
#include "platform/process.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "base/strings.hpp"
#include "platform/spawn.hpp"

namespace hivekit::platform {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;

Result<ProcessResult> Sh(const std::string& script, const ProcessOptions& options = {},
                         const Context& ctx = Context()) {
  // The script is a single argument to sh -c, so the shell parses it and RunProcess does not.
  return RunProcess(ctx, {"sh", "-c", script}, options);
}

TEST(ProcessTest, ReportsHowTheChildEnded) {
  struct Case {
    std::string script;
    int exit_code;
    int signal;
    std::string failure;
  };
  // A child ended by a signal has exit code -1 and its signal number set; a normal exit leaves
  // Signal at 0. An empty failure text goes with success.
  const Case cases[] = {
      {"exit 0", 0, 0, ""},
      {"exit 3", 3, 0, "exit status 3"},
      {"kill -TERM $$", -1, SIGTERM, "signal: terminated"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.script);
    auto r = Sh(c.script);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->ExitCode, c.exit_code);
    EXPECT_EQ(r->Signal, c.signal);
    EXPECT_EQ(r->Success(), c.failure.empty());
    EXPECT_EQ(r->FailureText(Context()), c.failure);
  }
}

TEST(ProcessTest, CapturesStreamsSeparatelyWithoutDeadlock) {
  // Each stream far exceeds a pipe's buffer, and the child fills stderr while
  // nobody would read it if stdout were read to its end first.
  auto r =
      Sh("printf begin; head -c 1000000 /dev/zero | tr '\\0' e >&2; "
         "head -c 700000 /dev/zero | tr '\\0' o; printf end >&2");
  ASSERT_TRUE(r) << r.error().message();
  // "begin" adds 5 bytes to the 700000 on stdout, and "end" adds 3 to the 1000000 on stderr, so
  // one lost or misdirected byte changes a size.
  EXPECT_EQ(r->Stdout.size(), 5 + 700000u);
  EXPECT_EQ(r->Stdout.substr(0, 5), "begin");
  EXPECT_EQ(r->Stderr.size(), 1000000u + 3);
  EXPECT_EQ(r->Stderr.substr(r->Stderr.size() - 3), "end");
}

// The text holds a separator, a substitution, quotes and a wildcard; a shell in between would
// change it, while printf prints its one argument as it is.
TEST(ProcessTest, ArgumentsAreNotInterpretedByAShell) {
  const std::string tricky = "a;b $(echo x) 'q' *";
  auto r = RunProcess(Context(), {"printf", "%s", tricky});
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->Stdout, tricky);
}

TEST(ProcessTest, UsesWorkingDirectoryAndExtraEnvironment) {
  // Symbolic links in the temporary path are resolved first, so that the path printed by pwd can
  // be compared as text.
  auto dir = std::filesystem::canonical(std::filesystem::temp_directory_path());
  ProcessOptions options{dir, {{"HK_PROCESS_TEST", "value one"}, {"PATH", getenv("PATH")}}};
  // The last part prints only if standard input is not a terminal, so the expected " no-tty" shows
  // that the child cannot read from ours.
  auto r = Sh("pwd; printf %s \"$HK_PROCESS_TEST\"; [ -t 0 ] || printf ' no-tty'", options);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->Stdout, dir.string() + "\nvalue one no-tty");
}

TEST(ProcessTest, FailsWhenTheProgramCannotStart) {
  auto r = RunProcess(Context(), {"hivekit-no-such-program-xyz"});
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().message(), HasSubstr("未找到程序 hivekit-no-such-program-xyz"));
  ASSERT_NE(AsMissingProgram(r.error()), nullptr);

  ProcessOptions missing_dir{"/nonexistent/hivekit-dir", {}};
  // An unusable working directory makes the run fail; the script must not run in some other
  // folder.
  EXPECT_FALSE(Sh("true", missing_dir));
}

// The state letter comes two places after the closing parenthesis of the command name: in "123
// (sleep) Z 1" the parenthesis is at 10 and the Z at 12. Searching from the end matters because a
// command name may contain parentheses itself. A zombie counts as gone, since it no longer runs
// and only waits to be reaped.
bool ProcessGone(const std::string& pid) {
  std::ifstream stat("/proc/" + pid + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return true;
  auto close = line.rfind(')');
  return close != std::string::npos && line.size() > close + 2 && line[close + 2] == 'Z';
}

TEST(ProcessTest, CancellationKillsTheWholeGroup) {
  auto [ctx, cancel] = Context().WithCancel();
  std::thread canceller([c = cancel] {
    std::this_thread::sleep_for(200ms);
    c.Cancel();
  });
  // The grandchild holds the pipes open: without a group kill the run would
  // last as long as the sleep.
  auto start = std::chrono::steady_clock::now();
  // The shell prints the background sleep's process id and then waits, so the id is captured
  // before the cancellation.
  auto r = Sh("sleep 60 & echo $!; wait", {}, ctx);
  canceller.join();
  ASSERT_TRUE(r) << r.error().message();
  // The limit is generous for slow machines yet well below the 60 seconds of the sleep, so a run
  // that waited for it would fail.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);
  EXPECT_TRUE(r->Cancelled);
  EXPECT_FALSE(r->Success());
  EXPECT_EQ(r->FailureText(ctx), "context canceled");

  std::string grandchild(TrimSpace(r->Stdout));
  ASSERT_FALSE(grandchild.empty());
  bool gone = false;
  // Polls for about 5 seconds, as the grandchild may disappear slightly later than the run
  // returns.
  for (int i = 0; i < 500 && !gone; ++i) {
    gone = ProcessGone(grandchild);
    if (!gone) std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(gone) << "sleep " << grandchild << " survived";
}

// A context that ended beforehand gives an error, unlike one that ends during the run, which gives
// a result marked Cancelled.
TEST(ProcessTest, ContextAlreadyEndedStartsNothing) {
  auto [ctx, cancel] = Context().WithCancel();
  cancel.Cancel();
  auto r = Sh("echo started", {}, ctx);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "context canceled");
}

}  // namespace
}  // namespace hivekit::platform
