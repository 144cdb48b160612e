// Install, start, stop, restart and uninstall at either level, switching
// between the levels, and asking the administrator when the system level
// needs it.
#include <cerrno>
#include <cstring>
#include <fstream>
#include <system_error>

#include "base/strings.hpp"
#include "daemon/service/service.hpp"
#include "fsx/fsx.hpp"
#include "platform/file.hpp"
#include "platform/spawn.hpp"

namespace fs = std::filesystem;

namespace hivekit::daemon::service {

namespace {

// Added to the error text when system-level work fails in Install or Uninstall.
constexpr char kAdminSuffix[] = "(系统级需以管理员身份运行)";

// Anything but kLevelSystem counts as the user level, so an empty level also gives kLevelSystem.
std::string OtherLevel(std::string_view level) {
  return level == kLevelSystem ? kLevelUser : kLevelSystem;
}

// Characters an autostart launcher would take as quoting, escapes, field
// codes or variables inside the Exec= value, which holds the command as it is.
bool AutostartSafe(const std::string& path) {
  return path.find_first_of("\"`$\\%\r\n") == std::string::npos;
}

// For error texts: {"stop", "x"} becomes "[stop x]" and an empty list "[]".
std::string JoinArgs(const std::vector<std::string>& args) {
  std::string out = "[";
  for (size_t i = 0; i < args.size(); ++i) {
    if (i) out += ' ';
    out += args[i];
  }
  return out + "]";
}

}  // namespace

Manager::Manager(Host& host, std::vector<std::string> args, Waits waits)
    : host_(host), args_(std::move(args)), waits_(waits) {}

// ---- The autostart entry ----

Result<fs::path> Manager::AutostartFile() {
  HK_TRY_ASSIGN(fs::path home, UserHome());
  return AutostartPath(home, host_.Getenv(kConfigHomeEnv));
}

std::string Manager::UserRunCommand() {
  auto entry = AutostartFile();
  if (!entry) return {};
  auto text = fsx::ReadFileIfExists(*entry);
  if (!text || !*text) return {};
  return AutostartExec(**text);
}

Status Manager::SetUserRunCommand(const fs::path& exe) {
  HK_TRY_ASSIGN(fs::path entry, AutostartFile());
  if (auto made = fsx::MkdirAll(entry.parent_path()); !made)
    return Wrap("创建用户级登录启动项失败", made.error());
  if (!AutostartSafe(exe.string()))
    return Wrap("写入用户级登录启动项失败",
                Error("the path holds a character the entry cannot carry: " + exe.string()));
  if (auto written = fsx::AtomicWriteText(entry, AutostartEntry(RunCommand(exe))); !written)
    return Wrap("写入用户级登录启动项失败", written.error());
  return {};
}

Status Manager::DeleteUserRunCommand() {
  HK_TRY_ASSIGN(fs::path entry, AutostartFile());
  std::error_code ec;
  fs::remove(entry, ec);
  if (ec && ec != std::errc::no_such_file_or_directory)
    return Fail("删除用户级登录启动项失败: " + ec.message());
  return {};
}

Result<fs::path> Manager::UserHome() {
  if (auto home = OptionArg(args_, "--home")) return fs::path(*home);
  return host_.HomeDir();
}

// ---- Levels ----

bool Manager::Installed(std::string_view level) {
  // The user level is judged by a command in the autostart entry, the system level by the unit
  // file being there. Neither test asks whether a daemon is running.
  if (level == kLevelUser) return !UserRunCommand().empty();
  std::error_code ec;
  return fs::exists(UnitPath(host_.Root()), ec);
}

std::string Manager::CurrentLevel() {
  // When both levels are present, the system level is the one reported.
  if (Installed(kLevelSystem)) return kLevelSystem;
  if (Installed(kLevelUser)) return kLevelUser;
  return {};
}

// ---- Elevation ----

Status Manager::RunElevated(std::string_view verb, std::string_view level) {
  if (host_.Getenv(kElevatedEnv) == "1")
    return Fail("已请求管理员授权但仍无管理员权限,无法执行系统级操作");
  auto exe = host_.Executable();
  if (!exe) return Wrap("请求管理员授权或系统级操作失败", exe.error());
  auto home = UserHome();
  if (!home) return Wrap("请求管理员授权或系统级操作失败", home.error());
  // Both tools start the program with a clean environment, so the guard and
  // whose daemon this is travel as explicit arguments.
  const char* tool = host_.HasProgram("pkexec") ? "pkexec"
                     : host_.HasProgram("sudo") ? "sudo"
                                                : nullptr;
  if (tool == nullptr)
    return Wrap("请求管理员授权或系统级操作失败",
                Error("未找到程序 pkexec 或 sudo,请安装其中之一,或以 root 身份重新运行此命令"));
  std::vector<std::string> argv{tool, "/usr/bin/env", std::string(kElevatedEnv) + "=1"};
  // Where the user's autostart entry lies, for a child that switches levels.
  if (std::string config = host_.Getenv(kConfigHomeEnv); !config.empty())
    argv.push_back(std::string(kConfigHomeEnv) + "=" + config);
  argv.insert(argv.end(), {exe->string(), "daemon", std::string(verb)});
  if (level == kLevelSystem) argv.emplace_back("--system");
  argv.insert(argv.end(), {"--home", home->string(), "--user-sid", std::to_string(host_.UserId())});
  auto status = host_.RunOnTerminal(argv);
  if (!status) return Wrap("请求管理员授权或系统级操作失败", status.error());
  if (*status != 0)
    return Wrap("请求管理员授权或系统级操作失败", Error(Sprintf("exit status %d", *status)));
  return {};
}

// ---- systemd ----

Result<platform::ProcessResult> Manager::Systemctl(const Context& ctx,
                                                   const std::vector<std::string>& args) {
  auto result = host_.Systemctl(ctx, args);
  if (!result && platform::AsMissingProgram(result.error()))
    return Fail(
        "未找到程序 systemctl,系统级常驻服务需要 systemd;不加 --system 即可安装用户级常驻服务");
  if (!result) return std::unexpected(std::move(result).error());
  if (!result->Success()) {
    std::string output(TrimSpace(result->Stdout + result->Stderr));
    return Fail("systemctl " + JoinArgs(args) + " 失败: " + result->FailureText(ctx) + ": " +
                output);
  }
  return result;
}

Status Manager::StageProgram(const fs::path& exe) {
  fs::path dir = ProgramDir(host_.Root());
  fs::path program = ProgramPath(host_.Root());
  if (auto made = fsx::MkdirAll(dir, 0755); !made)
    return Wrap(Sprintf("创建服务目录 %s 失败", dir.c_str()), made.error());
  // Opening the source first reports an unreadable program with the system's own reason, before a
  // temporary file is made.
  std::ifstream probe(exe, std::ios::binary);
  if (!probe) return Fail(Sprintf("打开 %s 失败: ", exe.c_str()) + std::strerror(errno));
  probe.close();
  // A copy under another name, then a rename: a running service keeps the
  // file it was started from, and nobody ever runs a half-written program.
  fs::path temp = fsx::TempPath(dir);
  if (auto copied = fsx::CopyFile(exe, temp); !copied) {
    std::error_code ignored;
    fs::remove(temp, ignored);
    return Wrap("复制服务程序失败", copied.error());
  }
  std::error_code ec;
  // The mode is set before the rename, so the final name does not point at a copy that still lacks
  // execute permission. The rename runs only if this worked, and ec carries the failure of either
  // step to the shared cleanup below.
  fs::permissions(temp, fs::perms(0755), fs::perm_options::replace, ec);
  if (!ec) fs::rename(temp, program, ec);
  if (ec) {
    std::error_code ignored;
    fs::remove(temp, ignored);
    return Fail(Sprintf("写服务程序 %s 失败(服务在运行会占用,先停服务): ", program.c_str()) +
                ec.message());
  }
  // Only the administrator may change what the service runs.
  fs::permissions(dir, fs::perms(0755), fs::perm_options::replace, ec);
  return {};
}

Status Manager::InstallSystemService(const Context& ctx, const fs::path& exe) {
  HK_TRY_ASSIGN(fs::path home, UserHome());
  UnitSpec spec;
  spec.Program = ProgramPath(host_.Root());
  spec.Home = home;
  spec.UserSid = ipc::UserSidArg(args_);
  spec.Uid = host_.UserId();
  if (auto uid = ipc::UserUidArg(args_)) spec.Uid = *uid;

  fs::path unit = UnitPath(host_.Root());
  std::error_code ec;
  if (fs::exists(unit, ec)) (void)Systemctl(ctx, {"stop", kUnitName});
  HK_TRY(StageProgram(exe));
  HK_TRY_ASSIGN(std::string text, UnitText(spec));
  if (auto written = fsx::AtomicWriteText(unit, text); !written)
    return Wrap("创建服务失败", written.error());
  fs::permissions(unit, fs::perms(0644), fs::perm_options::replace, ec);
  if (auto reloaded = Systemctl(ctx, {"daemon-reload"}); !reloaded)
    return Wrap("创建服务失败", reloaded.error());
  if (auto enabled = Systemctl(ctx, {"enable", kUnitName}); !enabled)
    return Wrap("创建服务失败", enabled.error());
  return {};
}

Status Manager::RemoveSystemService(const Context& ctx) {
  fs::path unit = UnitPath(host_.Root());
  std::error_code ec;
  if (!fs::exists(unit, ec)) return {};
  (void)Systemctl(ctx, {"stop", kUnitName});
  (void)Systemctl(ctx, {"disable", kUnitName});
  fs::remove(unit, ec);
  if (ec && ec != std::errc::no_such_file_or_directory)
    return Fail("删除服务失败: " + ec.message());
  (void)Systemctl(ctx, {"daemon-reload"});
  // The folder may be the administrator's own, holding files of theirs: only
  // the copy that install put there goes, and the folder only if that empties it.
  const fs::path dir = ProgramDir(host_.Root());
  (void)platform::RemoveFile(ProgramPath(host_.Root()));
  fsx::RemoveStaleTemps(dir);
  fs::remove(dir, ec);
  return {};
}

bool Manager::WaitUntilStopped(const Context& ctx, std::chrono::milliseconds limit,
                               std::chrono::milliseconds poll) {
  // A steady clock keeps the limit right when the wall clock is changed. The daemon is asked
  // before the deadline is tested, so even a zero limit makes one check.
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (host_.DaemonRunning()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    // When the context ends the wait early, the daemon is asked once more, so a stop that happened
    // during the last pause still counts.
    if (ctx.WaitFor(poll)) return !host_.DaemonRunning();
  }
  return true;
}

// ---- Operations ----

Status Manager::Install(const Context& ctx, std::string_view level) {
  // Only one level is meant to be installed at a time, so the other one is removed before anything
  // of the new one is written. If that removal fails, the install ends there.
  std::string other = OtherLevel(level);
  if (Installed(other)) {
    if (other == kLevelSystem && !host_.Elevated()) {
      HK_TRY(RunElevated("uninstall", kLevelSystem));
    } else if (auto removed = Uninstall(ctx, other); !removed) {
      return Fail(Sprintf("切换级别前卸载旧的%s级服务失败: ", other.c_str()) +
                  removed.error().message());
    }
    // At the user level Start returns at once while a daemon still answers. Without this wait, the
    // old daemon could pass for the new one and then exit, leaving none running.
    WaitUntilStopped(ctx, waits_.SwitchLimit, waits_.SwitchPoll);
  }
  HK_TRY_ASSIGN(fs::path exe, host_.Executable());
  if (level == kLevelUser) {
    // Must precede Start, which takes the command to run from this entry.
    HK_TRY(SetUserRunCommand(exe));
  } else if (!host_.Elevated()) {
    // The elevated child installs and starts the service.
    return RunElevated("install", kLevelSystem);
  } else if (auto installed = InstallSystemService(ctx, exe); !installed) {
    return Fail(installed.error().message() + kAdminSuffix);
  }
  return Start(ctx, level);
}

Status Manager::Start(const Context& ctx, std::string_view level) {
  if (level == kLevelUser) {
    if (host_.DaemonRunning()) return {};
    std::string command = UserRunCommand();
    if (command.empty()) return Fail("用户级服务未安装");
    // The program comes from the saved entry, not from the running executable, so a manual start
    // runs the same binary as a login.
    auto exe = RunBinary(command);
    if (!exe) return Wrap("解析用户级后台服务启动项失败", exe.error());
    if (auto started =
            host_.SpawnDetached(*exe, {*exe, "daemon", "run", "--managed-service", kLevelUser});
        !started)
      return Wrap("从已保存启动项启动用户级后台服务失败", started.error());
    return {};
  }
  if (!host_.Elevated()) return RunElevated("start", kLevelSystem);
  if (!Installed(kLevelSystem)) return Fail("系统级服务未安装");
  // With --no-block, systemctl returns once the start job is queued. Success here means the
  // request was accepted, not that the daemon is ready.
  if (auto started = Systemctl(ctx, {"start", "--no-block", kUnitName}); !started)
    return Wrap("启动服务失败", started.error());
  return {};
}

Status Manager::Stop(const Context& ctx, std::string_view level) {
  if (level == kLevelUser) {
    if (!host_.DaemonRunning()) return {};
    auto reply = host_.SendIPC(ctx, ipc::kCmdShutdown);
    if (!reply) return Wrap("停止用户级后台服务失败", reply.error());
    // A daemon that refuses (one run by systemd) would only be waited for in vain.
    if (!reply->OK) return Fail("停止用户级后台服务失败: " + reply->Error);
    // A good reply only means that the request was accepted; the stop counts once the daemon no
    // longer answers.
    if (!WaitUntilStopped(ctx, waits_.StopLimit, waits_.StopPoll))
      return Fail("停止用户级后台服务超时");
    return {};
  }
  if (!host_.Elevated()) return RunElevated("stop", kLevelSystem);
  if (!Installed(kLevelSystem)) return {};
  if (auto stopped = Systemctl(ctx, {"stop", kUnitName}); !stopped)
    return Wrap("停止服务失败", stopped.error());
  return {};
}

Status Manager::Restart(const Context& ctx, std::string_view level) {
  // Elevating here lets one elevated child do both the stop and the start. Left to Stop and Start,
  // each would ask the administrator separately.
  if (level == kLevelSystem && !host_.Elevated()) return RunElevated("restart", kLevelSystem);
  (void)Stop(ctx, level);
  return Start(ctx, level);
}

Status Manager::Uninstall(const Context& ctx, std::string_view level) {
  if (level == kLevelUser) {
    // The result is held back so that the login entry is deleted even when the daemon refuses or
    // times out; the caller still gets that failure afterwards.
    Status stopped = Stop(ctx, level);
    HK_TRY(DeleteUserRunCommand());
    return stopped;
  }
  if (!host_.Elevated()) return RunElevated("uninstall", kLevelSystem);
  if (auto removed = RemoveSystemService(ctx); !removed)
    return Fail(removed.error().message() + kAdminSuffix);
  return {};
}

Status Manager::ActivateTarget(const Context& ctx, std::string_view level, const fs::path& target,
                               bool /*interactive*/) {
  // The path is saved in the autostart entry, where a relative one would depend on the launcher's
  // working folder.
  if (!target.is_absolute()) return Fail("daemon 更新目标必须是绝对路径");
  std::error_code ec;
  auto st = fs::status(target, ec);
  if (ec) return Fail("daemon 更新目标不可访问: " + ec.message());
  if (!fs::exists(st)) return Fail("daemon 更新目标不可访问: no such file or directory");
  // The status call follows links, so a symbolic link to a regular file is accepted.
  if (!fs::is_regular_file(st)) return Fail("daemon 更新目标不是普通文件");
  if (std::ifstream probe(target, std::ios::binary); !probe)
    return Fail("daemon 更新目标不可访问: permission denied");
  if (level == kLevelSystem) {
    // Refused before anything is changed. The SystemUpdateNeedsAdmin payload lets a caller tell
    // this refusal from other failures without reading the text.
    return Fail(Error(std::string(kSystemUpdateNeedsAdmin) +
                          "；为避免以 SYSTEM 运行未签名的用户可写更新目标，请使用可信安装包以管理员"
                          "身份重新执行 daemon install --system",
                      SystemUpdateNeedsAdmin{}));
  }
  // The entry is saved first: if that fails, the old daemon has not been touched. If the stop then
  // fails, the new target is not started now, but the entry already names it for the next login.
  HK_TRY(SetUserRunCommand(target));
  HK_TRY(Stop(ctx, kLevelUser));
  if (ctx.Done()) return Fail(ctx.Err());
  if (auto started = host_.SpawnDetached(
          target, {target.string(), "daemon", "run", "--managed-service", kLevelUser});
      !started)
    return Wrap("启动新版用户级后台服务失败", started.error());
  return {};
}

Result<bool> Manager::OwnsPID(const Context& ctx, std::string_view level, long pid) {
  // systemd reports MainPID as 0 for a service with no running process, so without this test pid 0
  // would match a stopped service.
  if (pid <= 0) return false;
  if (level == kLevelSystem) {
    auto shown = Systemctl(ctx, {"show", "--property=MainPID", "--value", kUnitName});
    if (!shown) return Wrap("查询服务进程失败", shown.error());
    // The output ends in a line feed, so it is trimmed first: "4242\n" matches pid 4242.
    return std::string(TrimSpace(shown->Stdout)) == std::to_string(pid);
  }
  std::string command = UserRunCommand();
  if (command.empty()) return false;
  HK_TRY_ASSIGN(std::string exe, RunBinary(command));
  auto image = host_.ProcessImage(pid);
  if (!image) return Wrap(Sprintf("打开 daemon 进程 %ld 失败", pid), image.error());
  std::string want = NormalizeExecutablePath(exe);
  if (want.empty()) return false;
  // The process's image has its links resolved; so must the entry's path.
  std::error_code ec;
  fs::path real = fs::weakly_canonical(fs::path(want), ec);
  // If the entry names /home/u/bin/hk, a link to /opt/hk, the process image is /opt/hk and only
  // the resolved path matches. When resolving fails, the path is compared as the entry gives it.
  if (!ec) want = NormalizeExecutablePath(real.string());
  return want == NormalizeExecutablePath(image->string());
}

}  // namespace hivekit::daemon::service
