// daemon/store: what the daemon remembers across restarts - its event cursor,
// the configuration the server assigned, the action queue, the local policy and
// which resources it installed itself - as five JSON files in one state
// directory, plus the inventory of installed resources read from the lock
// files. Every call reads or writes whole files; callers decide when.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "model/model.hpp"

namespace hivekit::daemon::store {

inline constexpr int kSchemaVersion = 1;

inline constexpr char kClientStateFile[] = "client_state.json";
inline constexpr char kDesiredConfigFile[] = "desired_config.json";
inline constexpr char kPendingActionsFile[] = "pending_actions.json";
inline constexpr char kPolicyFile[] = "policy.json";
inline constexpr char kInstallSourcesFile[] = "install_sources.json";

// PendingAction::Action
inline constexpr char kActionInstall[] = "install";
inline constexpr char kActionUpdate[] = "update";
inline constexpr char kActionRemove[] = "remove";

// PendingAction::Sources: why an action was planned.
inline constexpr char kSourceSkillEvent[] = "skill_event";
inline constexpr char kSourceConfigSync[] = "config_sync";
inline constexpr char kSourceStartupCheck[] = "startup_check";

// PendingAction::ExecutionPolicy
inline constexpr char kPolicyAutomatic[] = "automatic";
inline constexpr char kPolicyManual[] = "manual";
inline constexpr char kPolicyDisabled[] = "disabled";

// PendingAction::Status
inline constexpr char kStatusPending[] = "pending";
inline constexpr char kStatusRunning[] = "running";
inline constexpr char kStatusSucceeded[] = "succeeded";
inline constexpr char kStatusFailed[] = "failed";

// Origin markers of install_sources.json and InstalledSkill::Source.
inline constexpr char kOriginGroup[] = "group";
inline constexpr char kOriginManual[] = "manual";

// client_state.json: where replay and the event stream resume.
struct ClientState {
  int SchemaVersion = kSchemaVersion;  // "schemaVersion"
  std::string LastEventID;             // "lastEventId"
  std::int64_t DeviceRevision = 0;     // "deviceRevision"
  bool operator==(const ClientState&) const = default;
};

// One resource the server wants on the device, copied field for field from the
// server's record. The lists are nullopt when the server sent none or null, and
// are then written as null.
struct DesiredSkill {
  std::string Name;                    // "name"
  std::string VersionPolicy;           // "versionPolicy"
  bool VersionPolicyConflict = false;  // "versionPolicyConflict"
  // "conflictingPolicies": each element's JSON text, kept as it came and
  // never interpreted (an empty text is written as null).
  std::optional<std::vector<std::string>> ConflictingPolicies;
  std::optional<std::vector<std::string>> Sources;  // "sources"
  bool AutoInstall = false;                         // "autoInstall"
  bool AutoUpdate = false;                          // "autoUpdate"
  bool AutoRemove = false;                          // "autoRemove"
  bool operator==(const DesiredSkill&) const = default;
};

// desired_config.json: the last configuration the server assigned.
struct DesiredConfig {
  int SchemaVersion = kSchemaVersion;                      // "schemaVersion"
  std::int64_t DeviceRevision = 0;                         // "deviceRevision"
  std::optional<std::vector<DesiredSkill>> DesiredSkills;  // "desiredSkills"

  // The first entry named `name`, or null.
  const DesiredSkill* Find(std::string_view name) const;
  bool operator==(const DesiredConfig&) const = default;
};

// One queued install, update or removal.
struct PendingAction {
  std::string SkillName;             // "skillName"
  std::string TargetVersion;         // "targetVersion"; the installed version for a removal
  std::string Action;                // "action": kAction*
  std::vector<std::string> Sources;  // "sources": kSource*
  std::string ExecutionPolicy;       // "executionPolicy": kPolicy*
  std::string Status;                // "status": kStatus*
  std::int64_t NotifiedAt = 0;       // "notifiedAt": ms since the epoch; 0 = not announced
  bool AutoRemove = false;           // "autoRemove"

