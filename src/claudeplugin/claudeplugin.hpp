// claudeplugin: the Claude Code plugin store. Resources of type "plugin" are
// registered with Claude Code through a directory marketplace the program keeps
// under its data folder (~/.hivekit/claude-marketplace). This package owns that
// marketplace, and edits the parts of Claude Code's own files that make a plugin
// visible there: the ledger ~/.claude/plugins/installed_plugins.json and the
// "extraKnownMarketplaces" / "enabledPlugins" sections of the settings files.
//
// Claude Code's files belong to Claude Code: every edit decodes the whole file
// first, changes only the members named here, keeps everything else (unknown
// members, other plugins' records) as it was, and replaces the file atomically.
// A file that cannot be decoded is never written. The whole operations (install
// with rollback, enable/disable, uninstall, pruning) run under the cross-process
// lock ~/.hivekit/claude-plugin.lock.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"
#include "base/timefmt.hpp"

namespace hivekit::claudeplugin {

// The marketplace's name: its key in "extraKnownMarketplaces", its owner name
// and the part after "@" in every plugin id.
inline constexpr char kMarketplaceName[] = "hivekit";

// The identity of one installation.
struct Target {
  std::string Name;        // plugin name = resource name = manifest "name"
  std::string Version;     // required only when installing
  std::string Scope;       // "user" or "project"
  std::string ProjectDir;  // the project folder for scope "project"; empty for "user"
};

// "<name>@hivekit", the key in the ledger and in "enabledPlugins".
std::string PluginID(std::string_view name);

// --- paths (each fails only when the home or data folder cannot be resolved) ---

// ~/.hivekit/claude-marketplace
Result<std::filesystem::path> MarketplaceDir();
// <marketplace>/.claude-plugin/marketplace.json
Result<std::filesystem::path> MarketplaceManifestPath();
// <marketplace>/plugins/<name>
Result<std::filesystem::path> PluginDir(std::string_view name);
// <marketplace>/plugins/<name>/<version>
Result<std::filesystem::path> PluginVersionDir(std::string_view name, std::string_view version);
// ~/.claude ("解析 home 目录: ..." when the home folder is unknown).
Result<std::filesystem::path> ClaudeHome();
// ~/.claude/settings.json
Result<std::filesystem::path> UserSettingsPath();
// <project>/.claude/settings.json for scope "project", else the user settings.
Result<std::filesystem::path> SettingsPath(const Target& target);
// ~/.claude/plugins/installed_plugins.json
Result<std::filesystem::path> LedgerPath();
// ~/.claude/plugins/data/<name>-hivekit
Result<std::filesystem::path> PluginDataDir(std::string_view name);
// ~/.hivekit/claude-plugin.lock
Result<std::filesystem::path> MutationLockPath();
// Whether Claude Code is present: ~/.claude is a folder.
Result<bool> ClaudeDetected();

// --- target ---

// Name (and version when required or given) must match ^[A-Za-z0-9][A-Za-z0-9._-]*$,
// the scope must be "user" or "project", scope "project" needs a project folder.
// Errors: "非法的 Plugin 名: %q", "非法的版本号: %q", "不支持的作用域: %q",
// "project 作用域必须提供项目目录".
Status Validate(const Target& target, bool version_required);

// --- marketplace manifest (the program's own file) ---

// Creates the marketplace folder and, when missing, a manifest with no plugins.
Status EnsureMarketplaceLayout();
// Adds or replaces the plugin's entry (source "./plugins/<name>/<version>").
Status UpsertMarketplaceEntry(std::string_view name, std::string_view version,
                              std::string_view description);
// Drops the plugin's entries; writes only when one was dropped.
Status RemoveMarketplaceEntry(std::string_view name);

// --- ledger (Claude Code's installed_plugins.json) ---

// Records the installation of `target` at `install_path`: updates the record that
// matches the target's scope (and project) or appends one. "installedAt" is kept
// from the first installation. A missing ledger is created as version 2.
Status UpsertLedgerEntry(const std::filesystem::path& ledger,
                         const std::filesystem::path& install_path, SystemTime now,
                         const Target& target);
// Drops the records that match the target; true when records of the plugin remain.
Result<bool> RemoveLedgerEntry(const std::filesystem::path& ledger, const Target& target);

// --- settings sections (Claude Code's settings.json files) ---

// Declares the marketplace in "extraKnownMarketplaces"; true when the file changed.
Result<bool> EnsureMarketplaceDeclared(const std::filesystem::path& settings,
                                       const std::filesystem::path& marketplace_dir);
// Sets "enabledPlugins"[id]; true when the file changed.
Result<bool> SetPluginEnabled(const std::filesystem::path& settings, std::string_view plugin_id,
                              bool value);
// Deletes "enabledPlugins"[id]; true when the file changed.
Result<bool> RemovePluginEnabled(const std::filesystem::path& settings, std::string_view plugin_id);

struct EnabledState {
  bool Value = false;
  bool Present = false;
};
// The value of "enabledPlugins"[id]; a value that is not a boolean is an error.
Result<EnabledState> PluginEnabled(const std::filesystem::path& settings,
                                   std::string_view plugin_id);

// --- plugin manifest ---

// Rewrites the copied manifest in a version folder the way Claude Code loads it:
// relative component paths start with "./", "agents" is dropped, and the hooks
// file Claude Code loads by itself is not listed again. Never applied to a source.
Status AdaptManifestForClaude(const std::filesystem::path& version_dir);

// --- read-only inspection (doctor) ---

struct PluginInspection {
  std::string PluginID;
  bool MarketplaceDeclared = false;     // user settings name the marketplace
  bool MarketplacePathCurrent = false;  // ... as a directory source at the marketplace folder
  bool LedgerRecorded = false;          // the ledger has a record matching the target
  std::string InstallPath;              // that record's "installPath"
  bool InstallPathExists = false;       // ... and it is a folder
  bool EnabledDeclared = false;         // the scope settings list the plugin id
  bool Enabled = false;                 // ... with this value
};
Result<PluginInspection> Inspect(const Target& target);

// --- whole operations, each under the mutation lock ---

struct PluginResult {
  std::string PluginID;
  std::string Marketplace;  // "hivekit"
  std::string InstallPath;  // install only
  std::string Scope;
  std::string Version;  // install only
  std::vector<std::string> Messages;
};

// The steps of Install, in order.
enum class InstallStep {
  kLayout,            // marketplace folder and manifest
  kPlace,             // version folder copied in
  kAdapt,             // copied manifest adapted
  kMarketplaceEntry,  // marketplace entry written
  kDeclare,           // marketplace declared in the user settings
  kLedger,            // ledger record written
  kScopeSnapshot,     // scope settings snapshot taken
  kEnable,            // plugin enabled in the scope settings
};

// Sees Install's progress: told right after each step has done its work. A
// failure it returns fails the install at that point, which then undoes the
// steps before it (tests stop an install this way at each step in turn).
class InstallObserver {
 public:
  virtual ~InstallObserver() = default;
  virtual Status StepDone(InstallStep step) const = 0;
};

// The observer that lets every step pass.
const InstallObserver& PassingInstallObserver();

// Copies the plugin in, adapts it, lists it in the marketplace, declares the
// marketplace, records it in the ledger and enables it. A failing step undoes
// the changes made before it. The target's version is required. A source
// without a .claude-plugin/plugin.json of its own gets `manifest_if_missing`
// as its copy's, when that is not empty; otherwise the plugin.json must be there.
Result<PluginResult> Install(const Context& ctx, const std::filesystem::path& source,
                             std::string_view description, const Target& target,
                             const InstallObserver& observer = PassingInstallObserver(),
                             std::string_view manifest_if_missing = {});
// Switches the plugin on or off in the target scope's settings.
Result<PluginResult> SetEnabled(const Context& ctx, bool enabled, const Target& target);
// Removes the installation of one scope; the plugin's files and marketplace entry
// go only when no other scope still has it. Works without Claude Code present.
Result<PluginResult> Uninstall(const Context& ctx, bool purge_data, const Target& target);
// Removes the plugin's version folders that no ledger record names.
Result<std::vector<std::string>> PruneOldVersions(const Context& ctx, std::string_view name);

}  // namespace hivekit::claudeplugin
