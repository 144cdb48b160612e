#include "daemon/service/service.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "daemon/service/fake_host.hpp"
#include "support/resource_fixture.hpp"

namespace hivekit::daemon::service {
namespace {

using testing::FakeHost;
using testing::ShortWaits;
using testsupport::ReadFile;
using testsupport::WriteFile;
using Argv = std::vector<std::string>;
namespace fs = std::filesystem;

const char kUnit[] = "HiveKitSubscriber.service";

// ---- The files, byte for byte ----

TEST(AutostartText, EntryCarriesTheRunCommandAsItIs) {
  std::string command = RunCommand("/home/al ice/.local/share/hivekit/versions/2.4.10/hivekit");
  EXPECT_EQ(command,
            "\"/home/al ice/.local/share/hivekit/versions/2.4.10/hivekit\" daemon run "
            "--managed-service user");
  EXPECT_EQ(AutostartEntry(command),
            "[Desktop Entry]\n"
            "Type=Application\n"
            "Name=HiveKit 订阅服务\n"
            "Comment=HiveKit 团队 Skill 订阅常驻服务:实时接收并自动同步安装/更新。\n"
            "Exec=\"/home/al ice/.local/share/hivekit/versions/2.4.10/hivekit\" daemon run "
            "--managed-service user\n"
            "Terminal=false\n"
            "NoDisplay=true\n"
            "X-GNOME-Autostart-enabled=true\n");
  EXPECT_EQ(AutostartExec(AutostartEntry(command)), command);
}

TEST(AutostartText, ExecIsReadFromTheDesktopEntryGroupOnly) {
  EXPECT_EQ(AutostartExec("[Other]\nExec=/x\n[Desktop Entry]\n# Exec=/y\nExec = /z run \n"),
            "/z run");
  EXPECT_EQ(AutostartExec("[Other]\nExec=/x\n"), "");
}

TEST(UnitText, RunsTheServiceCopyAsTheUserAndRestartsIt) {
  UnitSpec spec{"/opt/hivekit/hivekit", "/home/al ice/100%$x", "1000", 1000};
  auto text = UnitText(spec);
  ASSERT_TRUE(text) << text.error().message();
  EXPECT_EQ(*text,
            "# HiveKit 团队 Skill 订阅常驻服务:实时接收并自动同步安装/更新。\n"
            "[Unit]\n"
            "Description=HiveKit 订阅服务\n"
            "After=network-online.target\n"
            "Wants=network-online.target\n"
            "\n"
            "[Service]\n"
            "Type=notify\n"
            "NotifyAccess=main\n"
            "ExecStart=\"/opt/hivekit/hivekit\" daemon run --managed-service system "
            "--home \"/home/al ice/100%%$$x\" --user-sid 1000\n"
            "User=1000\n"
            "Restart=on-failure\n"
            "RestartSec=5\n"
            "TimeoutStopSec=10\n"
            "\n"
            "[Install]\n"
            "WantedBy=multi-user.target\n");
}

TEST(UnitText, WithoutAKnownUserNoUserSidIsPassed) {
  UnitSpec spec{"/opt/hivekit/hivekit", "/root", std::nullopt, 0};
  EXPECT_EQ(ServiceArgs(spec),
            (Argv{"daemon", "run", "--managed-service", "system", "--home", "/root"}));
  EXPECT_FALSE(UnitText({"/opt/hivekit/hivekit", "/home/a\nb", "1", 1}));
}

TEST(RunBinary, ReadsTheExecutableOfACommand) {
  struct Case {
    std::string command, exe, error;
  } cases[] = {
      {"\"/home/a b/hivekit\" daemon run", "/home/a b/hivekit", ""},
      {"  /usr/bin/hivekit\tdaemon run", "/usr/bin/hivekit", ""},
      {"/usr/bin/hivekit", "/usr/bin/hivekit", ""},
      {"   ", "", "用户级启动项为空"},
      {"\"/home/a b/hivekit daemon run", "", "用户级启动项的 executable 引号不完整"},
      {"\"\" daemon run", "", "用户级启动项的 executable 引号不完整"},
  };
  for (const auto& c : cases) {
    auto exe = RunBinary(c.command);
    if (c.error.empty()) {
      ASSERT_TRUE(exe) << c.command;
      EXPECT_EQ(*exe, c.exe);
    } else {
      ASSERT_FALSE(exe) << c.command;
      EXPECT_EQ(exe.error().message(), c.error);
    }
  }
}

// ---- User level ----

TEST(UserLevel, InstallWritesTheEntryAndStartsTheDaemonDetached) {
  FakeHost host;
  Manager m(host, {}, ShortWaits());
  ASSERT_TRUE(m.Install({}, kLevelUser));
  EXPECT_EQ(ReadFile(AutostartPath(host.home)), AutostartEntry(RunCommand(host.exe)));
  ASSERT_EQ(host.spawned.size(), 1u);
  EXPECT_EQ(host.spawned[0].first, host.exe.string());
  EXPECT_EQ(host.spawned[0].second,
            (Argv{host.exe.string(), "daemon", "run", "--managed-service", "user"}));
  EXPECT_TRUE(m.Installed(kLevelUser));
  EXPECT_EQ(m.CurrentLevel(), "user");
  EXPECT_TRUE(host.terminal.empty());
  EXPECT_TRUE(host.systemctl.empty());
}

// The autostart folder follows XDG_CONFIG_HOME when it holds an absolute
// path; a relative one is ignored, as the freedesktop rule says.
TEST(UserLevel, TheEntryLiesUnderXdgConfigHomeWhenItIsSet) {
  struct Case {
    const char* name;
    std::string config_home;
    bool under_config_home;
  };
  const Case cases[] = {{"absolute", "/conf", true}, {"relative", "rel/conf", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeHost host;
    const fs::path config = c.config_home.front() == '/'
                                ? fs::path(host.home.string() + c.config_home)
                                : fs::path(c.config_home);
    host.env["XDG_CONFIG_HOME"] = config.string();
    const fs::path want = c.under_config_home ? config / "autostart/HiveKitSubscriber.desktop"
                                              : AutostartPath(host.home);
    Manager m(host, {}, ShortWaits());
    ASSERT_TRUE(m.Install({}, kLevelUser));
    EXPECT_EQ(ReadFile(want), AutostartEntry(RunCommand(host.exe)));
    EXPECT_TRUE(m.Installed(kLevelUser));
    ASSERT_TRUE(m.Uninstall({}, kLevelUser));
    EXPECT_FALSE(fs::exists(want));
  }
}

TEST(UserLevel, StartDoesNothingWhileADaemonRunsAndFailsWhenNotInstalled) {
  FakeHost host;
  Manager m(host, {}, ShortWaits());
  auto missing = m.Start({}, kLevelUser);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "用户级服务未安装");

  WriteFile(AutostartPath(host.home), AutostartEntry(RunCommand(host.exe)));
  host.running = true;
  ASSERT_TRUE(m.Start({}, kLevelUser));
  EXPECT_TRUE(host.spawned.empty());
}

TEST(UserLevel, StartFromABrokenEntrySaysWhy) {
  FakeHost host;
  WriteFile(AutostartPath(host.home), "[Desktop Entry]\nExec=\"/x daemon run\n");
  auto started = Manager(host, {}, ShortWaits()).Start({}, kLevelUser);
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error().message(),
            "解析用户级后台服务启动项失败: 用户级启动项的 executable 引号不完整");
}

TEST(UserLevel, StopAsksTheDaemonAndWaitsForItWithinBounds) {
  FakeHost host;
  Manager m(host, {}, ShortWaits());
  ASSERT_TRUE(m.Stop({}, kLevelUser));  // nothing runs: nothing to do
  EXPECT_TRUE(host.ipc.empty());

  host.running = true;
  ASSERT_TRUE(m.Stop({}, kLevelUser));
  EXPECT_EQ(host.ipc, (Argv{"shutdown"}));

  host.running = true;
  host.ignore_shutdown = true;
  auto stuck = m.Stop({}, kLevelUser);
  ASSERT_FALSE(stuck);
  EXPECT_EQ(stuck.error().message(), "停止用户级后台服务超时");

  host.ignore_shutdown = false;
  host.refuse_shutdown = true;
  auto refused = m.Stop({}, kLevelUser);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(),
            std::string("停止用户级后台服务失败: ") + ipc::kServiceShutdownRefused);
}