  // skillName@targetVersion#action: actions with equal keys are the same action.
  std::string Key() const;
  bool operator==(const PendingAction&) const = default;
};

// pending_actions.json: the queue, in insertion order.
struct PendingActions {
  int SchemaVersion = kSchemaVersion;  // "schemaVersion"
  std::vector<PendingAction> Actions;  // "actions"
  bool operator==(const PendingActions&) const = default;
};

// policy.json, which only the user writes.
struct Policy {
  int SchemaVersion = kSchemaVersion;  // "schemaVersion"
  bool AutoUpdateInstalled = false;    // "autoUpdateInstalled"
  bool operator==(const Policy&) const = default;
};

// install_sources.json: resource name to origin marker ("group" for what the
// daemon installed); a name without an entry was installed by the user.
struct InstallSources {
  int SchemaVersion = kSchemaVersion;          // "schemaVersion"
  std::map<std::string, std::string> Sources;  // "sources"
  bool operator==(const InstallSources&) const = default;
};

// One installed resource as the lock files record it (never written).
struct InstalledSkill {
  std::string Name;
  std::string Version;
  std::string Type;
  std::string Scope;   // "project" or "user"
  std::string Source;  // the install-sources marker, or "manual"
  // The lock source is the registry server. What came from a local folder or
  // git is the user's own even under a registry package's name: the registry
  // has no newer version of it.
  bool FromRegistry = true;
  bool operator==(const InstalledSkill&) const = default;
};

struct LocalInventory {
  std::map<std::string, InstalledSkill> Items;

  bool Has(std::string_view name) const;
  // The item named `name`, or null.
  const InstalledSkill* Find(std::string_view name) const;
};

// Merges `a` into `queue` by key: a new key is appended; an existing one keeps
// its place and gains a's sources, the higher-ranked execution policy
// (automatic > manual > disabled > other; a tie keeps the queued one) and a
// true autoRemove; a finished action upserted as pending becomes pending again
// with notifiedAt 0. An empty status counts as "pending". No file access.
PendingActions UpsertAction(PendingActions queue, PendingAction a);

// How many succeeded actions the queue keeps as its recent history.
inline constexpr std::size_t kKeptSucceeded = 50;

// `queue` without the succeeded actions but the last `keep` of them (in queue
// order); pending, running and failed ones all stay, in their order.
PendingActions PruneFinished(PendingActions queue, std::size_t keep = kKeptSucceeded);

// The state directory and its files. Copies share the directory's queue lock.
class Store {
 public:
  // ~/.hivekit/daemon. Errors: "获取用户主目录失败: ...", as OpenAt.
  static Result<Store> Open();
  // ~/.hivekit/daemon when it exists, creating nothing; none otherwise.
  // Error: "获取用户主目录失败: ...".
  static Result<std::optional<Store>> OpenIfPresent();
  // Creates `dir` and its parents (0755). Error: "创建状态目录 <dir> 失败: ...".
  static Result<Store> OpenAt(std::filesystem::path dir);

  const std::filesystem::path& Dir() const { return dir_; }

  // Each Load gives the defaults when the file is missing, accepts null for
  // lists and maps, and carries schemaVersion 1 whatever the file held.
  // Errors: "读取 <path> 失败: ...", "解析 <path> 失败: ...".
  // Each Save writes schemaVersion 1 atomically (two-blank indentation, final
  // line feed) and returns the writer's error unchanged.
  Result<ClientState> LoadClientState() const;
  Status SaveClientState(const ClientState& state) const;

  Result<DesiredConfig> LoadDesiredConfig() const;
  Status ReplaceDesiredConfig(const DesiredConfig& config) const;

  Result<PendingActions> LoadActions() const;
  Status SaveActions(const PendingActions& queue) const;

  Result<Policy> LoadPolicy() const;

  // A missing or null "sources" loads as an empty map.
  Result<InstallSources> LoadInstallSources() const;
  Status SaveInstallSources(const InstallSources& sources) const;

  // The enabled entries of the project lock file (working directory) and then
  // the user lock file, a user entry replacing a project entry of the same
  // name. A scope whose lock file cannot be found or read is skipped. Errors:
  // LoadInstallSources'.
  Result<LocalInventory> LoadInventory() const;

  // The source the user lock file records for `name`, or none when it holds
  // no such entry. Errors: the lock file's path or read.
  Result<std::optional<model::LockSource>> UserLockSource(std::string_view name) const;

  // Serialises read-modify-write cycles of the queue file among all threads of
  // this process that use this directory: hold it from LoadActions to
  // SaveActions, and never across slow work.
  [[nodiscard]] std::unique_lock<std::mutex> LockActions() const;

 private:
  Store(std::filesystem::path dir, std::shared_ptr<std::mutex> queue_mu)
      : dir_(std::move(dir)), queue_mu_(std::move(queue_mu)) {}

  std::filesystem::path dir_;
  std::shared_ptr<std::mutex> queue_mu_;
};

}  // namespace hivekit::daemon::store
