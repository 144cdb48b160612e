#include "daemon/store/store.hpp"

#include <climits>
#include <cstdint>
#include <filesystem>
#include <system_error>
#include <utility>

#include "base/decode.hpp"
#include "base/jsonraw.hpp"
#include "fsx/fsx.hpp"
#include "lock/lock.hpp"
#include "model/model.hpp"
#include "platform/home.hpp"

namespace hivekit::daemon::store {

namespace fs = std::filesystem;

using decode::Field;
using decode::ReadArray;
using decode::ReadBool;
using decode::ReadInt64;
using decode::ReadObject;
using decode::ReadString;
using decode::ReadStrings;
using jsonraw::Scanner;
using jsonraw::Writer;

namespace {

// ---------------------------------------------------------------- reading
//
// schemaVersion is read for its type check only: whatever it holds, the
// loaded record carries the one version this program writes.

Status ReadSchemaVersion(Scanner& s, std::string_view record) {
  // The limits span the whole 64-bit range, so a number written by a newer schema is not refused
  // for its size.
  std::int64_t ignored = 0;
  return decode::ReadInt(s, {record, "schemaVersion"}, ignored, INT64_MIN, INT64_MAX, "int");
}

Status ReadClientState(Scanner& s, ClientState& v) {
  constexpr std::string_view r = "ClientState";
  return ReadObject(s, {}, r, [&](std::string_view key) -> Status {
    if (key == "schemaVersion") return ReadSchemaVersion(s, r);
    if (key == "lastEventId") return ReadString(s, {r, "lastEventId"}, v.LastEventID);
    if (key == "deviceRevision") return ReadInt64(s, {r, "deviceRevision"}, v.DeviceRevision);
    // Unknown keys are skipped, so a file with extra fields still loads. The next save writes just
    // the known keys, and the extra ones are gone.
    return s.SkipValue();
  });
}

// A list that remembers whether it was null, as the server sent it.
Status ReadNullableStrings(Scanner& s, Field f, std::optional<std::vector<std::string>>& out) {
  bool was_null = false;
  std::vector<std::string> list;
  HK_TRY(ReadArray(s, f, "[]string", was_null, [&]() -> Status {
    // The element is added first and then filled in place. The list reaches out only after the
    // whole array was read, so a failure halfway leaves out as it was.
    list.emplace_back();
    return ReadString(s, f, list.back());
  }));
  // Null and [] stay apart: null gives nullopt, [] an engaged empty list, and each is written back
  // as it came.
  if (was_null) {
    out.reset();
  } else {
    out = std::move(list);
  }
  return {};
}

Status ReadRawList(Scanner& s, Field f, std::optional<std::vector<std::string>>& out) {
  bool was_null = false;
  std::vector<std::string> list;
  HK_TRY(ReadArray(s, f, "[]json.RawMessage", was_null, [&]() -> Status {
    // RawValue yields a view, so the text is copied into a string of its own. It is still JSON: a
    // string element keeps its quotes.
    HK_TRY_ASSIGN(std::string_view raw, s.RawValue());
    list.emplace_back(raw);
    return {};
  }));
  if (was_null) {
    out.reset();
  } else {
    out = std::move(list);
  }
  return {};
}

Status ReadDesiredSkill(Scanner& s, Field f, DesiredSkill& v) {
  constexpr std::string_view r = "DesiredSkill";
  // Keys may come in any order, and one that is absent leaves its field at the default.
  return ReadObject(s, f, r, [&](std::string_view key) -> Status {
    if (key == "name") return ReadString(s, {r, "name"}, v.Name);
    if (key == "versionPolicy") return ReadString(s, {r, "versionPolicy"}, v.VersionPolicy);
    if (key == "versionPolicyConflict")
      return ReadBool(s, {r, "versionPolicyConflict"}, v.VersionPolicyConflict);
    if (key == "conflictingPolicies")
      return ReadRawList(s, {r, "conflictingPolicies"}, v.ConflictingPolicies);
    if (key == "sources") return ReadNullableStrings(s, {r, "sources"}, v.Sources);
    if (key == "autoInstall") return ReadBool(s, {r, "autoInstall"}, v.AutoInstall);
    if (key == "autoUpdate") return ReadBool(s, {r, "autoUpdate"}, v.AutoUpdate);
    if (key == "autoRemove") return ReadBool(s, {r, "autoRemove"}, v.AutoRemove);
    return s.SkipValue();
  });
}

Status ReadDesiredConfig(Scanner& s, DesiredConfig& v) {
  constexpr std::string_view r = "DesiredConfig";
  return ReadObject(s, {}, r, [&](std::string_view key) -> Status {
    if (key == "schemaVersion") return ReadSchemaVersion(s, r);
    if (key == "deviceRevision") return ReadInt64(s, {r, "deviceRevision"}, v.DeviceRevision);
    if (key == "desiredSkills") {
      Field f{r, "desiredSkills"};
      bool was_null = false;
      std::vector<DesiredSkill> list;
      // The list is built apart from v, so a bad entry does not leave half a configuration in it.
      HK_TRY(ReadArray(s, f, "[]store.DesiredSkill", was_null, [&]() -> Status {
        list.emplace_back();
        return ReadDesiredSkill(s, f, list.back());
      }));
      if (was_null) {
        v.DesiredSkills.reset();
      } else {
        v.DesiredSkills = std::move(list);
      }
      return {};
    }
    return s.SkipValue();
  });
}

Status ReadPendingAction(Scanner& s, Field f, PendingAction& v) {
  constexpr std::string_view r = "PendingAction";
  return ReadObject(s, f, r, [&](std::string_view key) -> Status {
    if (key == "skillName") return ReadString(s, {r, "skillName"}, v.SkillName);
    if (key == "targetVersion") return ReadString(s, {r, "targetVersion"}, v.TargetVersion);
    if (key == "action") return ReadString(s, {r, "action"}, v.Action);
    if (key == "sources") return ReadStrings(s, {r, "sources"}, v.Sources);
    if (key == "executionPolicy") return ReadString(s, {r, "executionPolicy"}, v.ExecutionPolicy);
    if (key == "status") return ReadString(s, {r, "status"}, v.Status);
    if (key == "notifiedAt") return ReadInt64(s, {r, "notifiedAt"}, v.NotifiedAt);
    if (key == "autoRemove") return ReadBool(s, {r, "autoRemove"}, v.AutoRemove);
    return s.SkipValue();
  });
}

Status ReadPendingActions(Scanner& s, PendingActions& v) {
  constexpr std::string_view r = "PendingActions";
  return ReadObject(s, {}, r, [&](std::string_view key) -> Status {
    if (key == "schemaVersion") return ReadSchemaVersion(s, r);
    if (key == "actions") {
      Field f{r, "actions"};
      bool was_null = false;
      std::vector<PendingAction> list;
      HK_TRY(ReadArray(s, f, "[]store.PendingAction", was_null, [&]() -> Status {
        list.emplace_back();
        return ReadPendingAction(s, f, list.back());
      }));
      // Null and [] both end as an empty queue here, so was_null is not consulted.
      v.Actions = std::move(list);
      return {};
    }
    return s.SkipValue();
  });
}

Status ReadPolicy(Scanner& s, Policy& v) {
  constexpr std::string_view r = "Policy";
  return ReadObject(s, {}, r, [&](std::string_view key) -> Status {
    if (key == "schemaVersion") return ReadSchemaVersion(s, r);
    if (key == "autoUpdateInstalled")
      return ReadBool(s, {r, "autoUpdateInstalled"}, v.AutoUpdateInstalled);
    return s.SkipValue();
  });
}

Status ReadInstallSources(Scanner& s, InstallSources& v) {
  constexpr std::string_view r = "InstallSources";
  return ReadObject(s, {}, r, [&](std::string_view key) -> Status {
    if (key == "schemaVersion") return ReadSchemaVersion(s, r);
    if (key == "sources") return decode::ReadStringMap(s, {r, "sources"}, v.Sources);
    return s.SkipValue();
  });
}

// ---------------------------------------------------------------- writing

void WriteStrings(Writer& w, const std::vector<std::string>& list) {
  w.BeginArray();
  for (const auto& s : list) w.String(s);
  w.EndArray();
}

void WriteNullableStrings(Writer& w, const std::optional<std::vector<std::string>>& list) {
  // Absent lists are written as null rather than left out, which keeps the key present in the
  // file.
  if (!list) {
    w.Null();
    return;
  }
  WriteStrings(w, *list);
}

Status WriteDesiredSkill(Writer& w, const DesiredSkill& v) {
  w.BeginObject();
  w.Key("name");
  w.String(v.Name);
  w.Key("versionPolicy");
  w.String(v.VersionPolicy);
  w.Key("versionPolicyConflict");
  w.Bool(v.VersionPolicyConflict);
  w.Key("conflictingPolicies");
  if (!v.ConflictingPolicies) {
    w.Null();
  } else {
    w.BeginArray();
    for (const auto& raw : *v.ConflictingPolicies) {
      // An empty text is not JSON, and writing nothing would lose the element. Null keeps the
      // number and order of the elements.
      if (raw.empty()) {
        w.Null();
        continue;
      }
      // The stored text is fitted to the indentation of the file. This is the one step of the
      // function that can fail, hence its Status.
      if (auto st = w.Reindented(raw); !st) return Wrap("marshal json", st.error());
    }
    w.EndArray();
  }
  w.Key("sources");
  WriteNullableStrings(w, v.Sources);
  w.Key("autoInstall");
  w.Bool(v.AutoInstall);
  w.Key("autoUpdate");
  w.Bool(v.AutoUpdate);
  w.Key("autoRemove");
  w.Bool(v.AutoRemove);
  w.EndObject();
  return {};
}

void WritePendingAction(Writer& w, const PendingAction& v) {
  w.BeginObject();
  w.Key("skillName");
  w.String(v.SkillName);
  w.Key("targetVersion");
  w.String(v.TargetVersion);
  w.Key("action");
  w.String(v.Action);
  w.Key("sources");
  // An action's sources are a plain list, so an empty one is written as [] and not as null.
  WriteStrings(w, v.Sources);
  w.Key("executionPolicy");
  w.String(v.ExecutionPolicy);
  w.Key("status");
  w.String(v.Status);
  w.Key("notifiedAt");
  w.Int(v.NotifiedAt);
  w.Key("autoRemove");
  w.Bool(v.AutoRemove);
  w.EndObject();
}

// Opens the top-level object with the schema version every file starts with.
Writer Begin() {
  Writer w(JsonStyle::kIndented);
  w.BeginObject();
  w.Key("schemaVersion");
  w.Int(kSchemaVersion);
  return w;
}

Status Finish(Writer& w, const fs::path& path) {
  // Closes the object Begin opened, so arrays and objects nested in it must be closed by now. The
  // text is complete before the disk is touched, and the atomic write leaves the old file in place
  // if it fails.
  w.EndObject();
  std::string text = w.Take();
  text += '\n';
  return fsx::AtomicWriteText(path, text);
}

// ---------------------------------------------------------------- files

template <class T, class Read>
Result<T> LoadFile(const fs::path& path, Read&& read) {
  auto text = fsx::ReadFileIfExists(path);
  if (!text) return Wrap("读取 " + path.string() + " 失败", text.error());
  // Only a missing file yields defaults. One that exists but cannot be read or parsed is an error,
  // so damaged state is not mistaken for a first start.
  if (!text->has_value()) return T{};
  auto value = decode::ParseWhole<T>(**text, read);
  if (!value) return Wrap("解析 " + path.string() + " 失败", value.error());
  value->SchemaVersion = kSchemaVersion;
  return value;
}

std::shared_ptr<std::mutex> QueueMutexFor(const fs::path& dir) {
  // The registry is static and its entries are not removed, so a directory keeps one mutex even
  // after its last Store is gone.
  static std::mutex registry_mu;
  static std::map<std::string, std::shared_ptr<std::mutex>> registry;
  std::error_code ec;
  // A relative and an absolute spelling of a directory must lead to the same mutex: from /home/u,
  // both state/./d and /home/u/state/d give /home/u/state/d. If the absolute path cannot be
  // formed, the path as given is the key.
  fs::path key = fs::absolute(dir, ec);
  if (ec) key = dir;
  // Covers lookup and creation together; otherwise two threads opening the same directory could
  // each create a mutex and then not exclude each other.
  std::lock_guard guard(registry_mu);
  auto& slot = registry[key.lexically_normal().string()];
  if (!slot) slot = std::make_shared<std::mutex>();
  return slot;
}

}  // namespace

const DesiredSkill* DesiredConfig::Find(std::string_view name) const {
  // A null list is searched like an empty one.
  if (!DesiredSkills) return nullptr;
  for (const auto& d : *DesiredSkills) {
    // The pointer refers into this configuration's own list and is valid only while that list is
    // unchanged.
    if (d.Name == name) return &d;
  }
  return nullptr;
}

bool LocalInventory::Has(std::string_view name) const { return Find(name) != nullptr; }

const InstalledSkill* LocalInventory::Find(std::string_view name) const {
  // The map compares std::string keys, so the view is copied for the lookup. The returned pointer
  // lives as long as the item in the map.
  auto it = Items.find(std::string(name));
  return it == Items.end() ? nullptr : &it->second;
}

Result<Store> Store::Open() {
  auto home = platform::HomeDir();
  if (!home) return Wrap("获取用户主目录失败", home.error());
  return OpenAt(*home / ".hivekit" / "daemon");
}

Result<std::optional<Store>> Store::OpenIfPresent() {
  auto home = platform::HomeDir();
  if (!home) return Wrap("获取用户主目录失败", home.error());
  fs::path dir = *home / ".hivekit" / "daemon";
  std::error_code ec;
  if (!fs::is_directory(dir, ec)) return std::optional<Store>();
  auto mu = QueueMutexFor(dir);
  return std::optional<Store>(Store(std::move(dir), std::move(mu)));
}

Result<Store> Store::OpenAt(fs::path dir) {
  if (auto st = fsx::MkdirAll(dir, 0755); !st)
    return Wrap("创建状态目录 " + dir.string() + " 失败", st.error());
  // The mutex is looked up before dir is moved into the Store; inside the same call the path could
  // already be empty.
  auto mu = QueueMutexFor(dir);
  return Store(std::move(dir), std::move(mu));
}

std::unique_lock<std::mutex> Store::LockActions() const {
  // The caller must keep the returned lock in a variable, since dropping it unlocks at once. The
  // mutex is not recursive: a thread that already holds it must not ask again.
  return std::unique_lock<std::mutex>(*queue_mu_);
}

Result<ClientState> Store::LoadClientState() const {
  return LoadFile<ClientState>(dir_ / kClientStateFile, ReadClientState);
}

Status Store::SaveClientState(const ClientState& state) const {
  // The whole record is replaced. To change just the cursor, load the state first, or the device
  // revision falls back to the default.
  Writer w = Begin();
  w.Key("lastEventId");
  w.String(state.LastEventID);
  w.Key("deviceRevision");
  w.Int(state.DeviceRevision);
  return Finish(w, dir_ / kClientStateFile);
}

Result<DesiredConfig> Store::LoadDesiredConfig() const {
  return LoadFile<DesiredConfig>(dir_ / kDesiredConfigFile, ReadDesiredConfig);
}

Status Store::ReplaceDesiredConfig(const DesiredConfig& config) const {
  Writer w = Begin();
  w.Key("deviceRevision");
  w.Int(config.DeviceRevision);
  w.Key("desiredSkills");
  // Null is kept apart from an empty list, so a load gives back what was saved.
  if (!config.DesiredSkills) {
    w.Null();
  } else {
    w.BeginArray();
    // A failing entry returns before Finish, so the configuration already on disk stays untouched.
    for (const auto& d : *config.DesiredSkills) HK_TRY(WriteDesiredSkill(w, d));
    w.EndArray();
  }
  return Finish(w, dir_ / kDesiredConfigFile);
}

Result<PendingActions> Store::LoadActions() const {
  return LoadFile<PendingActions>(dir_ / kPendingActionsFile, ReadPendingActions);
}

Status Store::SaveActions(const PendingActions& queue) const {
  Writer w = Begin();
  w.Key("actions");
  w.BeginArray();
  // Written in queue order, which LoadActions restores, so an action keeps its place across
  // restarts.
  for (const auto& a : queue.Actions) WritePendingAction(w, a);
  w.EndArray();
  return Finish(w, dir_ / kPendingActionsFile);
}

Result<Policy> Store::LoadPolicy() const {
  // Without a policy file AutoUpdateInstalled is false.
  return LoadFile<Policy>(dir_ / kPolicyFile, ReadPolicy);
}

Result<InstallSources> Store::LoadInstallSources() const {
  return LoadFile<InstallSources>(dir_ / kInstallSourcesFile, ReadInstallSources);
}

Status Store::SaveInstallSources(const InstallSources& sources) const {
  Writer w = Begin();
  w.Key("sources");
  w.BeginObject();
  // The map iterates in name order, so equal contents give the same text.
  for (const auto& [name, origin] : sources.Sources) {
    w.Key(name);
    w.String(origin);
  }
  w.EndObject();
  return Finish(w, dir_ / kInstallSourcesFile);
}

Result<LocalInventory> Store::LoadInventory() const {
  HK_TRY_ASSIGN(InstallSources sources, LoadInstallSources());
  LocalInventory inv;
  for (const char* scope : {model::kScopeProject, model::kScopeUser}) {
    auto path = lock::GetLockPath(scope);
    if (!path) continue;
    auto lf = lock::ReadLock(*path);
    if (!lf) continue;
    for (const auto& [name, entry] : lf->Resources) {
      if (entry.Disabled) continue;
      std::string origin = kOriginManual;
      if (auto it = sources.Sources.find(name); it != sources.Sources.end() && !it->second.empty())
        origin = it->second;
      inv.Items.insert_or_assign(
          name, InstalledSkill{name, entry.Version, entry.Type, scope, std::move(origin),
                               entry.Source.Type == model::kLockSourceServer});
    }
  }
  return inv;
}

Result<std::optional<model::LockSource>> Store::UserLockSource(std::string_view name) const {
  HK_TRY_ASSIGN(auto path, lock::GetLockPath(model::kScopeUser));
  HK_TRY_ASSIGN(auto lf, lock::ReadLock(path));
  auto it = lf.Resources.find(std::string(name));
  if (it == lf.Resources.end()) return std::optional<model::LockSource>();
  return std::optional<model::LockSource>(it->second.Source);
}

}  // namespace hivekit::daemon::store
