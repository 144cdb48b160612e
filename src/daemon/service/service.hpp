// daemon::service: the daemon as a background service at one of two levels.
// "user": an autostart entry of the user's desktop session starts
// `hivekit daemon run --managed-service user` at log-on, and "start" spawns
// the same command detached. "system": a systemd unit that runs a root-owned
// copy of the executable as the user, at boot, restarted when it crashes;
// changing it needs the administrator, whom a non-root caller asks through
// pkexec (else sudo). Install, start, stop, restart, uninstall, switching
// between the levels, which process is the managed daemon, and the handler
// that runs the daemon under systemd.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"
#include "daemon/ipc/ipc.hpp"
#include "platform/process.hpp"
#include "platform/socket.hpp"

namespace hivekit::daemon::service {

inline constexpr char kLevelUser[] = "user";
inline constexpr char kLevelSystem[] = "system";

inline constexpr char kServiceName[] = "HiveKitSubscriber";
inline constexpr char kDisplayName[] = "HiveKit 订阅服务";
inline constexpr char kDescription[] =
    "HiveKit 团队 Skill 订阅常驻服务:实时接收并自动同步安装/更新。";
inline constexpr char kUnitName[] = "HiveKitSubscriber.service";
// Set to "1" for the elevated child, which must never ask again.
inline constexpr char kElevatedEnv[] = "HIVEKIT_DAEMON_ELEVATED";

// The text of the error ActivateTarget gives for the system level.
inline constexpr char kSystemUpdateNeedsAdmin[] = "系统级 daemon 更新需要管理员授权";
// Payload of that error, for callers that must recognise it.
struct SystemUpdateNeedsAdmin {};
bool IsSystemUpdateNeedsAdmin(const Error& err);

// ---- Texts and places (pure) ----

// What the autostart entry runs: "\"<exe>\" daemon run --managed-service user".
std::string RunCommand(const std::filesystem::path& exe);
// The executable of a run command: the quoted text when it begins with a
// double quote, else the text up to the first blank or tab. Errors:
// "用户级启动项为空", "用户级启动项的 executable 引号不完整".
Result<std::string> RunBinary(std::string_view command);
// <config>/autostart/HiveKitSubscriber.desktop, where <config> is
// `config_home` (the value of XDG_CONFIG_HOME) when it is an absolute path,
// else <home>/.config.
std::filesystem::path AutostartPath(const std::filesystem::path& home,
                                    std::string_view config_home = {});
inline constexpr char kConfigHomeEnv[] = "XDG_CONFIG_HOME";
// The whole autostart entry whose Exec= line is `command`.
std::string AutostartEntry(std::string_view command);
// The Exec= value of an autostart entry's [Desktop Entry] group, trimmed;
// empty when there is none.
std::string AutostartExec(std::string_view entry);

// Paths of the system level below `root` ("/" outside tests).
std::filesystem::path UnitPath(const std::filesystem::path& root);     // etc/systemd/system/...
std::filesystem::path ProgramDir(const std::filesystem::path& root);   // opt/hivekit
std::filesystem::path ProgramPath(const std::filesystem::path& root);  // opt/hivekit/hivekit

struct UnitSpec {
  std::filesystem::path Program;       // the service copy
  std::filesystem::path Home;          // the user's home
  std::optional<std::string> UserSid;  // passed on as --user-sid when known
  platform::Uid Uid = 0;               // the user the service runs as
};
// The arguments after the program: daemon run --managed-service system
// --home <home> [--user-sid <sid>].
std::vector<std::string> ServiceArgs(const UnitSpec& spec);
// The unit file's text. Error: a path that cannot be written on an ExecStart
// line (a line break in it).
Result<std::string> UnitText(const UnitSpec& spec);

// A path as it is compared with a process's image: blanks and double quotes
// trimmed at both ends, runs of "/" collapsed.
std::string NormalizeExecutablePath(std::string_view path);

// ---- What the operations need from the system ----

// Everything that needs a running systemd, root, another process or the
// user's terminal. SystemHost() is the real one; tests give a fake.
class Host {
 public:
  virtual ~Host() = default;
  virtual Result<std::filesystem::path> HomeDir() = 0;
  // This executable, links resolved.
  virtual Result<std::filesystem::path> Executable() = 0;
  // The real user id of this process.
  virtual platform::Uid UserId() = 0;
  // Running with the administrator's rights.
  virtual bool Elevated() = 0;
  virtual std::string Getenv(const char* name) = 0;
  // Prefix of the system paths (/etc, /opt): "/" outside tests.
  virtual std::filesystem::path Root() = 0;
  // systemctl with `args`, run to completion.
  virtual Result<platform::ProcessResult> Systemctl(const Context& ctx,
                                                    const std::vector<std::string>& args) = 0;
  // Whether a program of that name is on PATH.
  virtual bool HasProgram(const std::string& name) = 0;
  // Runs argv on the user's terminal (an elevation prompt); its exit status.
  virtual Result<int> RunOnTerminal(const std::vector<std::string>& argv) = 0;
  // Starts `exe` with `args` (args[0] included) detached, not waited for.
  virtual Status SpawnDetached(const std::filesystem::path& exe,
                               const std::vector<std::string>& args) = 0;
  // The executable process `pid` runs.
  virtual Result<std::filesystem::path> ProcessImage(long pid) = 0;
  // Whether a daemon of this user runs (ipc::IsRunning).
  virtual bool DaemonRunning() = 0;
  // One request to the daemon of this user.
  virtual Result<ipc::IPCResponse> SendIPC(const Context& ctx, std::string_view command) = 0;
};

// The real system.
Host& SystemHost();

// The bounded waits of the operations.
struct Waits {
  // After removing the other level, until no daemon runs.
  std::chrono::milliseconds SwitchLimit{3000}, SwitchPoll{150};
  // After asking the user-level daemon to shut down, until it is gone.
  std::chrono::milliseconds StopLimit{3000}, StopPoll{100};
};

// The operations at both levels. `args` are the command's own arguments, read
// for --home and --user-sid by an elevated child.
class Manager {
 public:
  explicit Manager(Host& host, std::vector<std::string> args = {}, Waits waits = {});

