// The store's whole operations: each takes the cross-process mutation lock, and
// Install undoes its own partial changes when a step fails.
#include <algorithm>
#include <chrono>
#include <functional>
#include <system_error>

#include "base/strings.hpp"
#include "claudeplugin/claudeplugin.hpp"
#include "claudeplugin/internal.hpp"
#include "config/config.hpp"
#include "flock/flock.hpp"
#include "fsx/fsx.hpp"
#include "logx/logx.hpp"
#include "platform/symlink.hpp"
#include "platform/syserror.hpp"

namespace hivekit::claudeplugin {

namespace fs = std::filesystem;
using internal::RemoveManagedDir;

namespace {

// The longest wait handed to flock::Acquire when another process holds the mutation lock.
constexpr std::chrono::seconds kLockWait{30};

// Lets each step pass. An observer that returns an error instead makes Install fail at that step
// and roll back.
class PassingObserver final : public InstallObserver {
 public:
  Status StepDone(InstallStep) const override { return {}; }
};

// Undo actions recorded as Install goes, run from last to first on failure.
class Rollback {
 public:
  // The marketplace folder is kept because RemoveManagedDir needs it as the root when a created
  // folder is undone.
  explicit Rollback(fs::path marketplace) : marketplace_(std::move(marketplace)) {}

  // Remembers the file's bytes (or that it did not exist) to put them back.
  Status SnapshotFile(const fs::path& path) {
    // Must run before the step that changes the file, since the bytes read here are what a
    // rollback writes back.
    auto text = internal::ReadFileIfExists(path);
    if (!text) return Wrap("快照 " + path.string(), text.error());
    // An existing but empty file still holds a value here, so it is restored as an empty file and
    // not deleted.
    if (*text) {
      undo_.push_back([path, bytes = std::move(**text)]() -> Status {
        if (auto st = fsx::AtomicWriteText(path, bytes); !st)
          return Wrap("回滚还原 " + path.string(), st.error());
        return {};
      });
    } else {
      undo_.push_back([path]() -> Status {
        std::error_code ec;
        // Removing a file that does not exist is no error, so this undo also works when the step
        // failed before creating it.
        fs::remove(path, ec);
        if (ec) return Wrap("回滚删除 " + path.string(), platform::PathError("remove", path, ec));
        return {};
      });
    }
    return {};
  }

  // A folder this install creates is removed again; one that existed is left.
  void SnapshotDir(const fs::path& dir) {
    std::error_code ec;
    // Looks at the entry itself, not at a link's target, so even a dangling link counts as
    // existing. A status that cannot be read is not not_found either, and the folder is then left
    // alone.
    if (fs::symlink_status(dir, ec).type() != fs::file_type::not_found) return;
    // The action holds a pointer to this Rollback, so the object must stay where it is, neither
    // moved nor copied, until Run is done.
    undo_.push_back([this, dir]() -> Status {
      if (auto st = RemoveManagedDir(marketplace_, dir); !st)
        return Wrap("回滚删除 " + dir.string(), st.error());
      return {};
    });
  }

  // Runs every action; a failing one is only a warning, so the rest still run.
  void Run() {
    // Going backwards takes away the references first: the settings, ledger and manifest are put
    // back before the version folder they point to is removed.
    for (auto it = undo_.rbegin(); it != undo_.rend(); ++it)
      if (auto st = (*it)(); !st)
        logx::Warn("回滚时出错(已继续处理其余项): " + st.error().message());
    undo_.clear();
  }

