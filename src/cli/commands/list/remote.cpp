/*
 * Turns a registry search or a marketplace folder into one kind of listing. Both entry points
 * gather MarketplaceEntry values, build the JSON data through RemoteData and give the same entries
 * to RenderRemoteList, so the two listings look alike. A failed search, folder lookup or
 * marketplace read becomes a failed CommandResult, while an empty result is a success with its own
 * message.
 */
#include "cli/commands/list/remote.hpp"

#include <algorithm>
#include <map>

#include "base/printable.hpp"
#include "base/strings.hpp"
#include "base/utf8.hpp"
#include "cli/commands/find.hpp"
#include "logx/logx.hpp"
#include "registry/registry.hpp"
#include "source/claude_marketplace.hpp"
#include "workflow/source.hpp"

namespace hivekit::cli {

namespace {

using model::CommandResult;
using model::ordered_json;

// Built only for JSON output, which alone shows it.
ordered_json RemoteData(const std::vector<model::MarketplaceEntry>& entries, bool json) {
  // Gives a JSON null for text output, so a caller must test `json` before adding members to the
  // result.
  if (!json) return nullptr;
  ordered_json list = ordered_json::array();
  for (const model::MarketplaceEntry& e : entries) list.push_back(model::ToJSON(e));
  return ordered_json{{"resources", std::move(list)}, {"cacheExpired", false}};
}

std::string Grey(std::string_view text) { return logx::Colorize(logx::kGrey, text); }

}  // namespace

CommandResult ListRemote(const Context& ctx, std::string_view type, bool json) {
  registry::FindFilters filters;
  filters.Type = type;
  auto found = SearchRegistry(ctx, filters);
  if (!found) return CommandResult::Failure(found.error().message());
  std::vector<model::MarketplaceEntry>& entries = *found;
  if (entries.empty()) return CommandResult::Ok("远程索引中无匹配资源", RemoteData(entries, json));

  return CommandResult::Ok(RenderRemoteList(entries), RemoteData(entries, json));
}

CommandResult ListMarketplace(const Context& ctx, std::string_view source, bool json) {
  auto folder = workflow::FolderOfArgument(ctx, source);
  if (!folder) return CommandResult::Failure(folder.error().message());
  auto market = source::ReadClaudeMarketplace(folder->Dir);
  if (!market) return CommandResult::Failure(market.error().message());
  std::vector<model::MarketplaceEntry> entries;
  // The plugins are reduced to their entries here, the form RemoteData and RenderRemoteList share
  // with the registry search.
  for (const source::MarketplacePlugin& p : market->Plugins) entries.push_back(p.Entry);
  ordered_json data = RemoteData(entries, json);
  if (json) data["marketplace"] = market->Name;
  const std::string title = Sprintf("Marketplace %s (%s)", EscapeControls(market->Name).c_str(),
                                    EscapeControls(std::string(source)).c_str());
  if (entries.empty()) return CommandResult::Ok(title + "\n\n无 plugin", std::move(data));
  return CommandResult::Ok(title + "\n\n" + RenderRemoteList(entries), std::move(data));
}

// Groups the entries by type first, then prints the groups in the order of kPreferredGroupOrder.
// The map holds pointers into `entries`, which must stay unchanged until the text is built. An
// entry without a type goes under "unknown".
std::string RenderRemoteList(const std::vector<model::MarketplaceEntry>& entries) {
  std::map<std::string, std::vector<const model::MarketplaceEntry*>, std::less<>> groups;
  std::size_t width = 0;
  for (const auto& e : entries) {
    groups[e.Type.empty() ? "unknown" : e.Type].push_back(&e);
    // Measured on the escaped name, since that is what gets printed and escaping can lengthen it.
    width = std::max(width, EscapeControls(e.Name).size());
  }

  std::string rule;
  // The line character takes several bytes in UTF-8, so the rule is built by appending strings and
  // not by repeating one char.
  for (int i = 0; i < 50; ++i) rule += "─";
  std::vector<std::string> lines;
  for (std::string_view type : kPreferredGroupOrder) {
    auto it = groups.find(type);
    if (it == groups.end()) continue;
    if (!lines.empty()) lines.emplace_back();
    lines.push_back(Sprintf("%s (%zu)", std::string(GroupTitle(type)).c_str(), it->second.size()));
    lines.push_back(Grey(rule));
    for (const auto* e : it->second) {
      // Every field is the publisher's text.
      std::string name = EscapeControls(e->Name);
      // Padding counts characters while `width` counts bytes. With a longest name of 6 bytes the
      // column is 8 wide, so "abc" gets 5 blanks.
      std::size_t shown = RuneCount(name);
      if (shown < width + 2) name.append(width + 2 - shown, ' ');
      lines.push_back("  " + name + " " +
                      (e->Version.empty() ? "" : Grey("v" + EscapeControls(e->Version))));
      lines.push_back("  " + Grey("  " + EscapeControls(e->Description)));
      if (!e->Keywords.empty())
        lines.push_back("  " + Grey("  [" + EscapeControls(Join(e->Keywords, ", ")) + "]"));
    }
  }
  // Kinds outside the three groups are not shown but still count.
  lines.emplace_back();
  lines.push_back(Grey(Sprintf("共 %zu 个资源", entries.size())));
  return Join(lines, "\n");
}

}  // namespace hivekit::cli
