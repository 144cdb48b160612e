/*
 * Reads a marketplace manifest and resolves one plugin it lists into a folder, a manifest and a
 * lock source. Parsing keeps each entry in two forms, as a marketplace entry and as a plugin
 * manifest. ResolveMarketplacePlugin picks the entry by name, finds its folder inside the
 * marketplace or fetches it, and then merges the plugin's own manifest with the entry.
 * MarketplacePluginFromLock rebuilds the marketplace's source from a lock entry and goes through
 * the same steps.
 */
#include "source/claude_marketplace.hpp"

#include <algorithm>
#include <nlohmann/json.hpp>
#include <optional>
#include <system_error>
#include <utility>

#include "base/jsondepth.hpp"
#include "base/printable.hpp"
#include "base/strings.hpp"
#include "fsx/fsx.hpp"
#include "marketplace/marketplace.hpp"
#include "source/internal.hpp"

namespace hivekit::source {

namespace fs = std::filesystem;
using nlohmann::ordered_json;

namespace {

// So many names are listed when the asked-for plugin is not there.
constexpr size_t kNamesShown = 10;

fs::path ManifestPath(const fs::path& dir) { return dir / ".claude-plugin" / "marketplace.json"; }

// A missing key and a value of another kind both read as empty, so callers need to test only for
// emptiness.
std::string StringMember(const ordered_json& object, const char* key) {
  auto it = object.find(key);
  return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

Result<MarketplacePlugin> ReadPlugin(const ordered_json& entry) {
  if (!entry.is_object() || StringMember(entry, "name").empty())
    return Fail("plugin 条目缺少 name");
  // The checks and both parsers below work on text, so the entry is written out again once for all
  // three.
  const std::string text = entry.dump();
  // The entry stands in for the manifest of a plugin without one: it obeys
  // the manifest's rules on names and types.
  HK_TRY(marketplace::ValidatePluginJsonRaw(text));
  MarketplacePlugin plugin;
  HK_TRY_ASSIGN(plugin.Entry, model::ParseMarketplaceEntry(text));
  HK_TRY_ASSIGN(plugin.Manifest, model::ParsePluginJson(text));
  // Set after parsing, so it replaces any type the entry itself gives.
  plugin.Entry.Type = model::kResourceTypePlugin;
  // A commit pins the source more exactly than the branch beside it.
  if (auto src = entry.find("source"); src != entry.end() && src->is_object())
    if (std::string sha = StringMember(*src, "sha"); !sha.empty()) plugin.Entry.Source.Ref = sha;
  return plugin;
}

// The folder of a relative source, inside the marketplace.
Result<fs::path> RelativeFolder(const fs::path& market, const ClaudeMarketplace& m,
                                const std::string& name, const std::string& source) {
  std::string path = source;
  // Only bare sources get the root: with PluginRoot "./plugins", "fmt" becomes "./plugins/fmt",
  // while "./fmt" stays relative to the marketplace folder.
  if (!path.starts_with("./") && !path.starts_with("../") && !m.PluginRoot.empty())
    path = m.PluginRoot + "/" + path;
  // Built up front because a path that cannot be cleaned and the folder check after it report the
  // same error.
  const std::string escape = "plugin " + name + " 的 source 不能指向 Marketplace 之外: " + source;
  std::optional<std::string> relative = internal::CleanRelative(path);
  if (!relative) return Fail(escape);
  return internal::FolderInside(market, *relative, escape);
}

// The folder a plugin's own git source names, cloned.
Result<fs::path> RemoteFolder(const Context& ctx, const std::string& name,
                              const model::SourceRef& src, ResolveOptions options) {
  // Works on a copy, so only the kind changes for the fetch; the path and the ref go along as the
  // entry gave them.
  model::SourceRef ref = src;
  // A folder inside a repository is what Claude Code calls "git-subdir".
  if (ref.Source == "git-subdir") ref.Source = "url";
  if (ref.Source != "github" && ref.Source != "url")
    return Fail(
        Sprintf("plugin %s 的 source 类型 %s 不受支持", name.c_str(), Quote(ref.Source).c_str()));
  HK_TRY_ASSIGN(auto folder, FetchSource(ctx, ref, options));
  return folder.Dir;
}

// The plugin's own manifest with what it leaves out taken from the entry, or
// the entry alone when it has none; named as the marketplace names it.
Result<model::PluginJson> PluginManifest(const fs::path& dir, const MarketplacePlugin& plugin) {
  const model::PluginJson& entry = plugin.Manifest;
  std::error_code ec;
  // symlink_status does not follow links: a plugin.json that is a dangling link counts as present
  // and is left to ReadPluginJson, instead of being passed over in favour of the entry.
  if (!fs::exists(fs::symlink_status(dir / ".claude-plugin" / "plugin.json", ec))) {
    model::PluginJson m = entry;
    if (m.Version.empty()) m.Version = marketplace::kNoVersion;
    // Skills are derived from the folder only when the entry declares none of the five kinds; an
    // entry with just commands is taken at its word and gains no skills.
    const bool declares = m.Skills.IsPresent() || m.Commands.IsPresent() || m.Agents.IsPresent() ||
                          m.Hooks.IsPresent() || m.McpServers.IsPresent();
    // An entry that points at a plain skill folder declares nothing itself.
    if (!declares) {
      HK_TRY_ASSIGN(auto derived, marketplace::DeriveManifest(dir, entry.Name));
      if (derived) m.Skills = derived->Skills;
    }
    return m;
  }
  HK_TRY_ASSIGN(model::PluginJson m, marketplace::ReadPluginJson(dir));
  m.Name = entry.Name;
  // kNoVersion counts as left out here; it stays when the entry has no version either.
  if (m.Version == marketplace::kNoVersion && !entry.Version.empty()) m.Version = entry.Version;
  if (m.Description.empty()) m.Description = entry.Description;
  // The author is taken over whole, and only when the plugin's own has no name.
  if (m.Author.Name.empty()) m.Author = entry.Author;
  if (m.Category.empty()) m.Category = entry.Category;
  // Each field is decided by itself: a plugin.json with skills but no hooks keeps its skills and
  // takes the entry's hooks.
  for (auto field :
       {&model::PluginJson::Skills, &model::PluginJson::Commands, &model::PluginJson::Agents,
        &model::PluginJson::Hooks, &model::PluginJson::McpServers})
    if (!(m.*field).IsPresent()) m.*field = entry.*field;
  return m;
}

}  // namespace

bool IsClaudeMarketplace(const fs::path& dir) {
  // With an error code the test does not throw; a path that cannot be examined counts as no
  // marketplace.
  std::error_code ec;
  return fs::is_regular_file(ManifestPath(dir), ec);
}

Result<ClaudeMarketplace> ParseClaudeMarketplace(std::string_view text) {
  // Has to come before the tree is built and walked: dump() in ReadPlugin recurses once for each
  // level of nesting.
  HK_TRY(jsonraw::CheckDepth(text));
  // The last argument turns exceptions off; bad syntax comes back as a discarded value, tested
  // next.
  ordered_json doc = ordered_json::parse(text, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return Fail("不是 JSON 对象");

  ClaudeMarketplace m;
  m.Name = StringMember(doc, "name");
  if (auto meta = doc.find("metadata"); meta != doc.end() && meta->is_object())
    m.PluginRoot = StringMember(*meta, "pluginRoot");
  auto plugins = doc.find("plugins");
  if (plugins == doc.end() || !plugins->is_array()) return Fail("plugins 应是一个列表");
  for (size_t i = 0; i < plugins->size(); ++i) {
    auto plugin = ReadPlugin((*plugins)[i]);
    // One bad entry fails the whole manifest, with an index counted from 0: the third entry is
    // reported as "plugins[2]".
    if (!plugin) return Wrap(Sprintf("plugins[%zu]", i), plugin.error());
    m.Plugins.push_back(std::move(*plugin));
  }
  return m;
}

Result<ClaudeMarketplace> ReadClaudeMarketplace(const fs::path& dir) {
  const fs::path path = ManifestPath(dir);
  auto text = fsx::ReadFile(path);
  if (!text) return Wrap("read " + path.string(), text.error());
  auto m = ParseClaudeMarketplace(*text);
  if (!m) return Wrap("parse " + path.string(), m.error());
  return m;
}

Result<ParsedSource> ResolveMarketplacePlugin(const Context& ctx, const SourceFolder& market,
                                              std::string_view name, ResolveOptions options) {
  HK_TRY_ASSIGN(ClaudeMarketplace m, ReadClaudeMarketplace(market.Dir));
  // The name must match exactly, and the first of several entries with the same name is taken.
  auto found = std::find_if(m.Plugins.begin(), m.Plugins.end(),
                            [&](const MarketplacePlugin& p) { return p.Entry.Name == name; });
  if (found == m.Plugins.end()) {
    std::vector<std::string> names;
    for (const MarketplacePlugin& p : m.Plugins) {
      // With 12 plugins the message shows ten names and "…"; with exactly ten the loop ends before
      // this test and no "…" is added.
      if (names.size() == kNamesShown) {
        names.emplace_back("…");
        break;
      }
      names.push_back(p.Entry.Name);
    }
    return Fail(Sprintf("Marketplace %s 中没有名为 %s 的 plugin（有: %s）",
                        (m.Name.empty() ? market.Dir.string() : m.Name).c_str(),
                        std::string(name).c_str(), Join(names, ", ").c_str()));
  }
  const MarketplacePlugin& plugin = *found;
  const std::string plugin_name(name);
  const model::SourceRef& src = plugin.Entry.Source;

  fs::path dir;
  // A source written as an object names a repository; one written as a string is a path within the
  // marketplace.
  if (src.IsObject) {
    HK_TRY_ASSIGN(dir, RemoteFolder(ctx, plugin_name, src, options));
  } else {
    HK_TRY_ASSIGN(dir, RelativeFolder(market.Dir, m, plugin_name, src.Str));
  }
  HK_TRY_ASSIGN(auto manifest, PluginManifest(dir, plugin));
  // Only the plugin's name is added to the marketplace's source. A repository of the plugin's own
  // is not recorded here, so resolving from the lock looks it up in the marketplace again.
  model::LockSource lock_source = market.LockSource;
  lock_source.Plugin = plugin_name;
  return ParsedSource{std::move(dir), std::move(manifest), std::move(lock_source)};
}

Result<ParsedSource> MarketplacePluginFromLock(const Context& ctx, const model::LockSource& src,
                                               ResolveOptions options) {
  // FetchSource takes a SourceRef, so the lock's fields are copied into one, marked as the object
  // form.
  model::SourceRef ref;
  ref.IsObject = true;
  ref.Source = src.Type;
  ref.Repo = src.Repo;
  ref.URL = src.URL;
  ref.Ref = src.Ref;
  ref.Path = src.Path;
  SourceFolder market;
  if (src.Type == "local") {
    // A local marketplace may be recorded under either field; URL is used first and Path when URL
    // is empty.
    HK_TRY_ASSIGN(market, LocalFolder(src.URL.empty() ? src.Path : src.URL));
  } else {
    HK_TRY_ASSIGN(market, FetchSource(ctx, ref, options));
  }
  // The plugin is looked up afresh, so one the marketplace no longer lists fails here.
  return ResolveMarketplacePlugin(ctx, market, src.Plugin, options);
}

}  // namespace hivekit::source
