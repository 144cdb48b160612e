/*
 * Runs the built program's daemon commands end to end in a sandbox home and checks exit codes,
 * printed output and the files left behind. Shell scripts written by WriteScript take the place of
 * the daemon and of pkexec, and some leave a file under the home that shows whether and how they
 * were called. Tests of asking for administrator rights call AsOrdinaryUser first, because later
 * calls of Run then use that user, and pass PathWithTools so that the fake pkexec is found before
 * a real one.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "e2e.hpp"
#include "support/throwaway_user.hpp"

namespace hivekit::e2e {
namespace {

namespace fs = std::filesystem;
using Args = std::vector<std::string>;

// The temporary stream is closed at the end of its statement, so the script is complete on disk
// before it is made executable and run. Mode 0755 lets the throwaway user execute it too, whoever
// wrote it.
void WriteScript(const fs::path& path, const std::string& body) {
  fs::create_directories(path.parent_path());
  std::ofstream(path) << "#!/bin/sh\n" << body;
  fs::permissions(path, fs::perms(0755));
}

// A file that cannot be opened yields an empty string, so a script that did not run shows up as a
// failed comparison in the caller.
std::string Slurp(const fs::path& path) {
  std::ifstream in(path);
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

class DaemonServiceTest : public HivekitTest {
 protected:
  // As root the system level is not asked for but done: systemd and /opt of
  // the machine itself. The tests of asking run hivekit as a throwaway
  // ordinary user, who owns the sandbox home.
  void AsOrdinaryUser() {
    user_.emplace();
    // A fatal assertion returns from this helper alone. Callers wrap the call in
    // ASSERT_NO_FATAL_FAILURE, or the test would go on under the wrong user.
    ASSERT_EQ(user_->error(), "");
    user_->Own(home());
    RunAs(user_->user());
  }
  // Valid only after AsOrdinaryUser has filled user_.
  uid_t OrdinaryUid() const { return user_->user().uid; }
  // PATH with the test's own tools in front.
  std::string PathWithTools() const {
    // Environment drops its default PATH entry when this one is passed, so the search order is
    // exactly tools, /usr/bin, /bin.
    return "PATH=" + (home() / "tools").string() + ":/usr/bin:/bin";
  }

 private:
  // Empty until AsOrdinaryUser. It lives as long as the fixture, which GoogleTest destroys after
  // TearDown, so the user outlasts the sandbox home.
  std::optional<testsupport::ThrowawayUser> user_;
};

TEST_F(DaemonServiceTest, NothingInstalledStopAndUninstallSucceedStartFails) {
  auto stop = Run({"daemon", "stop", "--json"});
  EXPECT_EQ(stop.ExitCode, 0) << stop.Err;
  EXPECT_EQ(stop.Out, "null\n");
  auto uninstall = Run({"daemon", "uninstall"});
  EXPECT_EQ(uninstall.ExitCode, 0) << uninstall.Err;
  EXPECT_NE(uninstall.Out.find("已卸载常驻服务"), std::string::npos) << uninstall.Out;

  // Unlike stop and uninstall, start cannot be satisfied by an absent service. With --json the
  // error is an object on standard output.
  auto start = Run({"daemon", "start", "--json"});
  EXPECT_EQ(start.ExitCode, 1);
  EXPECT_EQ(start.Out,
            "{\n"
            "  \"error\": {\n"
            "    \"message\": \"daemon start 失败: 用户级服务未安装\"\n"
            "  }\n"
            "}\n");
}

TEST_F(DaemonServiceTest, StartRunsTheAutostartEntryDetached) {
  // The entry names a stand-in for the daemon that leaves its arguments behind.
  fs::path marker = home() / "started";
  // The blank in the folder name tests the quoting in Exec: splitting the line at blanks would cut
  // the program's path after "my".
  fs::path fake = home() / "my bin" / "hivekit";
  // The script writes to a .tmp name and renames it, so the polling loop below cannot see the
  // marker before its text is complete.
  WriteScript(fake, "echo \"$@\" > '" + marker.string() + ".tmp'; mv '" + marker.string() +
                        ".tmp' '" + marker.string() + "'\n");
  fs::path entry = home() / ".config/autostart/HiveKitSubscriber.desktop";
  fs::create_directories(entry.parent_path());
  std::ofstream(entry) << "[Desktop Entry]\nExec=\"" << fake.string()
                       << "\" daemon run --managed-service user\n";

  auto r = Run({"daemon", "start"});
  ASSERT_EQ(r.ExitCode, 0) << r.Err;
  EXPECT_NE(r.Out.find("已启动"), std::string::npos);
  // The start command may return before the detached script has run, hence the wait of up to ten
  // seconds. After a timeout Slurp returns an empty string and the comparison fails.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!fs::exists(marker) && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(Slurp(marker), "daemon run --managed-service user\n");
}

TEST_F(DaemonServiceTest, SystemInstallAsksPkexecOnceWithExplicitArguments) {
  ASSERT_NO_FATAL_FAILURE(AsOrdinaryUser());
  fs::path seen = home() / "pkexec-args";
  // Stores one argument per line, so the argument boundaries can be checked, then prints a line as
  // the elevated child would.
  WriteScript(home() / "tools" / "pkexec", "for a in \"$@\"; do echo \"$a\"; done > '" +
                                               seen.string() +
                                               "'\necho from-the-elevated-child\nexit 0\n");
  auto r = Run({"daemon", "install", "--system", "--json"}, {PathWithTools()});
  ASSERT_EQ(r.ExitCode, 0) << r.Err;
  EXPECT_EQ(r.Out, "null\n") << "the child's output stays off our standard output";
  EXPECT_NE(r.Err.find("from-the-elevated-child"), std::string::npos);
  std::string binary = fs::canonical(std::getenv("HIVEKIT_BINARY")).string();
  // pkexec does not hand on the caller's environment, so the marker variable travels through
  // /usr/bin/env as an argument. The caller's home and uid are spelled out for the same reason:
  // the child runs as another user.
  EXPECT_EQ(Slurp(seen), "/usr/bin/env\nHIVEKIT_DAEMON_ELEVATED=1\n" + binary +
                             "\ndaemon\ninstall\n--system\n--home\n" + home().string() +
                             "\n--user-sid\n" + std::to_string(OrdinaryUid()) + "\n");
}

TEST_F(DaemonServiceTest, ARefusedPromptFailsTheCommand) {
  ASSERT_NO_FATAL_FAILURE(AsOrdinaryUser());
  // pkexec exits with 126 when the user dismisses the authorization dialog; the number must reach
  // the error text.
  WriteScript(home() / "tools" / "pkexec", "exit 126\n");
  auto r = Run({"daemon", "stop", "--system"}, {PathWithTools()});
  EXPECT_EQ(r.ExitCode, 1);
  EXPECT_NE(r.Err.find("daemon stop 失败: 请求管理员授权或系统级操作失败: exit status 126"),
            std::string::npos)
      << r.Err;
}

TEST_F(DaemonServiceTest, AnElevatedChildWithoutRightsNeverPromptsAgain) {
  ASSERT_NO_FATAL_FAILURE(AsOrdinaryUser());
  fs::path seen = home() / "pkexec-ran";
  WriteScript(home() / "tools" / "pkexec", "touch '" + seen.string() + "'\n");
  // The marker variable says that elevation has already been tried, while the process is still an
  // ordinary user. It must give up here, since asking again could repeat without end.
  auto r = Run({"daemon", "install", "--system", "--json"},
               {PathWithTools(), "HIVEKIT_DAEMON_ELEVATED=1"});
  EXPECT_EQ(r.ExitCode, 1);
  EXPECT_EQ(nlohmann::json::parse(r.Out)["error"]["message"],
            "daemon install 失败: 已请求管理员授权但仍无管理员权限,无法执行系统级操作");
  EXPECT_FALSE(fs::exists(seen));
}

TEST_F(DaemonServiceTest, RestartIfOutdatedWithNothingInstalled) {
  auto r = Run({"daemon", "restart-if-outdated", "--non-interactive", "--json"});
  ASSERT_EQ(r.ExitCode, 0) << r.Err;
  auto doc = nlohmann::ordered_json::parse(r.Out);
  EXPECT_EQ(doc["state"], "not_installed");
  EXPECT_EQ(doc["restarted"], false);
  EXPECT_TRUE(doc["expected"].contains("version"));
  auto text = Run({"daemon", "restart-if-outdated", "--non-interactive"});
  EXPECT_NE(text.Out.find("常驻服务未安装,无需重启"), std::string::npos) << text.Out;
}

TEST_F(DaemonServiceTest, RestartIfOutdatedDefersToAQueuedNewerUpdate) {
  // The queued record expects 999.0.0, far above the version under test, so the command reports
  // itself as the outdated side and still exits with 0.
  fs::create_directories(home() / ".hivekit");
  std::ofstream(home() / ".hivekit/restart-required.json")
      << R"({"serviceLevel":"system","expected":{"version":"999.0.0"},"previous":{"version":""},)"
         R"("targetPath":"/x","reason":"r","updatedAt":1})";
  auto r = Run({"daemon", "restart-if-outdated", "--json"});
  ASSERT_EQ(r.ExitCode, 0) << r.Err;
  EXPECT_EQ(nlohmann::json::parse(r.Out)["state"], "caller_outdated");
}

}  // namespace
}  // namespace hivekit::e2e
