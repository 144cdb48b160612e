// Where the plugin store's folders and files are, and which targets are valid.
#include <system_error>

#include "base/cleanpath.hpp"
#include "base/strings.hpp"
#include "claudeplugin/claudeplugin.hpp"
#include "claudeplugin/internal.hpp"
#include "config/config.hpp"
#include "model/model.hpp"
#include "platform/home.hpp"

namespace hivekit::claudeplugin {

namespace fs = std::filesystem;

// Joins name and marketplace with "@", so "demo" gives "demo@" plus kMarketplaceName. Enabling and
// uninstalling look up this exact string as the key in the settings, so both must build it here.
std::string PluginID(std::string_view name) { return std::string(name) + "@" + kMarketplaceName; }

Result<fs::path> MarketplaceDir() {
  HK_TRY_ASSIGN(auto data, config::GetDataDir());
  return CleanPath(data / "claude-marketplace");
}

Result<fs::path> MarketplaceManifestPath() {
  HK_TRY_ASSIGN(auto dir, MarketplaceDir());
  return dir / ".claude-plugin" / "marketplace.json";
}

Result<fs::path> PluginDir(std::string_view name) {
  HK_TRY_ASSIGN(auto dir, MarketplaceDir());
  return dir / "plugins" / std::string(name);
}

// Joins name and version as they are given, without checking them. Callers run Validate first, so
// that neither can add a separator or a ".." to the path.
Result<fs::path> PluginVersionDir(std::string_view name, std::string_view version) {
  HK_TRY_ASSIGN(auto dir, PluginDir(name));
  return dir / std::string(version);
}

Result<fs::path> ClaudeHome() {
  auto home = platform::HomeDir();
  if (!home) return Wrap("解析 home 目录", home.error());
  return CleanPath(*home / ".claude");
}

Result<fs::path> UserSettingsPath() {
  HK_TRY_ASSIGN(auto home, ClaudeHome());
  return home / "settings.json";
}

// A project target needs a non-empty ProjectDir, or the path would be relative to the working
// directory; Validate enforces that. Every other scope gets the user's file.
Result<fs::path> SettingsPath(const Target& target) {
  if (target.Scope == model::kScopeProject)
    return CleanPath(fs::path(target.ProjectDir) / ".claude" / "settings.json");
  return UserSettingsPath();
}

Result<fs::path> LedgerPath() {
  HK_TRY_ASSIGN(auto home, ClaudeHome());
  return home / "plugins" / "installed_plugins.json";
}

Result<fs::path> PluginDataDir(std::string_view name) {
  HK_TRY_ASSIGN(auto home, ClaudeHome());
  return home / "plugins" / "data" / (std::string(name) + "-" + kMarketplaceName);
}

Result<fs::path> MutationLockPath() {
  HK_TRY_ASSIGN(auto data, config::GetDataDir());
  return CleanPath(data / "claude-plugin.lock");
}

// A missing or unreadable folder counts as not detected, because the error code is dropped; only a
// failed home lookup returns an error.
Result<bool> ClaudeDetected() {
  HK_TRY_ASSIGN(auto home, ClaudeHome());
  std::error_code ec;
  return fs::is_directory(home, ec);
}

namespace {

// ^[A-Za-z0-9][A-Za-z0-9._-]*$: one plain path element that cannot climb out
// of the folder it is joined to.
bool PlainName(std::string_view s) {
  auto alnum = [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
  };
  // The stricter first character rejects "", ".", ".." and "-x", while "1.2.0" passes.
  if (s.empty() || !alnum(s.front())) return false;
  for (char c : s)
    if (!alnum(c) && c != '.' && c != '_' && c != '-') return false;
  return true;
}

}  // namespace

// With version_required false an empty version is accepted, but one that is given must still be a
// plain name.
Status Validate(const Target& target, bool version_required) {
  if (!PlainName(target.Name)) return Fail("非法的 Plugin 名: " + Quote(target.Name));
  if ((version_required || !target.Version.empty()) && !PlainName(target.Version))
    return Fail("非法的版本号: " + Quote(target.Version));
  if (target.Scope != model::kScopeUser && target.Scope != model::kScopeProject)
    return Fail("不支持的作用域: " + Quote(target.Scope));
  if (target.Scope == model::kScopeProject && target.ProjectDir.empty())
    return Fail("project 作用域必须提供项目目录");
  return {};
}

}  // namespace hivekit::claudeplugin
