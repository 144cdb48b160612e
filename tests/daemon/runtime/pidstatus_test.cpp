#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "daemon/runtime/runtime.hpp"
#include "support/dead_process.hpp"
#include "support/home_sandbox.hpp"
#include "support/resource_fixture.hpp"

namespace hivekit::daemon::runtime {
namespace {

namespace fs = std::filesystem;
using testsupport::HomeSandbox;
using testsupport::ScratchDir;

std::string Slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// A child running `program` (a copy of sleep) until killed.
class Sleeper {
 public:
  explicit Sleeper(const fs::path& program) {
    pid_ = ::fork();
    if (pid_ == 0) {
      ::execl(program.c_str(), program.c_str(), "60", static_cast<char*>(nullptr));
      ::_exit(127);
    }
  }
  ~Sleeper() {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  pid_t pid() const { return pid_; }
  // Waits (bounded) until the child runs `program` rather than the fork's copy of us.
  bool Execed(const fs::path& program) const {
    for (int i = 0; i < 1000; ++i) {
      std::error_code ec;
      auto exe = fs::read_symlink("/proc/" + std::to_string(pid_) + "/exe", ec);
      if (!ec && exe == program) return true;
      ::usleep(5000);
    }
    return false;
  }

 private:
  pid_t pid_ = -1;
};

fs::path SleepBinary() {
  for (const char* p : {"/bin/sleep", "/usr/bin/sleep"})
    if (fs::exists(p)) return fs::canonical(p);
  return {};
}

TEST(PidFile, LiveDaemonTest) {
  ScratchDir dir;  // its path contains "hivekit"
  fs::path sleep = SleepBinary();
  ASSERT_FALSE(sleep.empty());
  ASSERT_THAT(sleep.string(), ::testing::Not(::testing::HasSubstr("hivekit")));
  fs::path named = dir.path() / "hivekit-agent";
  fs::copy_file(sleep, named);
  fs::permissions(named, fs::perms(0755));
  Sleeper ours(named);
  Sleeper foreign(sleep);
  ASSERT_TRUE(ours.Execed(named));
  ASSERT_TRUE(foreign.Execed(sleep));
  pid_t zombie = ::fork();
  if (zombie == 0) ::_exit(0);
  // Not reaped until the end: an ended process that still has its id.
  siginfo_t info{};
  ASSERT_EQ(::waitid(P_PID, zombie, &info, WEXITED | WNOWAIT), 0);

  struct Case {
    const char* name;
    std::string content;  // "<none>" for no pid file
    bool want;
  };
  const Case cases[] = {
      {"no pid file", "<none>", false},
      {"zero", "0", false},
      {"not a number", "abc", false},
      {"negative", "-5", false},
      {"too large", "4294967296", false},
      {"ended process", std::to_string(testsupport::DeadProcessId()), false},
      {"zombie", std::to_string(zombie), false},
      {"live, path without hivekit", std::to_string(foreign.pid()), false},
      {"live hivekit, blanks around", " " + std::to_string(ours.pid()) + "\n", true},
  };
  for (const auto& c : cases) {
    fs::path pid_file = dir.path() / "daemon.pid";
    fs::remove(pid_file);
    if (c.content != "<none>") std::ofstream(pid_file) << c.content;
    EXPECT_EQ(IsPidFileRunning(pid_file), c.want) << c.name;
  }
  ::waitpid(zombie, nullptr, 0);
}

TEST(PidFile, WrittenAsBareDecimalOwnerOnlyAndCleanedUp) {
  ScratchDir dir;
  std::ofstream(dir.path() / "daemon.sock") << "";
  std::ofstream(dir.path() / "daemon.pid") << "1";
  std::ofstream(dir.path() / "other") << "";
  CleanupStale(dir.path());
  EXPECT_FALSE(fs::exists(dir.path() / "daemon.sock"));
  EXPECT_FALSE(fs::exists(dir.path() / "daemon.pid"));
  EXPECT_TRUE(fs::exists(dir.path() / "other"));

  WritePID(dir.path());
  EXPECT_EQ(Slurp(dir.path() / "daemon.pid"), std::to_string(::getpid()));
  struct stat st {};
  ASSERT_EQ(::stat((dir.path() / "daemon.pid").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  RemovePID(dir.path());
  EXPECT_FALSE(fs::exists(dir.path() / "daemon.pid"));
}

TEST(Status, MissingFileReadsStopped) {
  HomeSandbox home;
  auto s = ReadStatus();
  ASSERT_TRUE(s) << s.error().message();
  EXPECT_EQ(s->State, "stopped");
}

TEST(Status, UndecodableFileIsAnError) {
  ScratchDir dir;
  std::ofstream(dir.path() / "status.json") << R"({"state": 5})";
  EXPECT_FALSE(ReadStatus(dir.path() / "status.json"));
}

TEST(Status, FileFormKeysInOrderEmptiesLeftOutDetailMasked) {
  ScratchDir dir;
  fs::path path = dir.path() / "status.json";
  StatusWriter bare(path, {}, {});
  bare.Write("starting", "");
  std::string text = Slurp(path);
  EXPECT_THAT(text,
              ::testing::MatchesRegex("\\{\n  \"state\": \"starting\",\n  \"deviceId\": \"\",\n"
                                      "  \"pid\": [0-9]+,\n  \"updatedAt\": [0-9]+\n\\}\n"));

  StatusWriter full(path, {"2.4.10", "290", "abc123", "user"}, [] { return std::string("dev-1"); });
  full.Write("credential_expired", "refresh-token=r-secret done");
  auto s = ReadStatus(path);
  ASSERT_TRUE(s) << s.error().message();
  EXPECT_EQ(s->State, "credential_expired");
  EXPECT_EQ(s->DeviceID, "dev-1");
  EXPECT_EQ(s->Pid, ::getpid());
  EXPECT_EQ(s->ServiceLevel, "user");
  EXPECT_TRUE(s->ManagedService);
  EXPECT_EQ(s->Detail, "refresh-token=**** done");
  EXPECT_GT(s->UpdatedAt, 1700000000000);
  EXPECT_THAT(
      Slurp(path),
      ::testing::MatchesRegex(
          "\\{\n  \"state\": \"credential_expired\",\n  \"deviceId\": \"dev-1\",\n"
          "  \"pid\": [0-9]+,\n  \"agentVersion\": \"2.4.10\",\n  \"agentBuild\": \"290\",\n"
          "  \"agentArtifact\": \"abc123\",\n  \"serviceLevel\": \"user\",\n"
          "  \"managedService\": true,\n  \"detail\": \"refresh-token=\\*\\*\\*\\* done\",\n"
          "  \"updatedAt\": [0-9]+\n\\}\n"));
}

TEST(Status, ALinkAtThePathIsReplacedNotFollowed) {
  ScratchDir dir;
  fs::path path = dir.path() / "status.json";
  fs::path victim = dir.path() / "victim";
  std::ofstream(victim) << "keep me";
  fs::create_symlink(victim, path);
  StatusWriter(path, {}, {}).Write("running", "");
  EXPECT_EQ(Slurp(victim), "keep me");
  EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(path)));
  EXPECT_EQ((fs::status(path).permissions() & fs::perms::all), fs::perms(0600));
  auto s = ReadStatus(path);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->State, "running");
}

TEST(Status, TouchRewritesOnlyThisProcesssOwnStatus) {
  ScratchDir dir;
  fs::path path = dir.path() / "status.json";
  std::string device = "dev-1";
  StatusWriter writer(path, {}, [&] { return device; });

  writer.Touch();  // no file: nothing to touch
  EXPECT_FALSE(fs::exists(path));

  writer.Write("running", "paused");
  device = "dev-2";
  writer.Touch();
  auto s = ReadStatus(path);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->State, "running");
  EXPECT_EQ(s->Detail, "paused");
  EXPECT_EQ(s->DeviceID, "dev-2");

