// Claude Code marketplaces as sources: a folder (or repository) holding
// .claude-plugin/marketplace.json lists plugins, each in a folder of the
// marketplace or in a git repository of its own, and may define a plugin by
// its entry alone, without a plugin.json of the plugin's. A plugin taken from
// one is recorded by the marketplace's source and the plugin's name, so a
// restore reads the marketplace again.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"
#include "model/model.hpp"
#include "source/source.hpp"

namespace hivekit::source {

// One plugin a marketplace lists.
struct MarketplacePlugin {
  // Name, description, version, author, category, keywords and source as the
  // entry gives them, type "plugin".
  model::MarketplaceEntry Entry;
  // The entry read as a manifest: what a plugin without a plugin.json of its
  // own is installed by.
  model::PluginJson Manifest;
};

struct ClaudeMarketplace {
  std::string Name;        // "name"
  std::string PluginRoot;  // "metadata.pluginRoot": the folder bare relative sources lie in
  std::vector<MarketplacePlugin> Plugins;
};

// Whether `dir` holds a .claude-plugin/marketplace.json.
bool IsClaudeMarketplace(const std::filesystem::path& dir);

// A marketplace manifest's text. Errors: "不是 JSON 对象", "plugins 应是一个列表",
// "plugins[<i>]: plugin 条目缺少 name", "plugins[<i>]: <the manifest's rule or type error>".
Result<ClaudeMarketplace> ParseClaudeMarketplace(std::string_view text);

// The marketplace manifest of `dir`. Errors: "read <path>: ...", "parse <path>:
// <ParseClaudeMarketplace's>".
Result<ClaudeMarketplace> ReadClaudeMarketplace(const std::filesystem::path& dir);

// The plugin `name` of the marketplace in `market`: its folder (a relative
// source inside the marketplace, or the repository a "github", "url" or
// "git-subdir" source names, cloned), its manifest (its own plugin.json with
// what it leaves out taken from the entry, else the entry) and the
// marketplace's lock source naming the plugin. Errors: the marketplace's,
// "Marketplace <m> 中没有名为 <name> 的 plugin（有: ...）", "plugin <name> 的
// source 不能指向 Marketplace 之外: <path>", "plugin <name> 的 source 类型 <t>
// 不受支持", and those of fetching and reading the plugin.
Result<ParsedSource> ResolveMarketplacePlugin(const Context& ctx, const SourceFolder& market,
                                              std::string_view name, ResolveOptions options);

// A plugin a lock entry records by its marketplace (`src.Plugin` set; the
// marketplace a "github", "git", "url" or "local" source) resolved again.
Result<ParsedSource> MarketplacePluginFromLock(const Context& ctx, const model::LockSource& src,
                                               ResolveOptions options);

}  // namespace hivekit::source
