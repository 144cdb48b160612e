// runtime: the traces a running daemon leaves for other processes and for
// people: its folders under ~/.hivekit (locks, run, logs), the single-instance
// lock, the pid file, the status file, and the log with secrets masked.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "platform/filelock.hpp"

namespace hivekit::daemon::runtime {

// ---- Folders (created on demand with their missing parents) ----

// ~/.hivekit. Error: "resolve home directory: ...".
Result<std::filesystem::path> DataDir();
// ~/.hivekit/locks (0755).
Result<std::filesystem::path> LocksDir();
// ~/.hivekit/run, set to 0700 on every call; a link or non-folder there is refused.
Result<std::filesystem::path> RunDir();
// ~/.hivekit/logs (0755).
Result<std::filesystem::path> LogsDir();

// ---- Single-instance lock ----

// Payload of the "daemon already running" error.
struct AlreadyRunning {};
// True when `err` says another daemon holds the lock.
bool IsAlreadyRunning(const Error& err);

// One daemon per user: an open-file-description lock on the lock file, held
// while this object lives. The system drops it when the holder ends, however
// it ends, so a crashed daemon's lock is free at once and a live one is never
// taken over. The (empty) file stays behind; only the lock says who runs.
class InstanceLock {
 public:
  InstanceLock() = default;
  InstanceLock(InstanceLock&&) noexcept = default;
  InstanceLock& operator=(InstanceLock&&) noexcept = default;

  // Takes the lock on `lock_path` without waiting. Errors: "daemon already
  // running" (IsAlreadyRunning) while another holder lives; "lock <path>: ..."
  // when the file cannot be opened (a symbolic link there is refused).
  [[nodiscard]] static Result<InstanceLock> Acquire(const std::filesystem::path& lock_path);
  // Drops the lock (also done on destruction).
  void Release();
  bool Held() const { return file_.IsOpen(); }

 private:
  explicit InstanceLock(platform::LockFile file) : file_(std::move(file)) {}
  platform::LockFile file_;
};

// The lock of this user's daemon: LocksDir()/daemon.lock.
Result<InstanceLock> AcquireSingleInstance();

// ---- Pid file (run folder/daemon.pid: decimal, no line feed, 0600) ----

// Removes a stale daemon.sock and daemon.pid from the run folder; failures ignored.
void CleanupStale(const std::filesystem::path& run_dir);
// Writes this process's id; failures ignored.
void WritePID(const std::filesystem::path& run_dir);
// Removes the pid file; failures ignored.
void RemovePID(const std::filesystem::path& run_dir);
// True when the pid file names a process that runs and whose executable path
// (lower-cased) contains "hivekit", or whose path cannot be read.
bool IsPidFileRunning(const std::filesystem::path& pid_file);
// The same for this user's run folder.
bool IsPidFileRunning();

// ---- Status file (run folder/status.json) ----

// The last action the daemon could not carry out ("lastFailure").
struct ActionFailure {
  std::string Action;   // "action": the action's key, name@version#action
  std::string Error;    // "error": why, secrets masked
  std::int64_t At = 0;  // "at": ms since 1970-01-01 UTC
  bool operator==(const ActionFailure&) const = default;
};

struct StatusInfo {
  std::string State;  // "starting", "running", "credential_expired", "stopped"
  std::string DeviceID;
  std::int64_t Pid = 0;
  std::string AgentVersion, AgentBuild, AgentArtifact, ServiceLevel;
  bool ManagedService = false;
  std::string Detail;
  std::int64_t UpdatedAt = 0;  // ms since 1970-01-01 UTC
  std::optional<ActionFailure> LastFailure;

