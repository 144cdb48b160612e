// `updateall`: every resource of one lock file fetched again from its source
// and installed again into each selected agent that has it. One failing
// resource or agent never stops the others; the lock file is written once at
// the end, whatever failed.
#include <algorithm>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "agent/agent.hpp"
#include "base/printable.hpp"
#include "base/strings.hpp"
#include "base/timefmt.hpp"
#include "cache/cache.hpp"
#include "claudeplugin/entry.hpp"
#include "cli/commands/commands.hpp"
#include "cli/commands/common.hpp"
#include "installer/installer.hpp"
#include "lock/lock.hpp"
#include "prompt/prompt.hpp"
#include "restype/restype.hpp"
#include "source/source.hpp"
#include "workflow/install.hpp"
#include "workflow/source.hpp"

namespace hivekit::cli {

namespace fs = std::filesystem;

namespace {

using model::ordered_json;

constexpr Option kUpdateAllOptions[] = {
    {"--type", "", "只更新该类型的资源(不传则更新全部)", "skill|plugin|mcp"},
};

// The --type filter; empty means every type. The last occurrence wins, a
// trailing --type without a value and every other word are ignored.
std::string ParseUpdateAllArgs(const std::vector<std::string>& args) {
  return ParseCommandArgs(kUpdateAllOptions, args).Last("--type").value_or("");
}

bool ValidType(std::string_view type) {
  return type == model::kResourceTypeSkill || type == model::kResourceTypePlugin ||
         type == model::kResourceTypeMcp;
}

struct LockChoice {
  std::string Scope;
  fs::path Path;
};

// The lock file to update: the one --scope names, else the project's when it
// exists, else the user's; it must exist.
std::expected<LockChoice, model::CommandResult> PickLockPath(const model::GlobalOptions& opts) {
  auto missing = [] {
    return std::unexpected(model::CommandResult::Failure(
        "未找到锁文件",
        "当前目录没有 hivekit-lock.json，且 ~/.hivekit/lock.json 也不存在；请先安装资源"));
  };
  auto exists = [](const fs::path& p) {
    std::error_code ec;
    return fs::exists(p, ec);
  };
  std::vector<std::string> candidates;
  if (opts.Scope == model::kScopeProject) {
    candidates = {model::kScopeProject};
  } else if (opts.ScopeGiven) {
    candidates = {model::kScopeUser};
  } else {
    candidates = {model::kScopeProject, model::kScopeUser};
  }
  for (const std::string& scope : candidates) {
    auto path = lock::GetLockPath(scope);
    if (!path) return std::unexpected(model::CommandResult::Failure(path.error().message()));
    if (exists(*path)) return LockChoice{scope, *path};
  }
  return missing();
}

struct UpdateTarget {
  std::string Name;
  model::LockEntry Entry;
  std::vector<model::AgentInstallation> Installations;  // of the selected agents, stored order
};

std::vector<UpdateTarget> PickUpdateTargets(const model::LockFile& lf, std::string_view type,
                                            const std::vector<std::string>& agents) {
  std::vector<UpdateTarget> targets;
  for (const auto& [name, entry] : lf.Resources) {  // ascending byte order of name
    if (!type.empty() && entry.Type != type) continue;
    UpdateTarget t{name, entry, {}};
    for (const model::AgentInstallation& inst : entry.Installations)
      if (std::find(agents.begin(), agents.end(), inst.Agent) != agents.end())
        t.Installations.push_back(inst);
    if (!t.Installations.empty()) targets.push_back(std::move(t));
  }
  return targets;
}

// What one run collects while it goes through the targets.
struct Report {
  std::vector<std::string> Lines;
  ordered_json Updated = ordered_json::array();
  ordered_json Failed = ordered_json::array();
  std::vector<std::string> Failures;  // "name@agent: error", for the suggestion