TEST(UserLevel, UninstallStopsAndRemovesTheEntry) {
  FakeHost host;
  Manager m(host, {}, ShortWaits());
  ASSERT_TRUE(m.Uninstall({}, kLevelUser));  // nothing installed is fine
  WriteFile(AutostartPath(host.home), AutostartEntry(RunCommand(host.exe)));
  host.running = true;
  ASSERT_TRUE(m.Uninstall({}, kLevelUser));
  EXPECT_FALSE(std::filesystem::exists(AutostartPath(host.home)));
  EXPECT_FALSE(host.running);
  EXPECT_EQ(m.CurrentLevel(), "");
}

TEST(UserLevel, RestartStopsThenStartsFromTheEntry) {
  FakeHost host;
  Manager m(host, {}, ShortWaits());
  WriteFile(AutostartPath(host.home), AutostartEntry(RunCommand(host.exe)));
  host.running = true;
  ASSERT_TRUE(m.Restart({}, kLevelUser));
  EXPECT_EQ(host.ipc, (Argv{"shutdown"}));
  EXPECT_EQ(host.spawned.size(), 1u);
}

// ---- Elevation ----

TEST(Elevation, SystemInstallFromAUserAsksOnceWithExplicitArguments) {
  FakeHost host;
  Manager m(host, {}, ShortWaits());
  ASSERT_TRUE(m.Install({}, kLevelSystem));
  ASSERT_EQ(host.terminal.size(), 1u);
  EXPECT_EQ(host.terminal[0], (Argv{"pkexec", "/usr/bin/env", "HIVEKIT_DAEMON_ELEVATED=1",
                                    host.exe.string(), "daemon", "install", "--system", "--home",
                                    host.home.string(), "--user-sid", "1000"}));
  EXPECT_TRUE(host.systemctl.empty());
  EXPECT_FALSE(std::filesystem::exists(UnitPath(host.root)));

  host.programs.erase("pkexec");
  ASSERT_TRUE(m.Stop({}, kLevelSystem));
  EXPECT_EQ(host.terminal[1][0], "sudo");
  EXPECT_EQ(host.terminal[1][5], "stop");

  // Both tools clear the environment: where the user's autostart entry lies
  // is passed on explicitly, for the child that switches levels.
  host.env["XDG_CONFIG_HOME"] = "/home/alice/conf";
  ASSERT_TRUE(m.Start({}, kLevelSystem));
  EXPECT_EQ(std::vector<std::string>(host.terminal[2].begin(), host.terminal[2].begin() + 5),
            (Argv{"sudo", "/usr/bin/env", "HIVEKIT_DAEMON_ELEVATED=1",
                  "XDG_CONFIG_HOME=/home/alice/conf", host.exe.string()}));

  host.programs.clear();
  auto neither = m.Start({}, kLevelSystem);
  ASSERT_FALSE(neither);
  EXPECT_EQ(neither.error().message(),
            "请求管理员授权或系统级操作失败: 未找到程序 pkexec 或 sudo,请安装其中之一,"
            "或以 root 身份重新运行此命令");
  EXPECT_EQ(host.terminal.size(), 3u);
}

