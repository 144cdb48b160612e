// `hivekit daemon run` as a real process against the local registry server: it
// converges the sandbox's agents to what the device's group is assigned, follows
// newer versions inside the policy, reports itself through `daemon status`,
// stops cleanly on SIGTERM, and is the only daemon of its user.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "e2e/registry_fixture.hpp"
#include "support/resource_fixture.hpp"

namespace hivekit::e2e {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

class DaemonRunTest : public RegistryTest {
 protected:
  void SetUp() override {
    RegistryTest::SetUp();
    if (HasFatalFailure()) return;
    fs::create_directories(home() / ".claude");
    PublishVersion("hello", "1.0.0");
    Control("POST", "/__control/seed",
            {{"groups",
              {{{"name", "team"}, {"skills", {{{"name", "hello"}, {"versionPolicy", "^1.0.0"}}}}}}},
             {"devices",
              {{{"deviceId", "dev-1"},
                {"refreshToken", "r-1"},
                {"user", "alice"},
                {"groups", {"team"}}}}}});
    fs::create_directories(home() / ".hivekit");
    std::ofstream(home() / ".hivekit" / "device_refresh_token") << "r-1\n";
  }
  void TearDown() override {
    for (pid_t pid : daemons_) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
    RegistryTest::TearDown();
  }

  void PublishVersion(const std::string& name, const std::string& version) {
    fs::path dir = home() / "src" / (name + "-" + version);
    testsupport::SkillFolder(dir, name, version);
    Publish(dir);
  }