 private:
  fs::path marketplace_;
  std::vector<std::function<Status()>> undo_;
};

// Callers keep the returned lock in a local until they return, so a whole operation, including a
// rollback, runs under it.
[[nodiscard]] Result<flock::Lock> AcquireMutationLock(const Context& ctx) {
  HK_TRY_ASSIGN(auto data, config::GetDataDir());
  // The lock file lies directly in the data folder, which may not exist yet on a first run.
  if (auto st = fsx::MkdirAll(data); !st) return Wrap("创建数据目录 " + data.string(), st.error());
  HK_TRY_ASSIGN(auto path, MutationLockPath());
  auto lock = flock::Acquire(ctx, path, kLockWait);
  if (!lock)
    return Wrap("获取 Claude Plugin 声明写锁失败(可能有其他 hivekit 进程正在修改)", lock.error());
  return lock;
}

Status RequireClaude() {
  HK_TRY_ASSIGN(auto present, ClaudeDetected());
  if (!present) return Fail("未检测到 ~/.claude —— 请先安装并至少运行一次 Claude Code");
  return {};
}

// The source's manifest must carry the resource's name, or enabling and
// uninstalling would look for the plugin under another id.
Status ValidateSourceManifest(const fs::path& source, std::string_view name) {
  fs::path path = source / ".claude-plugin" / "plugin.json";
  auto text = internal::ReadWholeFile(path);
  if (!text) return Wrap("Plugin 缺少 .claude-plugin/plugin.json", text.error());
  std::string manifest_name;
  auto manifest = internal::RawObject::Parse(*text);
  if (!manifest) return Wrap("解析 " + path.string(), manifest.error());
  if (const std::string* raw = manifest->Find("name")) {
    auto decoded = internal::DecodeString(*raw, "\"name\"");
    if (!decoded) return Wrap("解析 " + path.string(), decoded.error());
    manifest_name = std::move(*decoded);
  }
  if (manifest_name != name)
    return Fail("Plugin manifest 的 name=" + Quote(manifest_name) + " 与资源名 " + Quote(name) +
                " 不一致 —— 两者必须相同，否则启停与卸载会找不到目标");
  return {};
}

// Copies the source next to the version folder first and swaps it in only when
// the copy is complete, so a failed copy never leaves a half-written version
// (and a source that is the version folder itself is not deleted before it is
// read).
Status PlacePlugin(const fs::path& marketplace, const fs::path& source,
                   const fs::path& version_dir) {
  if (auto st = fsx::MkdirAll(version_dir.parent_path()); !st)
    return Wrap("复制 Plugin 到 " + version_dir.string(),
                st.error().Wrap("mkdir " + version_dir.parent_path().string()));
  // A name of this run's own: two runs placing the same version never copy
  // into one folder, and a killed run's copy is swept by a later one.
  fs::path staging = fsx::TempPath(version_dir.parent_path());
  // A plugin is often a checkout: its .git and node_modules are no part of it.
  if (auto st = fsx::CopyDir(source, staging, platform::SystemLinks(), fsx::kUnpackagedNames);
      !st) {
    (void)RemoveManagedDir(marketplace, staging);
    return Wrap("复制 Plugin 到 " + version_dir.string(), st.error());
  }
  if (auto st = RemoveManagedDir(marketplace, version_dir); !st) {
    (void)RemoveManagedDir(marketplace, staging);
    return st;
  }
  std::error_code ec;
  fs::rename(staging, version_dir, ec);
  if (ec) {
    (void)RemoveManagedDir(marketplace, staging);
    return Wrap("复制 Plugin 到 " + version_dir.string(),
                platform::PathError("rename", staging, ec));
  }
  return {};
}

// Gives the placed copy the manifest its source lacks. The copy's own
// .claude-plugin, if any, came from the source: a link there is replaced, never
// written through.
Status WriteManifest(const fs::path& marketplace, const fs::path& version_dir,
                     std::string_view text) {
  const fs::path dir = version_dir / ".claude-plugin";
  std::error_code ec;
  if (fs::symlink_status(dir, ec).type() == fs::file_type::symlink)
    HK_TRY(RemoveManagedDir(marketplace, dir));
  const fs::path file = dir / "plugin.json";
  if (auto st = fsx::AtomicWriteText(file, text); !st)
    return Wrap("写入 " + file.string(), st.error());
  return {};
}

// Removes the plugin's version folders that no ledger record names.
Result<std::vector<std::string>> CleanupPluginVersions(std::string_view name) {
  HK_TRY_ASSIGN(auto marketplace, MarketplaceDir());
  HK_TRY_ASSIGN(auto plugin_dir, PluginDir(name));
  HK_TRY_ASSIGN(auto ledger, LedgerPath());

  std::vector<fs::path> folders;
  std::error_code ec;
  fs::directory_iterator it(plugin_dir, ec);
  // No plugin folder means there is nothing to clean, which is a success with no messages.
  if (ec == std::errc::no_such_file_or_directory) return std::vector<std::string>{};
  if (ec) return Wrap("读取 " + plugin_dir.string(), platform::PathError("open", plugin_dir, ec));
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    // Another run's copy in progress, not a version; the temporaries' own
    // sweep takes it once its run is gone.
    if (it->path().filename().string().starts_with(fsx::kTempPrefix)) continue;
    std::error_code type_ec;
    // Links and plain files are passed over, as is an entry whose type cannot be read; only real
    // directories count as versions.
    if (it->symlink_status(type_ec).type() == fs::file_type::directory)
      folders.push_back(it->path());
  }
  // A failed increment turns the iterator into the end iterator and so ends the loop. The error
  // has to be checked here, or a partial listing would pass for a full one.
  if (ec)
    return Wrap("读取 " + plugin_dir.string(), platform::PathError("readdirent", plugin_dir, ec));
  // Directory order is unspecified, so sorting keeps the messages in a stable order. It compares
  // text, not version numbers: 1.10.0 comes before 1.9.0.
  std::sort(folders.begin(), folders.end());

