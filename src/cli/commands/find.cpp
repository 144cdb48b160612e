// find [<keyword>] [--type|--category|--tag|--author <v>]: a registry search,
// printed grouped by kind and category; the data keeps the server's order.
#include "cli/commands/find.hpp"

#include <algorithm>
#include <map>

#include "base/printable.hpp"
#include "base/strings.hpp"
#include "base/utf8.hpp"
#include "cli/commands/commands.hpp"
#include "logx/logx.hpp"

namespace hivekit::cli {

namespace {

using model::CommandResult;
using model::ordered_json;

// Pads by code points, not bytes: "技能" is 6 bytes but 2 code points, so a width of 5 adds 3
// spaces. Text already at or over the width is returned uncut.
std::string PadRight(std::string_view s, std::size_t width) {
  std::string out(s);
  std::size_t have = RuneCount(s);
  if (have < width) out.append(width - have, ' ');
  return out;
}

std::string Rule() {
  std::string rule;
  for (int i = 0; i < 50; ++i) rule += "─";
  return logx::Colorize(logx::kGrey, rule);
}

// Built only for JSON output: text output never shows it, and five hundred
// entries as a JSON tree cost a search more than the reply's own parsing.
ordered_json ResourcesData(const std::vector<model::MarketplaceEntry>& entries, bool json) {
  if (!json) return nullptr;
  ordered_json list = ordered_json::array();
  for (const model::MarketplaceEntry& e : entries) list.push_back(model::ToJSON(e));
  return ordered_json{{"resources", std::move(list)}};
}

// ParseFindArgs reads by this table and FindOptions hands out the same one, so an option added
// here also needs its line in ParseFindArgs to have an effect.
constexpr Option kFindOptions[] = {
    {"--type", "", "只搜索该类型的资源", "skill|plugin|mcp"},
    {"--category", "<category>", "只搜索该分类的资源"},
    {"--tag", "<tag>", "只搜索带该标签的资源"},
    {"--author", "<author>", "只搜索该作者的资源"},
};

}  // namespace

std::span<const Option> FindOptions() { return kFindOptions; }

std::string_view GroupTitle(std::string_view type) {
  if (type == "skill") return "Skills";
  if (type == "plugin") return "Claude Plugins";
  if (type == "mcp") return "MCP Servers";
  return {};
}

// An option that was not given leaves its filter as an empty string.
registry::FindFilters ParseFindArgs(const std::vector<std::string>& args) {
  CommandArgs read = ParseCommandArgs(kFindOptions, args);
  registry::FindFilters f;
  f.Type = read.Last("--type").value_or("");
  f.Category = read.Last("--category").value_or("");
  f.Tag = read.Last("--tag").value_or("");
  f.Author = read.Last("--author").value_or("");
  if (std::vector<std::string> words = read.Operands(); !words.empty()) f.Query = words.front();
  return f;
}

std::string RenderFindResults(const std::vector<model::MarketplaceEntry>& entries) {
  // Sorting pointers leaves the caller's vector in the server's order, which RunFind still needs
  // for the JSON data. The pointers are valid only while that vector is unchanged.
  std::vector<const model::MarketplaceEntry*> sorted;
  sorted.reserve(entries.size());
  for (const auto& e : entries) sorted.push_back(&e);
  // The stable sort keeps the server's order within a category. An empty category sorts first, so
  // those entries come before any category heading in their group and never appear under
  // another's.
  std::stable_sort(sorted.begin(), sorted.end(),
                   [](const auto* a, const auto* b) { return a->Category < b->Category; });

  std::vector<std::string> first_seen;
  std::map<std::string, std::vector<const model::MarketplaceEntry*>> groups;
  std::size_t width = 0;
  for (const auto* e : sorted) {
    // Entries without a type share one group with those whose type is literally "unknown".
    std::string type = e->Type.empty() ? "unknown" : e->Type;
    auto& group = groups[type];
    // The group is still empty only on the first entry of its type, so this must run before the
    // push_back to record each type once.
    if (group.empty()) first_seen.push_back(type);
    group.push_back(e);
    // The width is taken over all groups, so the version column lines up across the whole listing.
    // It is measured on the escaped name because that is what gets printed.
    width = std::max(width, RuneCount(EscapeControls(e->Name)));
  }

  // Starts from the preferred kinds, drops those without hits, then appends the others as first
  // seen in category order. Hits of types mcp, theme and skill give skill, mcp, theme.
  std::vector<std::string> order(kPreferredGroupOrder.begin(), kPreferredGroupOrder.end());
  std::erase_if(order, [&](const std::string& t) { return !groups.contains(t); });
  for (const std::string& t : first_seen)
    if (std::find(order.begin(), order.end(), t) == order.end()) order.push_back(t);

  std::vector<std::string> lines;
  for (const std::string& type : order) {
    const auto& group = groups[type];
    // A blank line goes between groups but not before the first.
    if (!lines.empty()) lines.emplace_back();
    std::string title(GroupTitle(type));
    if (title.empty()) title = type == "unknown" ? "其他" : EscapeControls(type);
    lines.push_back(Sprintf("%s (%zu)", title.c_str(), group.size()));
    lines.push_back(Rule());
    // Starts afresh for each group, so a category present in two kinds gets a heading under both.
    // Null means no heading has been printed yet.
    const std::string* last_category = nullptr;
    for (const auto* e : group) {
      if (!e->Category.empty() && (last_category == nullptr || *last_category != e->Category)) {
        lines.push_back("  " + logx::Colorize(logx::kYellow, EscapeControls(e->Category)));
        last_category = &e->Category;
      }
      // Every field is the publisher's text.
      std::string line =
          "    " + logx::Colorize(logx::kBlue, PadRight(EscapeControls(e->Name), width + 2)) + " ";
      if (!e->Version.empty())
        line += logx::Colorize(logx::kGrey, "v" + EscapeControls(e->Version));
      if (e->Author && !e->Author->Name.empty())
        line += logx::Colorize(logx::kGrey, "  (" + EscapeControls(e->Author->Name) + ")");
      lines.push_back(std::move(line));
      lines.push_back("    " + logx::Colorize(logx::kGrey, "  " + EscapeControls(e->Description)));
    }
  }
  lines.emplace_back();
  lines.push_back(logx::Colorize(logx::kGrey, Sprintf("共 %zu 个资源", entries.size())));
  return Join(lines, "\n");
}

Result<std::vector<model::MarketplaceEntry>> SearchRegistry(const Context& ctx,
                                                            const registry::FindFilters& filters) {
  auto provider = registry::GetRegistryProvider(ctx);
  HK_TRY_ASSIGN(auto list, provider->GetSkillsList(ctx, filters, registry::Page{}));
  std::vector<model::MarketplaceEntry> entries;
  entries.reserve(list.Entries.size());
  // The list is local to this call, so its entries can be moved out; only the marketplace entry of
  // each item is kept.
  for (auto& e : list.Entries) entries.push_back(std::move(e.Entry));
  return entries;
}

// A search that finds nothing is a success, with an empty resources array in JSON mode; only a
// provider error makes the command fail.
CommandResult RunFind(const Context& ctx, const std::vector<std::string>& args,
                      const model::GlobalOptions& opts) {
  auto found = SearchRegistry(ctx, ParseFindArgs(args));
  if (!found) return CommandResult::Failure(found.error().message());
  std::vector<model::MarketplaceEntry>& entries = *found;
  if (entries.empty())
    return CommandResult::Ok("未找到匹配资源", ResourcesData(entries, opts.JSON));
  // The text is rendered in JSON mode as well, so the result carries both forms there.
  std::string text = RenderFindResults(entries);
  return CommandResult::Ok(std::move(text), ResourcesData(entries, opts.JSON));
}

}  // namespace hivekit::cli