  // The sandbox's environment against the server, with `overrides` ("NAME=value").
  std::vector<std::string> Env(const std::vector<std::string>& overrides = {}) const {
    std::vector<std::string> env{"HOME=" + home().string(),
                                 "HIVEKIT_API_URL=" + URL(),
                                 "HIVEKIT_WEB_URL=" + URL(),
                                 "HIVEKIT_NO_UPDATE=1",
                                 "NO_COLOR=",
                                 "PATH=/usr/local/bin:/usr/bin:/bin"};
    for (const char* pass : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"})
      if (const char* v = std::getenv(pass)) env.push_back(std::string(pass) + "=" + v);
    for (const std::string& o : overrides) {
      const std::string name = o.substr(0, o.find('=') + 1);
      std::erase_if(env, [&](const std::string& e) { return e.starts_with(name); });
      env.push_back(o);
    }
    return env;
  }

  // `hivekit daemon register` given `token` on its standard input, as a pipe
  // from the administrator's command would.
  testing::ProcessResult RegisterPiped(const std::string& token) {
    return testing::RunProcess(
        "/bin/sh", {"-c", "printf '%s\\n' \"$HK_TOKEN\" | \"$HK_BINARY\" daemon register"},
        Env({"HK_TOKEN=" + token, std::string("HK_BINARY=") + std::getenv("HIVEKIT_BINARY")}));
  }

  fs::path TokenFile() const { return home() / ".hivekit" / "device_refresh_token"; }

  // Starts `hivekit daemon run` in the background with its output in files;
  // `exe` (default: the built program) with `overrides` ("NAME=value") of
  // its environment.
  pid_t StartDaemon(std::string exe = {}, const std::vector<std::string>& overrides = {}) {
    std::vector<std::string> env = Env(overrides);
    std::string out = (home() / "daemon.out").string(), err = (home() / "daemon.err").string();
    std::string bin = exe.empty() ? std::string(std::getenv("HIVEKIT_BINARY")) : exe;
    pid_t pid = ::fork();
    if (pid == 0) {
      std::freopen(out.c_str(), "a", stdout);
      std::freopen(err.c_str(), "a", stderr);
      std::vector<char*> argv{bin.data(), const_cast<char*>("daemon"), const_cast<char*>("run"),
                              nullptr};
      std::vector<char*> envp;
      for (auto& e : env) envp.push_back(e.data());
      envp.push_back(nullptr);
      ::execve(bin.c_str(), argv.data(), envp.data());
      ::_exit(127);
    }
    daemons_.push_back(pid);
    return pid;
  }

  // Waits (at most 60 s) for the process to end; its exit status, or -1.
  int Wait(pid_t pid) {
    for (int i = 0; i < 600; ++i) {
      int status = 0;
      if (::waitpid(pid, &status, WNOHANG) == pid) {
        std::erase(daemons_, pid);
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return -1;
  }

  // Polls `done` every 50 ms for at most 60 s.
  static bool Eventually(const std::function<bool()>& done) {
    for (int i = 0; i < 1200; ++i) {
      if (done()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }

  json LockEntry(const std::string& name) const {
    std::ifstream in(home() / ".hivekit" / "lock.json");
    json lock = json::parse(in, nullptr, false);
    if (!lock.is_object() || !lock["resources"].contains(name)) return nullptr;
    return lock["resources"][name];
  }
  std::string InstalledVersion(const std::string& name) const {
    json e = LockEntry(name);
    return e.is_object() ? e.value("version", "") : "";
  }
  std::string DaemonLog() const {
    std::ifstream in(home() / "daemon.err");
    return std::string((std::istreambuf_iterator<char>(in)), {});
  }

  static int Count(const std::string& text, const std::string& needle) {
    int n = 0;
    for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
    return n;
  }

  std::vector<pid_t> daemons_;
};

TEST_F(DaemonRunTest, ConvergesFollowsThePolicyReportsAndStopsOnSigterm) {
  pid_t pid = StartDaemon();
  ASSERT_TRUE(Eventually([&] { return InstalledVersion("hello") == "1.0.0"; })) << DaemonLog();
  EXPECT_TRUE(fs::exists(home() / ".claude" / "skills" / "hello" / "SKILL.md"));

  auto status = Run({"daemon", "status"});
  EXPECT_EQ(status.ExitCode, 0) << status.Err;
  EXPECT_NE(status.Out.find("daemon 状态: running (device=dev-1)"), std::string::npos)
      << status.Out;

  // Inside the policy: followed. Outside it: left alone.
  PublishVersion("hello", "2.0.0");
  PublishVersion("hello", "1.1.0");
  ASSERT_TRUE(Eventually([&] { return InstalledVersion("hello") == "1.1.0"; })) << DaemonLog();

  ASSERT_EQ(::kill(pid, SIGTERM), 0);
  EXPECT_EQ(Wait(pid), 0) << DaemonLog();
  EXPECT_FALSE(fs::exists(home() / ".hivekit" / "run" / "daemon.pid"));
  auto stopped = Run({"daemon", "status", "--json"});
  EXPECT_EQ(json::parse(stopped.Out).value("state", ""), "stopped") << stopped.Out;
  EXPECT_EQ(InstalledVersion("hello"), "1.1.0");
}

TEST_F(DaemonRunTest, RegisterStoresTheTokenOwnerOnlyFromStandardInputOrAFile) {
  fs::remove(TokenFile());
  auto piped = RegisterPiped("tok-piped");
  ASSERT_EQ(piped.ExitCode, 0) << piped.Err;
  EXPECT_EQ(testsupport::ReadFile(TokenFile()), "tok-piped\n");
  EXPECT_EQ(fs::status(TokenFile()).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_NE(piped.Out.find("已登记设备 refresh token: " + TokenFile().string() +
                           "\n下一步: hivekit daemon install 安装并启动常驻服务"),
            std::string::npos)
      << piped.Out;

  // From a file, into the test server's own file.
  testsupport::WriteFile(home() / "issued", "  tok-file \n");
  auto filed =
      Run({"daemon", "register", "--token-file", (home() / "issued").string()}, {"MAV_CLI_TEST=1"});
  ASSERT_EQ(filed.ExitCode, 0) << filed.Err;
  EXPECT_EQ(testsupport::ReadFile(home() / ".hivekit" / "device_refresh_token.test"), "tok-file\n");

  auto empty = RegisterPiped("");
  EXPECT_EQ(empty.ExitCode, 1);
  EXPECT_NE(empty.Err.find("refresh token 为空,未登记"), std::string::npos) << empty.Err;
  EXPECT_EQ(testsupport::ReadFile(TokenFile()), "tok-piped\n");
}

// The enrolment without a graphical client: the daemon of an unregistered
// device says what to do; a token the server never issued leaves it waiting;
// the administrator enrols the device and registering it brings the daemon up.
TEST_F(DaemonRunTest, AnEnrolledDeviceIsTakenUpByTheRunningDaemon) {
  fs::remove(TokenFile());
  EXPECT_EQ(Wait(StartDaemon()), 0);
  auto stopped = Run({"daemon", "status"});
  EXPECT_NE(stopped.Out.find("daemon 状态: stopped — 设备未注册(无 refresh token)"),
            std::string::npos)
      << stopped.Out;
  EXPECT_NE(stopped.Out.find("\n建议: 运行 hivekit daemon register"), std::string::npos)
      << stopped.Out;

  ASSERT_EQ(RegisterPiped("never-issued").ExitCode, 0);
  pid_t pid = StartDaemon();
  auto state = [&] {
    auto r = Run({"daemon", "status", "--json"});
    return json::parse(r.Out, nullptr, false).value("state", "");
  };
  ASSERT_TRUE(Eventually([&] { return state() == "credential_expired"; })) << DaemonLog();

  auto token = registryserver::AddDevice(data_dir(), {"laptop", "alice", "", {"team"}});
  ASSERT_TRUE(token) << token.error().message();
  auto registered = RegisterPiped(*token);
  ASSERT_EQ(registered.ExitCode, 0) << registered.Err;
  EXPECT_NE(registered.Out.find("已通知运行中的 daemon 重新连接"), std::string::npos)
      << registered.Out;
  ASSERT_TRUE(Eventually([&] { return InstalledVersion("hello") == "1.0.0"; })) << DaemonLog();
  auto running = Run({"daemon", "status"});
  EXPECT_NE(running.Out.find("daemon 状态: running (device=laptop)"), std::string::npos)
      << running.Out;
  ASSERT_EQ(::kill(pid, SIGTERM), 0);
  EXPECT_EQ(Wait(pid), 0) << DaemonLog();
}

TEST_F(DaemonRunTest, ASecondDaemonIsRefusedAndAKilledOnesLockIsFreeAtOnce) {
  pid_t first = StartDaemon();
  ASSERT_TRUE(Eventually([&] { return DaemonLog().find("daemon IPC 上线") != std::string::npos; }))
      << DaemonLog();

  pid_t second = StartDaemon();
  EXPECT_EQ(Wait(second), 0);
  EXPECT_NE(DaemonLog().find("已有 daemon 实例在运行,退出"), std::string::npos) << DaemonLog();

  ASSERT_EQ(::kill(first, SIGKILL), 0);
  Wait(first);
  pid_t third = StartDaemon();
  ASSERT_TRUE(Eventually([&] { return Count(DaemonLog(), "daemon IPC 上线") == 2; }))
      << DaemonLog();
  ASSERT_EQ(::kill(third, SIGTERM), 0);
  EXPECT_EQ(Wait(third), 0) << DaemonLog();
}

TEST_F(DaemonRunTest, TheUpdateAttemptAManagedDaemonHandsOffLeavesNoZombie) {
  // A managed installation's daemon starts an update attempt, as every start
  // does, and lives on after the attempt has ended (here refused: the release
  // site has no latest.json). It must not keep the ended attempt as a zombie.
  const fs::path exe = home() / ".local/share/hivekit/versions" / HIVEKIT_THIS_VERSION / "hivekit";
  fs::create_directories(exe.parent_path());
  fs::copy_file(std::getenv("HIVEKIT_BINARY"), exe);
  pid_t pid =
      StartDaemon(exe.string(), {"HIVEKIT_NO_UPDATE=", "HIVEKIT_INSTALL_BASE_URL=" + URL()});
  const fs::path history = home() / ".hivekit/update.log";
  ASSERT_TRUE(Eventually([&] {
    return fs::exists(history) && !fs::exists(home() / ".hivekit/update.lock");
  })) << DaemonLog();
  auto children = [&] {
    std::ifstream in("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/children");
    return std::string((std::istreambuf_iterator<char>(in)), {});
  };
  EXPECT_TRUE(Eventually([&] { return children().empty(); })) << "left behind: " << children();
  ::kill(pid, SIGTERM);
  EXPECT_EQ(Wait(pid), 0) << DaemonLog();
}

}  // namespace
}  // namespace hivekit::e2e
