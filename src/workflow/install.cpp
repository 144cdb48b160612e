#include "workflow/install.hpp"

#include <algorithm>
#include <map>
#include <set>

#include "base/printable.hpp"
#include "base/strings.hpp"
#include "base/timefmt.hpp"
#include "claudeplugin/entry.hpp"
#include "installer/installer.hpp"
#include "lock/lock.hpp"
#include "logx/logx.hpp"
#include "mcp/mcp.hpp"
#include "restype/restype.hpp"
#include "workflow/source.hpp"

namespace hivekit::workflow {

namespace {

// The entry of `name` in the run's view of the requested scope, or null.
const model::LockEntry* EntryOf(const model::LockFile* lf, const std::string& name) {
  if (lf == nullptr) return nullptr;
  auto it = lf->Resources.find(name);
  // The pointer goes into the map itself, so it is good only while that lock file object stays in
  // place and keeps the entry.
  return it == lf->Resources.end() ? nullptr : &it->second;
}

// Whether the lock file of `scope` marks `agent`'s installation of the
// resource in that scope as disabled: such an agent is left alone.
bool InstallationDisabled(const model::LockFile* lf, std::string_view scope,
                          const std::string& name, std::string_view agent) {
  // A resource without an entry counts as not disabled, so a first install goes ahead. Below,
  // agent and scope must both match: an installation disabled in one scope does not hold back the
  // same agent in another.
  const model::LockEntry* entry = EntryOf(lf, name);
  if (entry == nullptr) return false;
  for (const model::AgentInstallation& inst : entry->Installations)
    if (inst.Agent == agent && inst.Scope == scope && inst.Disabled) return true;
  return false;
}

// Whether `before` records an installation of `agent` in `scope`.
bool HadInstallation(const std::optional<model::LockEntry>& before, std::string_view agent,
                     std::string_view scope) {
  if (!before) return false;
  for (const model::AgentInstallation& inst : before->Installations)
    if (inst.Agent == agent && inst.Scope == scope) return true;
  return false;
}

// What one successful agent install changes in the lock file of the scope it
// used; replayed on the file as it is when the run writes it.
struct EntryUpdate {
  // The fields are copies, not references, because Commit runs the update after the loop's locals
  // for that agent are gone.
  std::string Name;
  std::string Type;
  std::string RunTime;
  std::string Integrity;
  model::PluginJson Manifest;
  model::LockSource Source;
  installer::InstallResult Result;