  std::string foreign = R"({"state": "running", "deviceId": "x", "pid": 1, "updatedAt": 5})"
                        "\n";
  std::ofstream(path) << foreign;
  writer.Touch();
  EXPECT_EQ(Slurp(path), foreign);
}

// A failed action stays in the status through later writes until an action
// on the same resource goes through.
TEST(Status, TheLastFailedActionIsKeptUntilItsResourceGoesThrough) {
  ScratchDir dir;
  fs::path path = dir.path() / "status.json";
  StatusWriter writer(path, {}, {});
  writer.Write("running", "");
  writer.NoteFailure("hello@1.0.0#install", "所有目标 Agent 安装均失败: codex: token=abc");
  writer.Write("running", "");  // as a token refresh would
  writer.ClearFailureOf("hell");
  auto s = ReadStatus(path);
  ASSERT_TRUE(s && s->LastFailure);
  EXPECT_EQ(s->LastFailure->Action, "hello@1.0.0#install");
  EXPECT_EQ(s->LastFailure->Error, "所有目标 Agent 安装均失败: codex: token=****");
  EXPECT_GT(s->LastFailure->At, 1700000000000);
  EXPECT_THAT(Slurp(path), ::testing::HasSubstr("\"lastFailure\": {\n    \"action\": "));

  writer.ClearFailureOf("hello");
  s = ReadStatus(path);
  ASSERT_TRUE(s);
  EXPECT_FALSE(s->LastFailure);
  EXPECT_THAT(Slurp(path), ::testing::Not(::testing::HasSubstr("lastFailure")));
}

}  // namespace
}  // namespace hivekit::daemon::runtime
