// `updateall`: every resource of one lock file moved to the newest its source
// offers (a registry resource as far as its group's policy allows) and
// installed again into each selected agent that has it; `--dry-run` says what
// would change and changes nothing. The workflow does the work; the lines and
// JSON here are the command's words for it.
#include <algorithm>
#include <string>
#include <vector>

#include "base/printable.hpp"
#include "base/strings.hpp"
#include "cli/commands/availability.hpp"
#include "cli/commands/commands.hpp"
#include "cli/commands/common.hpp"
#include "workflow/source.hpp"
#include "workflow/update.hpp"

namespace hivekit::cli {

namespace {

using model::CommandResult;
using model::ordered_json;

// The choices listed for --type are also spelled out in ValidType and in RunUpdateAll's error
// text; a new type has to be added to all three.
constexpr Option kUpdateAllOptions[] = {
    {"--type", "", "只更新该类型的资源(不传则更新全部)", "skill|plugin|mcp"},
    {"--dry-run", "", "只列出将要发生的变化(旧版本与新版本),不改动任何文件"},
};

// The comparison is exact, so case matters. An empty type is refused here too, and the caller lets
// it through beforehand as "no filter".
bool ValidType(std::string_view type) {
  return type == model::kResourceTypeSkill || type == model::kResourceTypePlugin ||
         type == model::kResourceTypeMcp;
}

std::string EmptyLockMessage(const std::filesystem::path& path) {
  return "锁文件为空，无可更新资源 (" + path.string() + ")";
}

// The agents are taken by value so that sorting leaves the caller's list alone and the message
// does not depend on its order. Agents {"b", "a"} with type "mcp" read "[a, b] 且 type=mcp".
std::string NoMatchMessage(std::vector<std::string> agents, const std::string& type) {
  std::sort(agents.begin(), agents.end());
  std::string message = "锁文件里没有匹配 Agent [" + Join(agents, ", ") + "]";
  if (!type.empty()) message += " 且 type=" + type;
  return message + " 的资源";
}

// "kit@1.0.0" when the version stays, "kit@1.0.0 → 1.1.0" when it moves.
std::string Versions(const std::string& name, const std::string& from, const std::string& to) {
  // Escaping happens here, so callers pass the raw name and versions; passing an already escaped
  // name would escape it twice.
  std::string text = EscapeControls(name) + "@" + EscapeControls(from);
  if (to != from) text += " → " + EscapeControls(to);
  return text;
}

// Renders a plan as one line and one JSON item per target. An empty lock file returns a message
// without data, while a filter that matched nothing also returns an empty array.
CommandResult DryRunResult(const workflow::UpdatePlan& plan, const std::string& type) {
  if (plan.Empty) return CommandResult::Ok(EmptyLockMessage(plan.Lock.Path));
  if (plan.Targets.empty())
    return CommandResult::Ok(NoMatchMessage(plan.AgentNames, type), ordered_json::array());
  std::vector<std::string> lines{"将要更新 " + plan.Lock.Path.string() +
                                 " 记录的资源（未改动任何文件）:"};
  ordered_json items = ordered_json::array();
  size_t behind = 0;
  for (const workflow::UpdateTarget& t : plan.Targets) {
    const workflow::Availability& a = t.Where;
    std::vector<std::string> agents;
    agents.reserve(t.Installations.size());
    for (const model::AgentInstallation& inst : t.Installations) agents.push_back(inst.Agent);
    std::string change;
    // The order of these branches matters. A failed lookup comes first because there is no usable
    // answer to compare, and a folder comes next because it is described as read again, whatever
    // its versions say.
    if (a.Failure) {
      change = AvailableText(a);
    } else if (a.From == workflow::Origin::kFolder) {
      change =
          "从 " +
          EscapeControls(t.Entry.Source.URL.empty() ? t.Entry.Source.Path : t.Entry.Source.URL) +
          " 重新读取";
    } else if (a.Behind()) {
      // A git source words its new state through AvailableText; the others show Target, the
      // version the update would move to, which a group policy may hold below Latest.
      change = InstalledText(a) + " → " +
               (a.From == workflow::Origin::kGit ? AvailableText(a) : EscapeControls(a.Target));
      if (!a.Policy.empty()) change += "（组策略 " + EscapeControls(a.Policy) + "）";
    } else if (!a.Policy.empty() && a.Latest != a.Installed) {
      // Nothing to move to, yet the server has something else: with 1.2.0 installed, 2.0.0 as the
      // latest and a policy that stops at 1.2.0, this line explains why the resource stays put.
      change = InstalledText(a) + " 已是组策略 " + EscapeControls(a.Policy) +
               " 允许的最新版本（服务器最新 " + EscapeControls(a.Latest) + "）";
    } else {
      change = InstalledText(a) + " 已是最新";
    }
    // Counted by Behind() alone, apart from the wording chosen above, so the closing total speaks
    // of version moves and not of folders merely read again.
    if (a.Behind()) ++behind;
    lines.push_back("  " + EscapeControls(t.Name) + ": " + change + " -> " +
                    EscapeControls(Join(agents, ", ")));
    // The JSON gets the raw name and agents, unlike the text line above, because the JSON encoder
    // does its own escaping.
    ordered_json item = AvailabilityJSON(t.Name, t.Entry, a);
    item["agents"] = agents;
    items.push_back(std::move(item));
  }
  lines.push_back("");
  lines.push_back(Sprintf("共 %zu 个资源；%zu 个有新版本", plan.Targets.size(), behind));
  // Plain Join is used because names and agents were escaped as each line was built; any outside
  // text added to a line needs EscapeControls there.
  return CommandResult::Ok(Join(lines, "\n"), ordered_json{{"dryRun", true}, {"resources", items}});
}

// Flattens the report into text lines and two JSON arrays, with one element per installation
// rather than per resource. Any failed installation turns the whole result into a failure.
CommandResult UpdateResult(const workflow::UpdateReport& report, const std::string& type) {
  if (report.Empty) return CommandResult::Ok(EmptyLockMessage(report.LockPath));
  if (report.Resources.empty())
    return CommandResult::Ok(NoMatchMessage(report.AgentNames, type), ordered_json::array());

  std::vector<std::string> lines;
  ordered_json updated = ordered_json::array();
  ordered_json failed = ordered_json::array();
  std::vector<std::string> failures;  // "name@agent: error", for the suggestion
  for (const workflow::ResourceUpdate& r : report.Resources) {
    const std::string name = EscapeControls(r.Name);
    lines.insert(lines.end(), r.Warnings.begin(), r.Warnings.end());
    for (const workflow::InstallationUpdate& inst : r.Installations) {
      const std::string agent = EscapeControls(inst.Agent);
      switch (inst.Status) {
        case workflow::UpdateStatus::kSkipped:
          // A skipped installation enters neither array, so it shows in the text but counts as
          // neither success nor failure.
          lines.push_back(
              Sprintf("跳过重建链(该 agent 已停用): %s -> %s", name.c_str(), agent.c_str()));
          break;
        case workflow::UpdateStatus::kFailed: {
          // Failure is dereferenced unchecked: an installation with status kFailed must carry one.
          const std::string& error = inst.Failure->message();
          lines.insert(lines.end(), inst.Messages.begin(), inst.Messages.end());
          failed.push_back(ordered_json{{"name", r.Name}, {"agent", inst.Agent}, {"error", error}});
          failures.push_back(r.Name + "@" + inst.Agent + ": " + error);
          lines.push_back(Sprintf("更新失败: %s -> %s: %s", name.c_str(), agent.c_str(),
                                  EscapeControls(error).c_str()));
          break;
        }
        case workflow::UpdateStatus::kUpdated:
          // Recorded before the MetadataOnly test, so a metadata refresh still appears in the JSON
          // and in the success count.
          updated.push_back(ordered_json{{"name", r.Name},
                                         {"version", r.To},
                                         {"previousVersion", r.From},
                                         {"agent", inst.Agent},
                                         {"scope", inst.Scope}});
          // Leaves only the switch, and the loop goes on to the next installation. The per-agent
          // line is dropped because one line for the whole resource follows the loop.
          if (r.MetadataOnly) break;
          lines.insert(lines.end(), inst.Messages.begin(), inst.Messages.end());
          lines.push_back("已更新: " + Versions(r.Name, r.From, r.To) + " -> " + agent + " (" +
                          inst.Scope + ")");
          break;
      }
    }
    if (r.MetadataOnly)
      lines.push_back("已刷新元数据（停用中，未重建链）: " + Versions(r.Name, r.From, r.To));
    (void)RetiredLines(r.Retired, lines);
  }

  lines.push_back("锁文件已更新: " + report.LockPath.string());
  lines.push_back("");
  // The first number counts resources, the other two installations. One resource updated in two
  // agents and failed in a third reads 1, 2 and 1.
  lines.push_back(Sprintf("共处理 %zu 个资源；成功 %zu 项，失败 %zu 项", report.Resources.size(),
                          updated.size(), failed.size()));
  // Both sizes must be read before the arrays are moved into the result below; a moved-from array
  // would report no elements and the failure branch would be missed.
  const size_t n_updated = updated.size();
  const size_t n_failed = failed.size();
  CommandResult result = CommandResult::Ok(
      Join(lines, "\n"),
      ordered_json{{"updated", std::move(updated)}, {"failed", std::move(failed)}});
  // The result starts as Ok and is flipped here, so the message and data survive beside the error.
  // With 2 updated and 1 failed the error reads "1 项更新失败"; with none updated it says that all
  // failed.
  if (n_failed > 0) {
    result.Success = false;
    result.Error = model::CommandError{
        n_updated == 0 ? std::string("所有资源更新均失败") : Sprintf("%zu 项更新失败", n_failed),
        Join(failures, "; ")};
  }
  return result;
}

}  // namespace

std::span<const Option> UpdateAllOptions() { return kUpdateAllOptions; }

CommandResult RunUpdateAll(const Context& ctx, const std::vector<std::string>& args,
                           const model::GlobalOptions& opts) {
  // The last --type wins; a trailing one without a value and every other word are ignored.
  CommandArgs read = ParseCommandArgs(kUpdateAllOptions, args);
  workflow::UpdateRequest request;
  // No --type becomes an empty string, which means all types. A wrong value is refused before any
  // workflow call, so a typo cannot widen or start an update.
  request.Type = read.Last("--type").value_or("");
  if (!request.Type.empty() && !ValidType(request.Type))
    return CommandResult::Failure("无效的 --type 值: " + request.Type,
                                  "有效值: skill, plugin, mcp");
  request.Scope = opts.Scope;
  request.ScopeGiven = opts.ScopeGiven;
  request.Agents = workflow::NamedAgents(opts.Agent);
  request.Known = prompt::FromEnvironment;

  // The lock file is chosen first because the plan is made for that one file; either step's error
  // ends the command.
  if (read.Has("--dry-run")) {
    // Only looks: no scope lock, no index refresh, no download.
    auto lock = workflow::ChooseLockToUpdate(request.Scope, request.ScopeGiven);
    if (!lock) return CommandResult::Failure(lock.error());
    auto plan = workflow::PlanUpdate(ctx, request, *lock, true);
    if (!plan) return CommandResult::Failure(plan.error());
    return DryRunResult(*plan, request.Type);
  }
  // Only this path is given QuestionsFor(opts); the dry run above passes no means of asking the
  // user anything.
  auto report = workflow::Update(ctx, request, QuestionsFor(opts));
  if (!report) return CommandResult::Failure(report.error());
  return UpdateResult(*report, request.Type);
}

}  // namespace hivekit::cli