  // May run twice, on the view in memory and later on the file as read again, so it works only
  // from its own fields and whatever entry it finds. RunTime is fixed beforehand, which gives both
  // runs the same timestamps.
  void operator()(model::LockFile& lf) const {
    auto it = lf.Resources.find(Name);
    model::LockEntry entry;
    // An existing entry is the starting point, so its InstalledAt and the installations of other
    // agents are carried over. Only a new entry gets RunTime as its InstalledAt.
    if (it != lf.Resources.end()) {
      entry = it->second;
    } else {
      entry.Type = Type;
      entry.InstalledAt = RunTime;
    }
    entry = lock::AddInstallation(std::move(entry), Result.Installation);
    entry.Version = Manifest.Version;
    entry.Source = Source;
    entry.Integrity = Integrity;
    entry.UpdatedAt = RunTime;
    entry.Disabled = false;
    // An install that reports no server names leaves the recorded ones as they were.
    if (Type == model::kResourceTypeMcp && !Result.McpServerNames.empty())
      entry.McpServerNames = Result.McpServerNames;
    // Assigned even when empty, so sub-skills the resource no longer has leave the record. With
    // {a, b} recorded and {a} installed, the entry ends up with {a}.
    if (Type == model::kResourceTypeSkill) entry.SubSkills = Result.SubSkills;
    lf.Resources[Name] = std::move(entry);
  }
};

// The MCP servers `entry` records as hivekit's, in each of its installations'
// files: its server names, or the resource's name when it lists none (as
// remove reads it).
void AddRecordedServers(const std::string& name, const model::LockEntry& entry,
                        std::vector<installer::ServerKey>& servers) {
  if (entry.Type != model::kResourceTypeMcp) return;
  const std::vector<std::string> own =
      entry.McpServerNames.empty() ? std::vector<std::string>{name} : entry.McpServerNames;
  for (const model::AgentInstallation& inst : entry.Installations)
    for (const std::string& server : own) servers.push_back({inst.Agent, inst.Scope, server});
}

// What the lock files this run can see record as hivekit's (skills and
// sub-skills, MCP servers): what an install may replace without asking.
installer::TargetPolicy RecordedByLocks(LockSet& locks, std::string_view scope, bool force) {
  std::vector<std::string> names;
  std::vector<installer::ServerKey> servers;
  for (std::string_view s : {scope, std::string_view(model::kScopeUser)}) {
    auto view = locks.Read(s);
    if (!view || *view == nullptr) continue;
    for (const auto& [name, entry] : (*view)->Resources) {
      AddRecordedServers(name, entry, servers);
      if (entry.Type != model::kResourceTypeSkill) continue;
      names.push_back(name);
      names.insert(names.end(), entry.SubSkills.begin(), entry.SubSkills.end());
    }
  }
  return installer::RecordedNames(std::move(names), force, std::move(servers));
}

// Installs a skill or MCP resource into one agent (the lock file is not touched).
// `before` is the resource's entry as the run found it: every agent's orphans
// are judged against it, not against what an earlier agent of this run wrote.
AgentOutcome InstallIntoAgent(const model::LockFile* requested, const InstallPlan& plan,
                              const agent::AgentAdapter& adapter,
                              const installer::TargetPolicy& policy,
                              const prompt::Questions& questions,
                              std::optional<installer::InstallResult>& installed_out) {
  const InstallRequest& req = plan.Request;
  const model::PluginJson& manifest = req.Source.PluginJson;
  const std::string& name = manifest.Name;
  AgentOutcome out;
  out.Agent = adapter.Name();
  auto fail = [&](const Error& e) {
    out.Status = AgentStatus::kFailed;
    out.Failure = e;
    return out;
  };
  if (InstallationDisabled(requested, req.Scope, name, adapter.Name())) {
    out.Status = AgentStatus::kSkipped;
    return out;
  }

  Result<installer::InstallResult> installed;
  if (plan.Type == model::kResourceTypeSkill) {
    std::optional<std::vector<std::string>> previous;
    const model::LockEntry* entry = plan.Before ? &*plan.Before : nullptr;
    if (entry != nullptr && entry->Type == model::kResourceTypeSkill) {
      previous = entry->SubSkills.empty() ? std::vector<std::string>{name} : entry->SubSkills;
      // A shared project lock file can be crafted: its names must not steer a
      // removal outside the agent's folders.
      for (const std::string& old : *previous) {
        if (auto st = installer::ValidateName(old); !st)
          return fail(st.error().Wrap("锁文件中的 sub-skill 名称无效"));
      }
    }
    installed = installer::InstallSkill(req.Source.LocalPath, adapter, req.Scope,
                                        model::kInstallModeSymlink, manifest, policy);
    if (!installed) return fail(installed.error());
    out.Messages = installed->Messages;
    if (previous) {
      std::vector<std::string> current =
          installed->SubSkills.empty() ? std::vector<std::string>{name} : installed->SubSkills;
      auto cleaned =
          installer::CleanupOrphanSkillTargets(adapter, installed->Scope, *previous, current);
      if (!cleaned) return fail(cleaned.error());
      out.Messages.insert(out.Messages.end(), cleaned->begin(), cleaned->end());
    }
  } else {
    auto values = [&](const auto& schema) {
      return prompt::FillEnvSchema(schema, req.Known, questions);
    };
    installed =
        installer::InstallMcp(req.Source.LocalPath, adapter, req.Scope, manifest, policy, values);
    if (!installed) return fail(installed.error());
    out.Messages = installed->Messages;
  }
  out.Scope = installed->Scope;
  out.Mode = installed->Installation.Mode;
  out.Status = HadInstallation(plan.Before, adapter.Name(), installed->Scope)
                   ? AgentStatus::kUpdated
                   : AgentStatus::kInstalled;
  installed_out = std::move(*installed);
  return out;
}

Outcome<InstallReport> InstallClaudePlugin(const Context& ctx, const InstallPlan& plan,
                                           InstallReport report) {
  const InstallRequest& req = plan.Request;
  const model::PluginJson& manifest = req.Source.PluginJson;
  const agent::AgentAdapter& adapter = *plan.Targets.Agents.front();
  HK_TRY_ASSIGN(auto installed, claudeplugin::InstallClaudePlugin(ctx, req.Source.LocalPath,
                                                                  adapter, req.Scope, manifest));
  HK_TRY(WritePluginLock(req.Scope, manifest, req.Source.LockSource, installed.Installation));
  HK_TRY_ASSIGN(auto lock_path, lock::GetLockPath(req.Scope));

  const model::AgentInstallation& inst = installed.Installation;
  AgentOutcome out;
  out.Agent = inst.Agent;
  out.Status = HadInstallation(plan.Before, inst.Agent, inst.Scope) ? AgentStatus::kUpdated
                                                                    : AgentStatus::kInstalled;
  out.Scope = req.Scope;
  out.Mode = inst.Mode;
  out.Messages = std::move(installed.Messages);
  report.Agents.push_back(std::move(out));
  report.LockFilesWritten.push_back(std::move(lock_path));
  report.PluginRecord = InstallReport::Plugin{inst.PluginID, inst.Marketplace};
  return report;
}

}  // namespace

installer::TargetPolicy RecordedByEntry(const std::string& name, const model::LockEntry& entry) {
  std::vector<std::string> names = entry.SubSkills;
  names.push_back(name);
  std::vector<installer::ServerKey> servers;
  AddRecordedServers(name, entry, servers);
  return installer::RecordedNames(std::move(names), false, std::move(servers));
}

Status WritePluginLock(std::string_view scope, const model::PluginJson& manifest,
                       const model::LockSource& source, const model::AgentInstallation& inst) {
  HK_TRY_ASSIGN(auto path, lock::GetLockPath(scope));
  // Reads the file now, changes one entry and writes the whole file back, so the caller must hold
  // the scope lock throughout. A read error returns before the write and leaves the file as it
  // was.
  HK_TRY_ASSIGN(auto lf, lock::ReadLock(path));
  std::string now = NowRFC3339Milli();
  model::LockEntry entry;
  if (auto it = lf.Resources.find(manifest.Name); it != lf.Resources.end()) {
    entry = it->second;
  } else {
    entry.InstalledAt = now;
  }
  entry.Type = model::kResourceTypePlugin;
  entry.Version = manifest.Version;
  entry.Source = source;
  entry.Integrity = installer::ComputeIntegrity(manifest, source);
  entry.UpdatedAt = now;
  entry.Disabled = false;
  // An entry that used to be a skill under this name would otherwise keep its sub-skill names
  // after its type becomes plugin.
  entry.SubSkills.clear();
  lf.Resources[manifest.Name] = lock::AddInstallation(std::move(entry), inst);
  return lock::WriteLock(path, lf);
}

Outcome<InstallPlan> PlanInstall(LockSet& locks, InstallRequest request) {
  InstallPlan plan;
  // The requested scope's lock file is read before anything is installed: one
  // that cannot be read ends the run here, with nothing changed and the file
  // kept as it is.
  HK_TRY_ASSIGN(auto requested, locks.Read(request.Scope));
  const model::PluginJson& manifest = request.Source.PluginJson;
  const model::LockEntry* locked = EntryOf(requested, manifest.Name);
  if (locked != nullptr) plan.Before = *locked;

  restype::ResolveInput in;
  in.FlagType = request.TypeOption;
  in.MetadataType = request.RegistryType;
  in.LockType = locked != nullptr ? locked->Type : "";
  in.Manifest = manifest;
  in.Dir = request.Source.LocalPath;
  auto resolved = restype::Resolve(in);
  if (!resolved) {
    model::CommandError why = restype::RestypeCommandError(resolved.error());
    return std::unexpected(Problem(Error(why.Message), why.Suggestion));
  }
  plan.Type = resolved->Type;
  plan.Warnings = std::move(resolved->Warnings);

  plan.Request = std::move(request);
  return plan;
}

Outcome<void> ChooseTargets(InstallPlan& plan) {
  if (plan.Type == model::kResourceTypePlugin) {
    auto adapter = ResolvePluginAgent(plan.Request.Agents);
    if (!adapter)
      return std::unexpected(Problem(
          adapter.error(), "Claude Plugin 的 Agent / Hook 只有注册到 Claude Code 才会生效"));
    plan.Targets = AgentChoice{{*adapter}, false};
    return {};
  }
  // A definition no agent could load is refused before any agent or lock file is touched.
  if (plan.Type == model::kResourceTypeMcp)
    HK_TRY(installer::ReadMcpDefinitions(plan.Request.Source.LocalPath,
                                         plan.Request.Source.PluginJson));
  HK_TRY_ASSIGN(plan.Targets, ChooseAgents(plan.Request.Agents));
  return {};
}

std::optional<Problem> InstallReport::AgentFailure() const {
  std::vector<std::string> reasons;  // "agent: error"
  bool any_succeeded = false;
  for (const AgentOutcome& a : Agents) {
    if (a.Status == AgentStatus::kFailed)
      reasons.push_back(a.Agent + ": " + a.Failure->message());
    else if (a.Status != AgentStatus::kSkipped)
      any_succeeded = true;
  }
  if (reasons.empty()) return std::nullopt;
  std::string what = any_succeeded ? Sprintf("%zu 个 Agent 安装失败", reasons.size())
                                   : std::string("所有目标 Agent 安装均失败");
  return Problem(Error(std::move(what)), Join(reasons, "; "));
}

Outcome<InstallReport> Install(const Context& ctx, LockSet& locks, const InstallPlan& plan,
                               const prompt::Questions& questions) {
  const InstallRequest& req = plan.Request;
  const model::PluginJson& manifest = req.Source.PluginJson;
  const std::string& name = manifest.Name;
  InstallReport report;
  report.Name = name;
  report.Type = plan.Type;
  report.Version = manifest.Version;
  // Cancelled before the first change: everything stays as it was.
  if (ctx.Done()) return std::unexpected(ctx.Err());
  if (plan.Type == model::kResourceTypePlugin)
    return InstallClaudePlugin(ctx, plan, std::move(report));

  const std::string run_time = NowRFC3339Milli();
  const std::string integrity = installer::ComputeIntegrity(manifest, req.Source.LockSource);
  bool skipped_disabled = false;

  const installer::TargetPolicy policy = RecordedByLocks(locks, req.Scope, req.Force);
  // The resource's entry in each lock file the run may write, as it found it.
  std::map<std::string, model::LockEntry> before;
  std::map<std::string, std::vector<installer::ServerKey>> others;
  for (std::string_view s : {std::string_view(req.Scope), std::string_view(model::kScopeUser)}) {
    auto view = locks.Read(s);
    if (!view || *view == nullptr) continue;
    if (const model::LockEntry* entry = EntryOf(*view, name)) before[std::string(s)] = *entry;
    others[std::string(s)] = ServersOfOthers(**view, name);
  }
  std::set<std::string> used_scopes;
  std::optional<std::vector<std::string>> servers_now;
  for (const agent::AgentAdapter* adapter : plan.Targets.Agents) {
    // Earlier agents of this run may have changed the requested scope's view.
    HK_TRY_ASSIGN(auto view, locks.Read(req.Scope));
    std::optional<installer::InstallResult> installed;
    AgentOutcome out = InstallIntoAgent(view, plan, *adapter, policy, questions, installed);
    if (out.Status == AgentStatus::kSkipped) skipped_disabled = true;
    if (installed) {
      const std::string used = installed->Scope;
      used_scopes.insert(used);
      if (plan.Type == model::kResourceTypeMcp) servers_now = installed->McpServerNames;
      model::LockSource recorded = req.Source.LockSource;
      // A folder recorded relative to the project is no place for the user's
      // lock file, which no project anchors.
      if (used != req.Scope && recorded.Type == "local" && recorded.URL.empty() &&
          std::filesystem::path(recorded.Path).is_relative()) {
        recorded.URL = req.Source.LocalPath.string();
        recorded.Path.clear();
      }
      const std::string recorded_integrity = recorded == req.Source.LockSource
                                                 ? integrity
                                                 : installer::ComputeIntegrity(manifest, recorded);
      HK_TRY(locks.Apply(used, EntryUpdate{name, plan.Type, run_time, recorded_integrity, manifest,
                                           std::move(recorded), std::move(*installed)}));
    }
    report.Agents.push_back(std::move(out));
  }
  // The lock files now record the new servers alone: the old ones must not
  // stay behind in agents where nothing records them.
  if (servers_now) {
    for (const std::string& scope : used_scopes) {
      auto it = before.find(scope);
      if (it == before.end()) continue;
      std::vector<installer::ServerKey> kept = std::move(others[scope]);
      std::vector<RetiredServer> retired =
          RetireServers(name, it->second, *servers_now, [&](const installer::ServerKey& key) {
            return std::find(kept.begin(), kept.end(), key) != kept.end();
          });
      std::vector<std::string> left;  // still in an agent: still recorded
      for (const RetiredServer& r : retired)
        if (r.Failure && std::find(left.begin(), left.end(), r.Server) == left.end())
          left.push_back(r.Server);
      if (!left.empty())
        HK_TRY(locks.Apply(scope, [name, left](model::LockFile& lf) {
          auto entry = lf.Resources.find(name);
          if (entry == lf.Resources.end()) return;
          std::vector<std::string>& names = entry->second.McpServerNames;
          for (const std::string& server : left)
            if (std::find(names.begin(), names.end(), server) == names.end())
              names.push_back(server);
        }));
      report.Retired.insert(report.Retired.end(), retired.begin(), retired.end());
    }
  }

  // Once agents hold the resource its record is written, whatever cancels the
  // run meanwhile: a wait for the other scope's lock cut short would leave
  // them holding what no lock file records.
  HK_TRY_ASSIGN(report.LockFilesWritten, locks.Commit(Context::Background()));

  // A disabled agent still needs the stash to come back with its settings,
  // also one this run was not asked to install into.
  bool still_disabled = skipped_disabled;
  if (auto view = locks.Read(req.Scope); view && *view != nullptr) {
    if (const model::LockEntry* entry = EntryOf(*view, name))
      for (const model::AgentInstallation& inst : entry->Installations)
        still_disabled = still_disabled || inst.Disabled;
  }
  if (!still_disabled) {
    if (auto st = mcp::DropDisabledMcp(name); !st)
      logx::Debug("drop disabled MCP stash: " + st.error().message());
  }
  return report;
}

}  // namespace hivekit::workflow
