// list [<name>]: what the lock file of the scope records, as a short table in
// the file's own order or one resource in detail; `--remote` lists the registry.
// Never changes a file.
#include <algorithm>
#include <set>
#include <string_view>

#include "base/strings.hpp"
#include "cli/commands.hpp"
#include "cli/list_remote.hpp"
#include "lock/lock.hpp"
#include "logx/logx.hpp"

namespace hivekit::cli {

namespace {

using model::CommandResult;
using model::ordered_json;

// Empty strings mean "not given": an empty Type filters nothing and an empty Name asks for the
// whole table.
struct ListArgs {
  bool Remote = false;
  std::string Type;
  std::string Name;
};

// Parsing cannot fail. The first word that is not part of an option becomes the name and later
// ones are dropped: {"--type", "mcp", "a", "b"} gives Type "mcp" and Name "a".
ListArgs ParseListArgs(const std::vector<std::string>& args) {
  ListArgs parsed;
  bool named = false;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg == "--remote") {
      parsed.Remote = true;
    } else if (arg == "--type") {
      // The increment consumes the value so that it is not read again as the name. A trailing
      // --type with nothing after it leaves Type as it was.
      if (i + 1 < args.size()) parsed.Type = args[++i];
    } else if (arg.starts_with("--type=")) {
      // 7 is the length of "--type=", so "--type=mcp" yields "mcp" and a bare "--type=" yields an
      // empty filter.
      parsed.Type = arg.substr(7);
    } else if (!named) {
      // The flag, not Name.empty(), marks the slot as taken, so an empty first word still counts
      // as the name.
      parsed.Name = arg;
      named = true;
    }
  }
  return parsed;
}

// The file's own order; names the recorded order lacks come last, sorted.
std::vector<std::string> OrderedResourceNames(const model::LockFile& lf) {
  std::vector<std::string> names;
  names.reserve(lf.Resources.size());
  if (lf.Order.empty()) {
    for (const auto& [name, entry] : lf.Resources) names.push_back(name);
    return names;
  }
  // The views point at strings owned by lf.Order, which outlives this set.
  std::set<std::string_view> seen;
  for (const std::string& name : lf.Order) {
    // A hand-edited file may repeat a key; the map holds it once.
    if (lf.Resources.contains(name) && seen.insert(name).second) names.push_back(name);
  }
  // Each name went in at most once and only if the map has it, so equal sizes mean nothing is left
  // over. With Order {b, a, b} and Resources {a, b, c}, the loop above gives b, a and this step
  // appends c.
  if (names.size() < lf.Resources.size()) {
    for (const auto& [name, entry] : lf.Resources)
      if (!seen.contains(name)) names.push_back(name);
  }
  return names;
}

// Starting from array() makes an entry without installations print as [] and not as null.
ordered_json Installations(const model::LockEntry& entry) {
  ordered_json list = ordered_json::array();
  for (const model::AgentInstallation& inst : entry.Installations) list.push_back(inst);
  return list;
}

// The rows are built only for JSON output: text output never shows them, and a
// lock file of a thousand resources would pay for them on every listing.
CommandResult ListAll(const model::LockFile& lf, const std::string& type, const std::string& agent,
                      bool json) {
  ordered_json rows = ordered_json::array();
  // Counted apart from rows, which stays empty for text output even when resources matched.
  size_t count = 0;
  std::vector<std::string> lines{"已安装资源:", ""};
  for (const std::string& name : OrderedResourceNames(lf)) {
    const model::LockEntry& entry = lf.Resources.at(name);
    // Both filters compare exactly and let everything through when empty; a resource must pass
    // both.
    if (!type.empty() && entry.Type != type) continue;
    // One installation for the agent is enough to keep the resource, and its row then still lists
    // the installations of the other agents too.
    if (!agent.empty() &&
        std::none_of(entry.Installations.begin(), entry.Installations.end(),
                     [&](const model::AgentInstallation& i) { return i.Agent == agent; }))
      continue;
    ++count;
    if (json) {
      ordered_json row{{"name", name},
                       {"type", entry.Type},
                       {"version", entry.Version},
                       {"installations", Installations(entry)}};
      // The key is written only when true, so readers of the JSON must take its absence as
      // enabled. ShowDetail does the same.
      if (entry.Disabled) row["disabled"] = true;
      rows.push_back(std::move(row));
    }
    std::string status = entry.Disabled ? logx::Colorize(logx::kYellow, "[停用]")
                                        : logx::Colorize(logx::kGreen, "[启用]");
    lines.push_back(Sprintf("  %s  (%s)  v%s  %s", name.c_str(), entry.Type.c_str(),
                            entry.Version.c_str(), status.c_str()));
  }
  // Also covers filters that match nothing: the heading lines gathered so far are discarded and
  // the result is still a success with an empty array.
  if (count == 0) return CommandResult::Ok("无匹配的已安装资源", ordered_json::array());
  lines.push_back("");
  lines.push_back(Sprintf("共 %zu 个资源", count));
  return CommandResult::Ok(Join(lines, "\n"), std::move(rows));
}

