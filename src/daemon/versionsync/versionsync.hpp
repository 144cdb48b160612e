// daemon::versionsync: moving a running daemon to the caller's newer
// executable, never to an older one. The running daemon is asked over IPC
// which build it is; an older user-level daemon is switched to the caller's
// executable and waited for; what cannot be done now (the system service,
// which only an elevated install replaces, or a failed switch) is kept in the
// restart-required record until a daemon of that version or newer runs.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/context.hpp"
#include "base/error.hpp"
#include "daemon/ipc/ipc.hpp"

namespace hivekit::daemon::service {
class Manager;
}

namespace hivekit::daemon::versionsync {

struct BinaryIdentity {
  std::string Version;
  std::string Build;     // left out of JSON when empty
  std::string Artifact;  // left out of JSON when empty
  bool operator==(const BinaryIdentity&) const = default;
};

// The three fields with blanks trimmed.
BinaryIdentity NormalizeIdentity(const BinaryIdentity& id);
// Only the versions take part: 1 identical texts; 0 either does not parse;
// 3 b is newer, or equal in number but written differently; 2 a is newer.
int CompareBinaryIdentity(const BinaryIdentity& a, const BinaryIdentity& b);
// "<version>[+build.<build>][#<artifact>]".
std::string IdentityText(const BinaryIdentity& id);

nlohmann::ordered_json IdentityToJSON(const BinaryIdentity& id);

// ~/.hivekit/restart-required.json.
struct RestartRequired {
  std::string ServiceLevel;
  BinaryIdentity Expected;
  BinaryIdentity Previous;
  std::string TargetPath;
  std::string Reason;
  std::int64_t UpdatedAt = 0;  // ms since 1970-01-01 UTC
  bool operator==(const RestartRequired&) const = default;
};

nlohmann::ordered_json RecordToJSON(const RestartRequired& r);
Result<RestartRequired> ParseRecord(std::string_view text);

// The record in the data folder `dir` (~/.hivekit outside tests). Saving and
// clearing take the record's lock (its path with ".lock", 3 s).
class RecordStore {
 public:
  explicit RecordStore(std::filesystem::path dir) : dir_(std::move(dir)) {}
  std::filesystem::path Path() const { return dir_ / "restart-required.json"; }
  // nullopt when there is none; read and decode failures returned.
  Result<std::optional<RestartRequired>> Read() const;
  // Writes `r` unless the stored record already expects that version text or
  // a newer one (the record only moves forward).
  Status Save(const RestartRequired& r) const;
  // Deletes the record once `running` is its expected version or newer.
  Status ClearIfSatisfied(const BinaryIdentity& running) const;

 private:
  std::filesystem::path dir_;
};

// The states of a synchronisation.
inline constexpr char kUnversioned[] = "unversioned";
inline constexpr char kIdentityConflict[] = "identity_conflict";
inline constexpr char kCallerOutdated[] = "caller_outdated";
inline constexpr char kNotRunning[] = "not_running";
inline constexpr char kNotInstalled[] = "not_installed";
inline constexpr char kCurrent[] = "current";
inline constexpr char kNewerDaemon[] = "newer_daemon";
inline constexpr char kRestartRequired[] = "restart_required";
inline constexpr char kRestarted[] = "restarted";
inline constexpr char kUnmanagedRunning[] = "unmanaged_running";

struct SyncResult {
  std::string State;
  std::string ServiceLevel;  // left out of JSON when empty
  BinaryIdentity Expected, Previous, Current;
  bool Restarted = false;
};
nlohmann::ordered_json ResultToJSON(const SyncResult& r);

// What the synchronisation reaches; SystemDeps gives the real ones.
struct Deps {
  std::function<std::string()> CurrentLevel;
  std::function<bool(std::string_view level)> Installed;
  std::function<Result<ipc::IPCResponse>(const Context&, std::string_view command)> SendIPC;
  std::function<Result<bool>(const Context&, std::string_view level, long pid)> OwnsPID;
  std::function<Status(const Context&, std::string_view level, const std::filesystem::path&,
                       bool interactive)>
      Activate;
  // The data folder holding the record and the transaction lock; empty:
  // ~/.hivekit.
  std::filesystem::path DataDir;
  std::function<std::int64_t()> NowMs;  // empty: the clock
  std::chrono::nanoseconds PollInterval{std::chrono::milliseconds(250)};
  std::chrono::nanoseconds WaitLimit{std::chrono::seconds(15)};
};

// The operations of `manager`, the daemon's IPC and ~/.hivekit.
Deps SystemDeps(service::Manager& manager);

// Brings the running daemon to `caller` (the executable at `target_path`)
// under the transaction lock (version-sync.lock, 30 s). The result is filled
// as far as the synchronisation got, also when it failed.
std::pair<SyncResult, Status> EnsureRunningServiceVersion(const Context& ctx,
                                                          const BinaryIdentity& caller,
                                                          std::string_view target_path,
                                                          bool interactive, const Deps& deps);

}  // namespace hivekit::daemon::versionsync