  void Add(const std::vector<std::string>& lines) {
    Lines.insert(Lines.end(), lines.begin(), lines.end());
  }
  void Succeeded(const std::string& name, const std::string& version, const std::string& agent,
                 const std::string& scope) {
    Updated.push_back(
        ordered_json{{"name", name}, {"version", version}, {"agent", agent}, {"scope", scope}});
  }
  void Fail(const std::string& name, const std::string& agent, const std::string& error) {
    Failed.push_back(ordered_json{{"name", name}, {"agent", agent}, {"error", error}});
    Failures.push_back(name + "@" + agent + ": " + error);
    Lines.push_back("更新失败: " + EscapeControls(name) + " -> " + EscapeControls(agent) + ": " +
                    EscapeControls(error));
  }
};

// The fetched resource's version, origin and integrity, stamped on the entry.
void RefreshMetadata(model::LockEntry& entry, const source::ParsedSource& fetched,
                     const std::string& now) {
  entry.Version = fetched.PluginJson.Version;
  entry.Source = fetched.LockSource;
  entry.Integrity = installer::ComputeIntegrity(fetched.PluginJson, fetched.LockSource);
  entry.UpdatedAt = now;
}

// Installs the fetched resource as `type` into one recorded installation's
// agent and scope; the cleanup of a skill's vanished sub-skills is part of it.
Result<installer::InstallResult> Reinstall(
    const Context& ctx, const model::GlobalOptions& opts, const std::string& type,
    const source::ParsedSource& fetched, const agent::AgentAdapter& adapter,
    const std::string& scope, const std::vector<std::string>& previous_subs,
    const installer::TargetPolicy& recorded_servers, std::vector<std::string>& lines) {
  const model::PluginJson& manifest = fetched.PluginJson;
  if (type == model::kResourceTypeSkill) {
    HK_TRY_ASSIGN(auto installed, installer::InstallSkill(fetched.LocalPath, adapter, scope,
                                                          model::kInstallModeSymlink, manifest,
                                                          installer::RecordedNames(previous_subs)));
    lines.insert(lines.end(), installed.Messages.begin(), installed.Messages.end());
    std::vector<std::string> current =
        installed.SubSkills.empty() ? std::vector<std::string>{manifest.Name} : installed.SubSkills;
    HK_TRY_ASSIGN(auto cleaned,
                  installer::CleanupOrphanSkillTargets(adapter, scope, previous_subs, current));
    lines.insert(lines.end(), cleaned.begin(), cleaned.end());
    return installed;
  }
  Result<installer::InstallResult> installed;
  if (type == model::kResourceTypePlugin) {
    installed = claudeplugin::InstallClaudePlugin(ctx, fetched.LocalPath, adapter, scope, manifest);
  } else {
    auto values = [&](const auto& schema) {
      return prompt::FillEnvSchema(schema, prompt::FromEnvironment, QuestionsFor(opts));
    };
    installed = installer::InstallMcp(fetched.LocalPath, adapter, scope, manifest, recorded_servers,
                                      values);
  }
  if (installed) lines.insert(lines.end(), installed->Messages.begin(), installed->Messages.end());
  return installed;
}

// Fetches one target again and reinstalls it into each of its installations;
// returns the entry as it is to be recorded.
model::LockEntry UpdateOne(const Context& ctx, const model::GlobalOptions& opts,
                           const fs::path& index_dir, const std::string& now,
                           const UpdateTarget& target, Report& report) {
  const std::string& name = target.Name;
  model::LockEntry entry = target.Entry;
  auto fail_all = [&](const std::string& error) {
    for (const model::AgentInstallation& inst : target.Installations)
      report.Fail(name, inst.Agent, error);
    return entry;
  };

  // Interrupted: what is left is not started, and the lock file still
  // records what was done.
  if (ctx.Done()) return fail_all(ctx.Err().message());

  source::ResolveOptions options;
  options.Force = true;
  options.IgnoreRef = true;
  auto fetched =
      workflow::FetchFromLock(ctx, name, entry.Version, index_dir, entry.Source, options);
  if (!fetched) return fail_all(fetched.error().message());

  restype::ResolveInput in;
  in.LockType = entry.Type;
  in.Manifest = fetched->PluginJson;
  in.Dir = fetched->LocalPath;
  auto resolved = restype::Resolve(in);
  if (!resolved) {
    model::CommandError ce = restype::RestypeCommandError(resolved.error());
    std::string text = ce.Message;
    if (!ce.Suggestion.empty()) text += "（" + ce.Suggestion + "）";
    return fail_all(text);
  }
  report.Add(resolved->Warnings);
  const std::string& type = resolved->Type;
  const std::string& version = fetched->PluginJson.Version;

  if (entry.Disabled) {
    RefreshMetadata(entry, *fetched, now);
    for (const model::AgentInstallation& inst : target.Installations)
      report.Succeeded(name, version, inst.Agent, inst.Scope);
    report.Lines.push_back("已刷新元数据（停用中，未重建链）: " + EscapeControls(name) + "@" +
                           EscapeControls(version));
    return entry;
  }

  // Every agent had the old set of sub-skills, so each one's orphans are
  // judged against the entry as it was before this run changed it.
  const std::vector<std::string> previous_subs =
      target.Entry.SubSkills.empty() ? std::vector<std::string>{name} : target.Entry.SubSkills;
  const installer::TargetPolicy recorded = workflow::RecordedByEntry(name, target.Entry);
  for (const model::AgentInstallation& inst : target.Installations) {
    if (inst.Disabled) {
      report.Lines.push_back("跳过重建链(该 agent 已停用): " + EscapeControls(name) + " -> " +
                             EscapeControls(inst.Agent));
      continue;
    }
    auto adapter = agent::GetAdapter(inst.Agent);
    if (!adapter) {
      report.Fail(name, inst.Agent, adapter.error().message());
      continue;
    }
    std::vector<std::string> lines;
    auto installed =
        Reinstall(ctx, opts, type, *fetched, **adapter, inst.Scope, previous_subs, recorded, lines);
    report.Add(lines);
    if (!installed) {
      report.Fail(name, inst.Agent, installed.error().message());
      continue;
    }
    entry = lock::AddInstallation(std::move(entry), installed->Installation);
    RefreshMetadata(entry, *fetched, now);
    if (type == model::kResourceTypeMcp && !installed->McpServerNames.empty())
      entry.McpServerNames = installed->McpServerNames;
    if (type == model::kResourceTypeSkill) entry.SubSkills = installed->SubSkills;
    const std::string& agent_name = (*adapter)->Name();
    report.Succeeded(name, version, agent_name, installed->Scope);
    report.Lines.push_back("已更新: " + EscapeControls(name) + "@" + EscapeControls(version) +
                           " -> " + agent_name + " (" + installed->Scope + ")");
  }
  return entry;
}

}  // namespace

std::span<const Option> UpdateAllOptions() { return kUpdateAllOptions; }

model::CommandResult RunUpdateAll(const Context& ctx, const std::vector<std::string>& args,
                                  const model::GlobalOptions& opts) {
  const std::string type = ParseUpdateAllArgs(args);
  if (!type.empty() && !ValidType(type))
    return model::CommandResult::Failure("无效的 --type 值: " + type, "有效值: skill, plugin, mcp");

  auto held = AcquireScopeLockOrResult(ctx, opts.Scope);
  if (!held) return held.error();

  auto agents = TargetAgents(opts);
  if (!agents) return model::CommandResult::Failure(agents.error().message());
  std::vector<std::string> agent_names;
  for (const agent::AgentAdapter* a : *agents) agent_names.push_back(a->Name());

  // A stale index only matters to relative sources, which then fail on their own.
  (void)source::CloneOrPull(ctx, true);

  auto choice = PickLockPath(opts);
  if (!choice) return choice.error();
  // Without --scope the project's lock file may be chosen while the lock of
  // the user scope is held; its own lock keeps other runs from writing it
  // meanwhile (taken second, user before project, as every command does).
  std::optional<flock::Lock> chosen_held;
  if (choice->Scope != opts.Scope) {
    auto other = AcquireScopeLockOrResult(ctx, choice->Scope);
    if (!other) return other.error();
    chosen_held = std::move(*other);
  }
  const fs::path& path = choice->Path;
  auto lf = lock::ReadLock(path);
  if (!lf) return model::CommandResult::Failure(lf.error().message());
  if (lf->Resources.empty())
    return model::CommandResult::Ok("锁文件为空，无可更新资源 (" + path.string() + ")");

  std::vector<UpdateTarget> targets = PickUpdateTargets(*lf, type, agent_names);
  if (targets.empty()) {
    std::vector<std::string> sorted = agent_names;
    std::sort(sorted.begin(), sorted.end());
    std::string message = "锁文件里没有匹配 Agent [" + Join(sorted, ", ") + "]";
    if (!type.empty()) message += " 且 type=" + type;
    message += " 的资源";
    return model::CommandResult::Ok(message, ordered_json::array());
  }

  auto index_dir = cache::GetCacheIndexDir();
  if (!index_dir) return model::CommandResult::Failure(index_dir.error().message());

  const std::string now = NowRFC3339Milli();
  Report report;
  for (const UpdateTarget& target : targets)
    lf->Resources[target.Name] = UpdateOne(ctx, opts, *index_dir, now, target, report);

  if (auto st = lock::WriteLock(path, *lf); !st)
    return model::CommandResult::Failure(st.error().message());

  report.Lines.push_back("锁文件已更新: " + path.string());
  report.Lines.push_back("");
  report.Lines.push_back(Sprintf("共处理 %zu 个资源；成功 %zu 项，失败 %zu 项", targets.size(),
                                 report.Updated.size(), report.Failed.size()));

  const size_t updated = report.Updated.size();
  const size_t failed = report.Failed.size();
  model::CommandResult result = model::CommandResult::Ok(
      Join(report.Lines, "\n"),
      ordered_json{{"updated", std::move(report.Updated)}, {"failed", std::move(report.Failed)}});
  if (failed > 0) {
    result.Success = false;
    result.Error = model::CommandError{
        updated == 0 ? std::string("所有资源更新均失败") : Sprintf("%zu 项更新失败", failed),
        Join(report.Failures, "; ")};
  }
  return result;
}

}  // namespace hivekit::cli