// Builds the JSON data and the text lines side by side from one entry, so a new field has to be
// added to both. An unknown name is a failure with a hint, unlike a filter in ListAll that matches
// nothing.
CommandResult ShowDetail(const model::LockFile& lf, const std::string& name) {
  auto found = lf.Resources.find(name);
  if (found == lf.Resources.end())
    return CommandResult::Failure("资源未找到: " + name, "使用 hivekit list 查看所有已安装资源");
  const model::LockEntry& entry = found->second;

  ordered_json data{{"name", name},
                    {"type", entry.Type},
                    {"version", entry.Version},
                    {"source", entry.Source},
                    {"integrity", entry.Integrity},
                    {"installations", Installations(entry)},
                    {"installedAt", entry.InstalledAt},
                    {"updatedAt", entry.UpdatedAt}};
  if (entry.Disabled) data["disabled"] = true;

  std::string origin = "来源: " + entry.Source.Type;
  // Type is shown in every case; URL and Repo are added only when recorded, which avoids stray
  // blanks in the line.
  if (!entry.Source.URL.empty()) origin += " " + entry.Source.URL;
  if (!entry.Source.Repo.empty()) origin += " " + entry.Source.Repo;
  std::vector<std::string> lines{
      Sprintf("%s (%s) v%s", name.c_str(), entry.Type.c_str(), entry.Version.c_str()),
      "",
      entry.Disabled ? "状态: 已停用" : "状态: 已启用",
      origin,
      "完整性: " + entry.Integrity,
      "安装时间: " + entry.InstalledAt,
      "更新时间: " + entry.UpdatedAt,
      "",
      "安装位置:",
  };
  for (const model::AgentInstallation& inst : entry.Installations)
    lines.push_back(
        Sprintf("  - %s (%s, %s)", inst.Agent.c_str(), inst.Scope.c_str(), inst.Mode.c_str()));
  return CommandResult::Ok(Join(lines, "\n"), std::move(data));
}

}  // namespace

// Order decides precedence: --remote wins over everything local, then a name wins over the type
// and agent filters. Failures to locate or read the lock file are passed on with their own
// message.
CommandResult RunList(const Context& ctx, const std::vector<std::string>& args,
                      const model::GlobalOptions& opts) {
  ListArgs parsed = ParseListArgs(args);
  // Returns before the lock path is resolved, so the registry can be listed even when the local
  // lock file is unreadable. Only the type filter is handed on.
  if (parsed.Remote) return ListRemote(ctx, parsed.Type);

  auto lock_path = lock::GetLockPath(opts.Scope);
  if (!lock_path) return CommandResult::Failure(lock_path.error().message());
  auto lf = lock::ReadLock(*lock_path);
  if (!lf) return CommandResult::Failure(lf.error().message());
  // Checked before the name, so asking for a named resource in an empty lock file gives this
  // success and not ShowDetail's failure.
  if (lf->Resources.empty()) return CommandResult::Ok("无已安装资源", ordered_json::array());

  if (!parsed.Name.empty()) return ShowDetail(*lf, parsed.Name);
  return ListAll(*lf, parsed.Type, opts.Agent, opts.JSON);
}

}  // namespace hivekit::cli