  std::vector<std::string> messages;
  if (folders.empty()) {
    fs::remove(plugin_dir, ec);  // only when empty; anything left there stays
    return messages;
  }
  // Read before the first deletion, so a ledger that cannot be read stops the cleanup with every
  // folder still in place.
  HK_TRY_ASSIGN(auto referenced, internal::LedgerInstallPaths(ledger));
  bool kept = false;
  for (const auto& folder : folders) {
    // Compares path text exactly. The ledger must spell a path as PluginVersionDir does, or a
    // version in use looks unreferenced.
    if (referenced.contains(folder.string())) {
      kept = true;
      continue;
    }
    HK_TRY(RemoveManagedDir(marketplace, folder));
    messages.push_back("已删除 Plugin 实体 " + folder.string());
  }
  if (!kept) fs::remove(plugin_dir, ec);
  return messages;
}

// Fills what all operations share; Install adds the version and install path itself.
PluginResult NewResult(const Target& target) {
  PluginResult r;
  r.PluginID = PluginID(target.Name);
  r.Marketplace = kMarketplaceName;
  r.Scope = target.Scope;
  return r;
}

}  // namespace

// One stateless object serves all callers and lives until the program ends, so the reference stays
// valid.
const InstallObserver& PassingInstallObserver() {
  static const PassingObserver observer;
  return observer;
}

Result<PluginResult> Install(const Context& ctx, const fs::path& source,
                             std::string_view description, const Target& target,
                             const InstallObserver& observer,
                             std::string_view manifest_if_missing) {
  HK_TRY(Validate(target, true));
  HK_TRY(RequireClaude());
  std::error_code ec;
  const bool write_manifest =
      !manifest_if_missing.empty() &&
      !fs::exists(fs::symlink_status(source / ".claude-plugin" / "plugin.json", ec));
  if (!write_manifest) HK_TRY(ValidateSourceManifest(source, target.Name));

  auto marketplace = MarketplaceDir();
  auto manifest = MarketplaceManifestPath();
  auto version_dir = PluginVersionDir(target.Name, target.Version);
  auto user_settings = UserSettingsPath();
  auto scope_settings = SettingsPath(target);
  auto ledger = LedgerPath();
  for (const auto* p :
       {&marketplace, &manifest, &version_dir, &user_settings, &scope_settings, &ledger})
    if (!*p) return std::unexpected(p->error());

  HK_TRY_ASSIGN(auto lock, AcquireMutationLock(ctx));

  PluginResult result = NewResult(target);
  result.InstallPath = version_dir->string();
  result.Version = target.Version;
  std::string id = result.PluginID;
  Rollback rollback(*marketplace);

  auto steps = [&]() -> Status {
    HK_TRY(EnsureMarketplaceLayout());
    HK_TRY(observer.StepDone(InstallStep::kLayout));

    rollback.SnapshotDir(*version_dir);
    HK_TRY(PlacePlugin(*marketplace, source, *version_dir));
    if (write_manifest) HK_TRY(WriteManifest(*marketplace, *version_dir, manifest_if_missing));
    HK_TRY(observer.StepDone(InstallStep::kPlace));

    HK_TRY(AdaptManifestForClaude(*version_dir));
    result.Messages.push_back("已放置 Plugin 实体到 " + version_dir->string());
    HK_TRY(observer.StepDone(InstallStep::kAdapt));

    HK_TRY(rollback.SnapshotFile(*manifest));
    HK_TRY(UpsertMarketplaceEntry(target.Name, target.Version, description));
    HK_TRY(observer.StepDone(InstallStep::kMarketplaceEntry));

    HK_TRY(rollback.SnapshotFile(*user_settings));
    HK_TRY_ASSIGN(auto declared, EnsureMarketplaceDeclared(*user_settings, *marketplace));
    if (declared)
      result.Messages.push_back(std::string("已声明 Marketplace ") + kMarketplaceName + " -> " +
                                user_settings->string());
    HK_TRY(observer.StepDone(InstallStep::kDeclare));

    HK_TRY(rollback.SnapshotFile(*ledger));
    HK_TRY(UpsertLedgerEntry(*ledger, *version_dir, std::chrono::system_clock::now(), target));
    HK_TRY(observer.StepDone(InstallStep::kLedger));

    if (*scope_settings != *user_settings) HK_TRY(rollback.SnapshotFile(*scope_settings));
    HK_TRY(observer.StepDone(InstallStep::kScopeSnapshot));

    HK_TRY(SetPluginEnabled(*scope_settings, id, true));
    result.Messages.push_back("已启用 " + id + " (" + target.Scope + ")");
    return observer.StepDone(InstallStep::kEnable);
  };

  if (auto st = steps(); !st) {
    rollback.Run();
    return std::unexpected(st.error());
  }
  return result;
}

