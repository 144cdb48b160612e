/*
 * Turns a command's plugin name and scope into a store target, runs the matching whole operation
 * on it and words the outcome as lines to show. Installing, removing and switching all build their
 * target through PluginTarget, so a project installation is found again only from the same working
 * folder. Installing also hands over a manifest text rendered from the decoded manifest, then
 * prunes old version folders once the new one is recorded. No state is kept between calls, and a
 * failed store operation is returned before a message is built.
 */
#include "claudeplugin/entry.hpp"

#include <system_error>

#include "base/json.hpp"
#include "claudeplugin/claudeplugin.hpp"
#include "platform/syserror.hpp"

namespace hivekit::claudeplugin {

namespace fs = std::filesystem;

namespace {

constexpr char kRestartHint[] = "请重启 Claude Code 会话后生效";

// The store's target for a plugin in `scope`; a project is the working folder.
Result<Target> PluginTarget(std::string_view name, std::string_view scope) {
  // Version starts empty: removing and switching do not need one, and InstallClaudePlugin fills it
  // in from the manifest. ProjectDir stays empty unless the scope is the project one.
  Target target{std::string(name), "", std::string(scope), ""};
  if (scope == model::kScopeProject) {
    std::error_code ec;
    fs::path cwd = fs::current_path(ec);
    if (ec) return Wrap("获取工作目录", platform::SysError(ec));
    target.ProjectDir = cwd.string();
  }
  return target;
}

// The manifest as Claude Code reads it: only the members that are there.
std::string ManifestText(const model::PluginJson& manifest) {
  model::ordered_json j = model::ToJSON(manifest);
  // erase returns the iterator after the removed member, so the loop advances by itself only when
  // it keeps one. An author without a name is dropped even when its value is not null.
  for (auto it = j.begin(); it != j.end();) {
    if (it->is_null() || (it.key() == "author" && manifest.Author.Name.empty()))
      it = j.erase(it);
    else
      ++it;
  }
  auto text = EncodeJSON(j, JsonStyle::kIndented);
  // A failed encoding gives an empty text, which Install takes as no substitute manifest; the
  // source must then have its own plugin.json.
  return text ? *text + "\n" : std::string();
}

}  // namespace

Result<installer::InstallResult> InstallClaudePlugin(const Context& ctx, const fs::path& source_dir,
                                                     const agent::AgentAdapter& adapter,
                                                     std::string_view scope,
                                                     const model::PluginJson& manifest) {
  // Checked before the target is built, so a refused agent leaves the disk untouched.
  if (adapter.Name() != kClaudeCodeAgent)
    return Fail("Claude Plugin 目前只支持 claude-code，无法安装到 " + adapter.Name() +
                "；若该能力也要支持其它 Agent，请另外发布 type=skill 的资源");
  HK_TRY_ASSIGN(Target target, PluginTarget(manifest.Name, scope));
  target.Version = manifest.Version;
  // A plugin a marketplace defines by its entry alone has no plugin.json to copy.
  HK_TRY_ASSIGN(PluginResult installed, Install(ctx, source_dir, manifest.Description, target,
                                                PassingInstallObserver(), ManifestText(manifest)));

  installer::InstallResult result;
  result.Messages = installed.Messages;
  // Pruning has to follow Install: it spares the folders that ledger records name, and the new
  // version's record exists only by then.
  if (auto pruned = PruneOldVersions(ctx, manifest.Name); pruned) {
    result.Messages.insert(result.Messages.end(), pruned->begin(), pruned->end());
  } else {
    result.Messages.push_back("旧版本目录清理失败(不影响本次安装): " + pruned.error().message());
  }
  result.Messages.push_back("已安装 Claude Plugin " + installed.PluginID + " 到 " + adapter.Name() +
                            " (" + std::string(scope) + ")");
  result.Messages.push_back("Plugin 根目录: " + installed.InstallPath);
  result.Messages.push_back("请重启 Claude Code 会话后生效（Plugin 在下一次会话启动时加载）");

  result.Installation.Agent = kClaudeCodeAgent;
  result.Installation.Mode = kClaudePluginMode;
  result.Installation.Scope = std::string(scope);
  result.Installation.PluginID = installed.PluginID;
  result.Installation.Marketplace = installed.Marketplace;
  result.Scope = std::string(scope);
  return result;
}

Result<std::vector<std::string>> RemoveClaudePlugin(const Context& ctx, std::string_view name,
                                                    std::string_view scope, bool purge_data) {
  HK_TRY_ASSIGN(Target target, PluginTarget(name, scope));
  HK_TRY_ASSIGN(PluginResult removed, Uninstall(ctx, purge_data, target));
  std::vector<std::string> messages = std::move(removed.Messages);
  messages.push_back(kRestartHint);
  return messages;
}

Result<std::vector<std::string>> SetClaudePluginEnabled(const Context& ctx, std::string_view name,
                                                        std::string_view scope, bool enabled) {
  HK_TRY_ASSIGN(Target target, PluginTarget(name, scope));
  HK_TRY_ASSIGN(PluginResult changed, SetEnabled(ctx, enabled, target));
  std::vector<std::string> messages = std::move(changed.Messages);
  messages.push_back(kRestartHint);
  return messages;
}

}  // namespace hivekit::claudeplugin