TEST(Elevation, AnElevatedChildWithoutRightsNeverAsksAgain) {
  FakeHost host;
  host.env["HIVEKIT_DAEMON_ELEVATED"] = "1";
  auto installed = Manager(host, {}, ShortWaits()).Install({}, kLevelSystem);
  ASSERT_FALSE(installed);
  EXPECT_EQ(installed.error().message(), "已请求管理员授权但仍无管理员权限,无法执行系统级操作");
  EXPECT_TRUE(host.terminal.empty());
}

TEST(Elevation, ARefusedPromptFailsWithItsExitStatus) {
  FakeHost host;
  host.terminal_exit = 126;
  auto started = Manager(host, {}, ShortWaits()).Start({}, kLevelSystem);
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error().message(), "请求管理员授权或系统级操作失败: exit status 126");
}

// ---- System level, as the administrator ----

TEST(SystemLevel, ElevatedInstallStagesTheProgramWritesTheUnitAndStartsIt) {
  FakeHost host;
  host.elevated = true;
  Manager m(host, {"--system", "--home", "/home/bob", "--user-sid", "1001"}, ShortWaits());
  ASSERT_TRUE(m.Install({}, kLevelSystem));

  fs::path program = ProgramPath(host.root);
  EXPECT_EQ(ReadFile(program), ReadFile(host.exe));
  struct stat st {};
  ASSERT_EQ(::stat(program.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  auto want = UnitText({"/opt/hivekit/hivekit", "/home/bob", "1001", 1001});
  ASSERT_TRUE(want);
  // The unit names the program by its place on the real system, not the sandbox's.
  std::string unit = ReadFile(UnitPath(host.root));
  std::string sandboxed = *want;
  sandboxed.replace(sandboxed.find("/opt/hivekit/hivekit"), 20, program.string());
  EXPECT_EQ(unit, sandboxed);
  EXPECT_EQ(
      host.systemctl,
      (std::vector<Argv>{{"daemon-reload"}, {"enable", kUnit}, {"start", "--no-block", kUnit}}));
  EXPECT_EQ(m.CurrentLevel(), "system");
}

TEST(SystemLevel, ReplacingTheProgramLeavesARunningCopyIntact) {
  FakeHost host;
  host.elevated = true;
  fs::path program = ProgramPath(host.root);
  WriteFile(program, "old program");
  std::ifstream running(program, std::ios::binary);  // what a running service holds
  ASSERT_TRUE(Manager(host, {}, ShortWaits()).Install({}, kLevelSystem));
  std::string held((std::istreambuf_iterator<char>(running)), {});
  EXPECT_EQ(held, "old program");
  EXPECT_EQ(ReadFile(program), ReadFile(host.exe));
  for (const auto& e : fs::directory_iterator(ProgramDir(host.root)))
    EXPECT_EQ(e.path().filename(), "hivekit") << "a temporary was left behind";
}

TEST(SystemLevel, AFailingSystemctlIsReportedWithItsOutput) {
  FakeHost host;
  host.elevated = true;
  host.systemctl_reply = [](const Argv& args) {
    platform::ProcessResult r;
    r.ExitCode = args[0] == "enable" ? 1 : 0;
    if (r.ExitCode) r.Stderr = "Failed to enable unit\n";
    return r;
  };
  auto installed = Manager(host, {}, ShortWaits()).Install({}, kLevelSystem);
  ASSERT_FALSE(installed);
  EXPECT_EQ(installed.error().message(),
            "创建服务失败: systemctl [enable HiveKitSubscriber.service] 失败: exit status 1: "
            "Failed to enable unit(系统级需以管理员身份运行)");
}

TEST(SystemLevel, WithoutSystemdTheUserLevelIsSuggested) {
  FakeHost host;
  host.elevated = true;
  host.systemctl_missing = true;
  auto installed = Manager(host, {}, ShortWaits()).Install({}, kLevelSystem);
  ASSERT_FALSE(installed);
  EXPECT_EQ(installed.error().message(),
            "创建服务失败: 未找到程序 systemctl,系统级常驻服务需要 systemd;不加 --system "
            "即可安装用户级常驻服务(系统级需以管理员身份运行)");
}

TEST(SystemLevel, StartStopAndUninstall) {
  FakeHost host;
  host.elevated = true;
  Manager m(host, {}, ShortWaits());
  auto missing = m.Start({}, kLevelSystem);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "系统级服务未安装");
  ASSERT_TRUE(m.Stop({}, kLevelSystem));  // nothing installed: nothing to stop
  EXPECT_TRUE(host.systemctl.empty());

  ASSERT_TRUE(m.Install({}, kLevelSystem));
  host.systemctl.clear();
  ASSERT_TRUE(m.Stop({}, kLevelSystem));
  ASSERT_TRUE(m.Uninstall({}, kLevelSystem));
  EXPECT_EQ(
      host.systemctl,
      (std::vector<Argv>{{"stop", kUnit}, {"stop", kUnit}, {"disable", kUnit}, {"daemon-reload"}}));
  EXPECT_FALSE(fs::exists(UnitPath(host.root)));
  EXPECT_FALSE(fs::exists(ProgramDir(host.root)));
  EXPECT_EQ(m.CurrentLevel(), "");
}

// The program folder may be the administrator's own: uninstalling takes away
// the copy and the unit that install put there, and nothing of theirs.
TEST(SystemLevel, UninstallLeavesTheAdministratorsOwnFilesInTheProgramFolder) {
  FakeHost host;
  host.elevated = true;
  const fs::path dir = ProgramDir(host.root);
  WriteFile(dir / "README", "the administrator's notes");
  WriteFile(dir / "completions" / "hivekit.bash", "complete -F _hivekit hivekit");
  Manager m(host, {}, ShortWaits());
  ASSERT_TRUE(m.Install({}, kLevelSystem));
  ASSERT_TRUE(m.Uninstall({}, kLevelSystem));
  EXPECT_FALSE(fs::exists(ProgramPath(host.root)));
  EXPECT_FALSE(fs::exists(UnitPath(host.root)));
  EXPECT_EQ(ReadFile(dir / "README"), "the administrator's notes");
  EXPECT_TRUE(fs::exists(dir / "completions" / "hivekit.bash"));
}

// ---- Switching levels ----

TEST(Switching, UserInstallOverTheSystemLevelFirstUninstallsItElevated) {
  FakeHost host;
  WriteFile(UnitPath(host.root), "[Unit]\n");
  host.running = true;
  // The elevated child removes the unit and its daemon, as the real one would.
  host.on_terminal = [&] {
    fs::remove(UnitPath(host.root));
    host.running = false;
  };
  Manager m(host, {}, ShortWaits());
  ASSERT_TRUE(m.Install({}, kLevelUser));
  ASSERT_EQ(host.terminal.size(), 1u);
  EXPECT_EQ(Argv(host.terminal[0].begin() + 4, host.terminal[0].begin() + 7),
            (Argv{"daemon", "uninstall", "--system"}));
  EXPECT_EQ(ReadFile(AutostartPath(host.home)), AutostartEntry(RunCommand(host.exe)));
  EXPECT_EQ(host.spawned.size(), 1u);
  EXPECT_EQ(Manager(host).CurrentLevel(), "user");
}

TEST(Switching, ElevatedSystemInstallRemovesTheUserLevelFirst) {
  FakeHost host;
  host.elevated = true;
  WriteFile(AutostartPath(host.home), AutostartEntry(RunCommand(host.exe)));
  host.running = true;
  Manager m(host, {}, ShortWaits());
  ASSERT_TRUE(m.Install({}, kLevelSystem));
  EXPECT_EQ(host.ipc, (Argv{"shutdown"}));
  EXPECT_FALSE(fs::exists(AutostartPath(host.home)));
  EXPECT_TRUE(fs::exists(UnitPath(host.root)));
}

// ---- Activation and ownership ----

TEST(Activate, TheSystemLevelIsAlwaysRefused) {
  FakeHost host;
  host.elevated = true;
  auto refused = Manager(host, {}, ShortWaits()).ActivateTarget({}, kLevelSystem, host.exe, true);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(IsSystemUpdateNeedsAdmin(refused.error()));
  EXPECT_EQ(refused.error().message(),
            "系统级 daemon 更新需要管理员授权；为避免以 SYSTEM "
            "运行未签名的用户可写更新目标，请使用可信安装包以管理员身份重新执行 daemon install "
            "--system");
  EXPECT_TRUE(host.systemctl.empty());
}

TEST(Activate, TheTargetMustBeAnAbsoluteRegularFile) {
  FakeHost host;
  Manager m(host, {}, ShortWaits());
  EXPECT_EQ(m.ActivateTarget({}, kLevelUser, "bin/hivekit", false).error().message(),
            "daemon 更新目标必须是绝对路径");
  EXPECT_EQ(m.ActivateTarget({}, kLevelUser, host.home, false).error().message(),
            "daemon 更新目标不是普通文件");
  EXPECT_TRUE(m.ActivateTarget({}, kLevelUser, host.home / "nope", false)
                  .error()
                  .message()
                  .starts_with("daemon 更新目标不可访问: "));
}

TEST(Activate, TheUserLevelIsSwitchedToTheTargetAndRestartedFromIt) {
  FakeHost host;
  Manager m(host, {}, ShortWaits());
  WriteFile(AutostartPath(host.home), AutostartEntry(RunCommand("/old/hivekit")));
  host.running = true;
  fs::path target = host.home / "versions" / "2.4.10" / "hivekit";
  WriteFile(target, "new");
  ASSERT_TRUE(m.ActivateTarget({}, kLevelUser, target, false));
  EXPECT_EQ(m.UserRunCommand(), RunCommand(target));
  EXPECT_EQ(host.ipc, (Argv{"shutdown"}));
  ASSERT_EQ(host.spawned.size(), 1u);
  EXPECT_EQ(host.spawned[0].first, target.string());
}

TEST(OwnsPID, UserLevelComparesTheProcessImageWithTheEntry) {
  FakeHost host;
  Manager m(host, {}, ShortWaits());
  EXPECT_FALSE(*m.OwnsPID({}, kLevelUser, 42));  // no entry
  WriteFile(AutostartPath(host.home), AutostartEntry(RunCommand(host.exe)));
  host.images[42] = host.exe;
  host.images[43] = host.exe.parent_path() / "other";
  EXPECT_TRUE(*m.OwnsPID({}, kLevelUser, 42));
  EXPECT_FALSE(*m.OwnsPID({}, kLevelUser, 43));
  EXPECT_FALSE(*m.OwnsPID({}, kLevelUser, 0));
  auto gone = m.OwnsPID({}, kLevelUser, 44);
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().message(), "打开 daemon 进程 44 失败: no such process");
}

TEST(OwnsPID, SystemLevelAsksSystemdForTheMainProcess) {
  FakeHost host;
  host.systemctl_reply = [](const Argv&) {
    platform::ProcessResult r;
    r.ExitCode = 0;
    r.Stdout = "4242\n";
    return r;
  };
  Manager m(host, {}, ShortWaits());
  EXPECT_TRUE(*m.OwnsPID({}, kLevelSystem, 4242));
  EXPECT_FALSE(*m.OwnsPID({}, kLevelSystem, 4243));
  EXPECT_EQ(host.systemctl[0], (Argv{"show", "--property=MainPID", "--value", kUnit}));
}

TEST(NormalizeExecutablePath, TrimsQuotesAndCollapsesSeparators) {
  EXPECT_EQ(NormalizeExecutablePath(" \"/home//a///hivekit\" "), "/home/a/hivekit");
  EXPECT_EQ(NormalizeExecutablePath("/Home/A"), "/Home/A");  // case counts on Linux
}

}  // namespace
}  // namespace hivekit::daemon::service