  // "user": the autostart entry runs something. "system": the unit file exists.
  bool Installed(std::string_view level);
  // "system", else "user", else empty.
  std::string CurrentLevel();

  Status Install(const Context& ctx, std::string_view level);
  Status Start(const Context& ctx, std::string_view level);
  Status Stop(const Context& ctx, std::string_view level);
  Status Restart(const Context& ctx, std::string_view level);
  Status Uninstall(const Context& ctx, std::string_view level);

  // Makes `target` the executable the level runs and restarts the daemon from
  // it. The system level is always refused (IsSystemUpdateNeedsAdmin): only a
  // new elevated install replaces what runs as a service.
  Status ActivateTarget(const Context& ctx, std::string_view level,
                        const std::filesystem::path& target, bool interactive);
  // Whether process `pid` is the daemon the level manages.
  Result<bool> OwnsPID(const Context& ctx, std::string_view level, long pid);

  // The autostart entry's command, empty when there is none.
  std::string UserRunCommand();

 private:
  Result<std::filesystem::path> AutostartFile();
  Status SetUserRunCommand(const std::filesystem::path& exe);
  Status DeleteUserRunCommand();
  Status RunElevated(std::string_view verb, std::string_view level);
  Result<platform::ProcessResult> Systemctl(const Context& ctx,
                                            const std::vector<std::string>& args);
  Status InstallSystemService(const Context& ctx, const std::filesystem::path& exe);
  Status StageProgram(const std::filesystem::path& exe);
  Status RemoveSystemService(const Context& ctx);
  Result<std::filesystem::path> UserHome();
  bool WaitUntilStopped(const Context& ctx, std::chrono::milliseconds limit,
                        std::chrono::milliseconds poll);

  Host& host_;
  std::vector<std::string> args_;
  Waits waits_;
};

// ---- Under systemd ----

// Whether this process was started by systemd as the service.
bool StartedAsService();

// Runs the daemon as the service: `run_daemon` on a task of its own until its
// context ends; readiness ("READY=1") and stopping ("STOPPING=1") go to
// $NOTIFY_SOCKET; SIGTERM or SIGINT ends the context and waits for the daemon.
// Call it before any other thread is started. Error: a failed readiness
// notification, or the daemon's own error when it ended by itself.
Status RunServiceHandler(const std::function<Status(const Context&)>& run_daemon);

}  // namespace hivekit::daemon::service