  bool operator==(const StatusInfo&) const = default;
};

// The record with its keys in file order; empty strings, a false
// managedService and an absent lastFailure left out.
nlohmann::ordered_json StatusToJSON(const StatusInfo& s);
// Decodes a status document. Error: the decoder's text.
Result<StatusInfo> ParseStatus(std::string_view text);
// A missing file gives State "stopped" and no error; a read or decode failure
// gives the error.
Result<StatusInfo> ReadStatus(const std::filesystem::path& status_file);
// The same for this user's run folder.
Result<StatusInfo> ReadStatus();

// Who writes the status: the running executable and how it was started.
struct AgentIdentity {
  std::string Version, Build, Artifact;
  std::string ServiceLevel;  // "user", "system" or empty
};

// The daemon's writer of its status file. Writes are serialised and replace
// the whole file atomically (a link at the path is replaced, never followed;
// the file is owner-only); their failures are ignored. Thread-safe.
class StatusWriter {
 public:
  // `device_id` is read at each write (it takes the daemon's own lock).
  StatusWriter(std::filesystem::path status_file, AgentIdentity identity,
               std::function<std::string()> device_id);

  // A fresh record: this state, the masked detail, the current device id,
  // this process, now.
  void Write(std::string_view state, std::string_view detail);
  // Rewrites the file with its own state and detail when it was written by
  // this process and holds a state; another process's status is left alone.
  void Touch();
  // Records `action` (a queued action's key) as the last one that failed,
  // and why; every later write carries it.
  void NoteFailure(std::string_view action, std::string_view error);
  // Forgets the recorded failure when it was an action on `resource`, which
  // has now gone through.
  void ClearFailureOf(std::string_view resource);
  const std::filesystem::path& Path() const { return path_; }

 private:
  void WriteLocked(std::string_view state, std::string_view detail);
  // Touch under the lock.
  void RewriteLocked();

  std::mutex mu_;
  std::filesystem::path path_;
  AgentIdentity identity_;
  std::function<std::string()> device_id_;
  std::optional<ActionFailure> last_failure_;
};

// ---- Masking ----

// `text` with secrets replaced by "****": the value after token, refresh-token,
// access_token, accessToken, device-token and any other *token key, after
// authorization (scheme and credential alike) and after cookie / set-cookie
// (every pair), in plain, query-string and JSON forms; and every literal
// secret registered with RegisterSecret.
std::string MaskSecrets(std::string_view text);
// Remembers a secret value (an access or refresh token) so that it is masked
// wherever it appears, whatever precedes it. The newest few are kept; values
// shorter than 8 characters are ignored.
void RegisterSecret(std::string_view secret);

// ---- Log ----

// Where log lines go. Write is called with whole lines, one at a time.
class LogOutput {
 public:
  virtual ~LogOutput() = default;
  virtual void Write(std::string_view line) = 0;
};

// A log file above this size is emptied when the daemon starts.
inline constexpr std::uint64_t kMaxLogBytes = 2097152;  // 2 MiB

// Standard error plus LogsDir()/daemon.log (emptied first when above
// kMaxLogBytes, else appended to; 0600). Standard error alone when the folder
// or the file cannot be opened.
std::unique_ptr<LogOutput> BuildLogWriter();
// The same with the log file `log_file`.
std::unique_ptr<LogOutput> BuildLogWriter(const std::filesystem::path& log_file);

// The daemon's logger: "2026-12-14T08:20:49 [INFO] message", local time,
// secrets masked, one whole line per call from any thread, the message's
// control characters (line feeds too) escaped as EscapeControls does. Debugf
// writes only when verbose. The methods are those the planner's logger
// interface names.
class Logger {
 public:
  using Clock = std::function<std::chrono::system_clock::time_point()>;
  explicit Logger(std::shared_ptr<LogOutput> out, bool verbose = false, Clock now = {});

  void Infof(const char* format, ...) __attribute__((format(printf, 2, 3)));
  void Warnf(const char* format, ...) __attribute__((format(printf, 2, 3)));
  void Errorf(const char* format, ...) __attribute__((format(printf, 2, 3)));
  void Debugf(const char* format, ...) __attribute__((format(printf, 2, 3)));
  // One line of an already formatted message; `level` is "INFO", "WARN", ...
  void Line(std::string_view level, std::string_view message);
  bool Verbose() const { return verbose_; }

 private:
  std::shared_ptr<LogOutput> out_;
  bool verbose_;
  Clock now_;
  std::mutex mu_;
};

}  // namespace hivekit::daemon::runtime