Result<PluginResult> SetEnabled(const Context& ctx, bool enabled, const Target& target) {
  HK_TRY(Validate(target, false));
  HK_TRY(RequireClaude());
  HK_TRY_ASSIGN(auto settings, SettingsPath(target));
  HK_TRY_ASSIGN(auto lock, AcquireMutationLock(ctx));

  PluginResult result = NewResult(target);
  // Whether the value really changed is ignored, so enabling an enabled plugin succeeds with the
  // same message.
  HK_TRY(SetPluginEnabled(settings, result.PluginID, enabled));
  result.Messages.push_back(std::string("已") + (enabled ? "启用" : "停用") + " " +
                            result.PluginID + " (" + target.Scope + ")");
  return result;
}

// Unlike Install and SetEnabled, this does not require Claude Code's folder to exist. A failing
// step returns at once, with the earlier steps left done.
Result<PluginResult> Uninstall(const Context& ctx, bool purge_data, const Target& target) {
  HK_TRY(Validate(target, false));
  HK_TRY_ASSIGN(auto ledger, LedgerPath());
  HK_TRY_ASSIGN(auto settings, SettingsPath(target));
  HK_TRY_ASSIGN(auto lock, AcquireMutationLock(ctx));

  PluginResult result = NewResult(target);
  // The record goes first because CleanupPluginVersions keeps each folder the ledger still names.
  HK_TRY_ASSIGN(auto remain, RemoveLedgerEntry(ledger, target));
  HK_TRY(RemovePluginEnabled(settings, result.PluginID));
  result.Messages.push_back("已移除 " + result.PluginID + " 的启用态 (" + target.Scope + ")");
  // With installs in user and project scope, removing one ends here: files, marketplace entry and
  // plugin data stay for the other, even when purge_data is set.
  if (remain) {
    result.Messages.push_back(
        "该 Plugin 在其它作用域仍有安装，保留 Plugin 实体与 Marketplace 条目");
    return result;
  }

  HK_TRY_ASSIGN(auto removed, CleanupPluginVersions(target.Name));
  result.Messages.insert(result.Messages.end(), removed.begin(), removed.end());
  HK_TRY(RemoveMarketplaceEntry(target.Name));
  if (purge_data) {
    HK_TRY_ASSIGN(auto data, PluginDataDir(target.Name));
    std::error_code ec;
    // A data folder that never existed is no error for remove_all, so purging still succeeds.
    fs::remove_all(data, ec);
    if (ec)
      return Wrap("清理 Plugin 数据目录 " + data.string(),
                  platform::PathError("unlinkat", data, ec));
    result.Messages.push_back("已清理 Plugin 数据目录 " + data.string());
  }
  return result;
}

Result<std::vector<std::string>> PruneOldVersions(const Context& ctx, std::string_view name) {
  // Only the name is under test; the "user" scope and empty version are there to satisfy Validate.
  // What gets pruned depends on the ledger, not on which version is newest.
  HK_TRY(Validate(Target{std::string(name), "", "user", ""}, false));
  HK_TRY_ASSIGN(auto lock, AcquireMutationLock(ctx));
  return CleanupPluginVersions(name);
}

}  // namespace hivekit::claudeplugin
