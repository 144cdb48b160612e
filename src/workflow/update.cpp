/*
 * Rebuilds recorded installations from freshly fetched sources and records the outcome in the lock
 * file. Update locks the scope, picks the lock file, plans the targets, fetches them all, installs
 * them one after another and writes the file once at the end. Fetch results belong to targets by
 * index, so both lists must keep the same length and order. Fetch and install errors are carried
 * per target or installation, so one broken resource doesn't stop the others.
 */
#include "workflow/update.hpp"

#include <algorithm>
#include <memory>
#include <system_error>

#include "base/strings.hpp"
#include "base/timefmt.hpp"
#include "cache/cache.hpp"
#include "claudeplugin/entry.hpp"
#include "daemon/reconcile/reconcile.hpp"
#include "daemon/store/store.hpp"
#include "installer/installer.hpp"
#include "lock/lock.hpp"
#include "restype/restype.hpp"
#include "semver/semver.hpp"
#include "workflow/source.hpp"

namespace hivekit::workflow {

namespace fs = std::filesystem;

namespace {

// Local, relative and unknown types all end as kFolder, for which no newer state is looked up and
// Behind answers false.
Origin OriginOf(const model::LockSource& src) {
  if (src.Type == model::kLockSourceServer) return Origin::kRegistry;
  if (src.Type == "github" || src.Type == "git" || src.Type == "url") return Origin::kGit;
  return Origin::kFolder;
}

// The newest of `versions` (and `latest`) that `policy` allows, or Latest
// without a policy; never older than `installed`. No version the policy
// allows: `installed` itself, so that an update never leaves the policy.
std::string TargetVersion(const std::string& installed, const std::string& latest,
                          const std::vector<std::string>& versions, std::string_view policy) {
  std::string best;
  const std::string_view p = TrimSpace(policy);
  if (p.empty() || p == "latest") {
    best = latest;
  } else {
    std::vector<std::string> all = versions;
    if (!latest.empty()) all.push_back(latest);
    // With installed 1.2.0, latest 2.0.0, versions 1.3.0 and 1.4.0, and a policy allowing 1.x
    // alone, best moves from 1.3.0 to 1.4.0, 2.0.0 is passed over and 1.4.0 is returned.
    for (const std::string& v : all) {
      if (!semver::ParseVersion(v) || !daemon::reconcile::MatchesPolicy(v, p)) continue;
      if (best.empty() || semver::CompareVersions(v, best) > 0) best = v;
    }
  }
  // Covers having no candidate as well as an older one: latest 1.0.0 against installed 1.2.0
  // returns 1.2.0.
  if (best.empty() || semver::CompareVersions(best, installed) < 0) return installed;
  return best;
}

// Keeps the installations whose agent is selected and drops an entry left with none. An empty type
// lets entries of every type through.
std::vector<UpdateTarget> PickTargets(const model::LockFile& lf, std::string_view type,
                                      const std::vector<std::string>& agents) {
  std::vector<UpdateTarget> targets;
  for (const auto& [name, entry] : lf.Resources) {  // ascending byte order of name
    if (!type.empty() && entry.Type != type) continue;
    // Entry keeps all recorded installations while Installations holds the selected ones.
    // UpdateOne needs both: the full entry to rewrite the record, the selection to know what to
    // install again.
    UpdateTarget t{name, entry, {}, {}};
    for (const model::AgentInstallation& inst : entry.Installations)
      if (std::find(agents.begin(), agents.end(), inst.Agent) != agents.end())
        t.Installations.push_back(inst);
    if (!t.Installations.empty()) targets.push_back(std::move(t));
  }
  return targets;
}

// The fetched resource's version, origin and integrity, stamped on the entry.
void RefreshMetadata(model::LockEntry& entry, const source::ParsedSource& fetched,
                     const std::string& now) {
  entry.Version = fetched.PluginJson.Version;
  entry.Source = fetched.LockSource;
  // Computed from the same manifest and lock source that Version and Source are taken from, so the
  // recorded fields describe one fetch.
  entry.Integrity = installer::ComputeIntegrity(fetched.PluginJson, fetched.LockSource);
  entry.UpdatedAt = now;
}

// Installs the fetched resource as `type` into one recorded installation's
// agent and scope; the cleanup of a skill's vanished sub-skills is part of it.
Result<installer::InstallResult> Reinstall(
    const Context& ctx, const std::string& type, const source::ParsedSource& fetched,
    const agent::AgentAdapter& adapter, const std::string& scope,
    const std::vector<std::string>& previous_subs, const installer::TargetPolicy& recorded_servers,
    const installer::McpValueSource& values, std::vector<std::string>& lines) {
  const model::PluginJson& manifest = fetched.PluginJson;
  if (type == model::kResourceTypeSkill) {
    HK_TRY_ASSIGN(auto installed, installer::InstallSkill(fetched.LocalPath, adapter, scope,
                                                          model::kInstallModeSymlink, manifest,
                                                          installer::RecordedNames(previous_subs)));
    lines.insert(lines.end(), installed.Messages.begin(), installed.Messages.end());
    // A skill without sub-skills stands under its manifest name. Old names missing from this list
    // are the orphans: old a and b with new a leave b to clean up.
    std::vector<std::string> current =
        installed.SubSkills.empty() ? std::vector<std::string>{manifest.Name} : installed.SubSkills;
    // A cleanup error is returned in place of the install result, so UpdateOne reports the
    // installation as failed.
    HK_TRY_ASSIGN(auto cleaned,
                  installer::CleanupOrphanSkillTargets(adapter, scope, previous_subs, current));
    lines.insert(lines.end(), cleaned.begin(), cleaned.end());
    return installed;
  }
  Result<installer::InstallResult> installed;
  if (type == model::kResourceTypePlugin) {
    installed = claudeplugin::InstallClaudePlugin(ctx, fetched.LocalPath, adapter, scope, manifest);
  } else {
    installed = installer::InstallMcp(fetched.LocalPath, adapter, scope, manifest, recorded_servers,
                                      values);
  }
  // Messages are copied on success alone; an error goes back to the caller unchanged.
  if (installed) lines.insert(lines.end(), installed->Messages.begin(), installed->Messages.end());
  return installed;
}

// Installs one target again from what was fetched; returns the entry as it is
// to be recorded. `others` are the servers other resources record.
model::LockEntry UpdateOne(const Context& ctx, const UpdateTarget& target,
                           const Result<source::ParsedSource>& fetched,
                           const std::vector<installer::ServerKey>& others,
                           const installer::McpValueSource& values, const std::string& now,
                           ResourceUpdate& out) {
  const std::string& name = target.Name;
  // Edits go to this copy. target.Entry keeps the state from before the run, which the sub-skill
  // and server cleanup below compare against.
  model::LockEntry entry = target.Entry;
  out.Name = name;
  out.From = out.To = entry.Version;
  // Gives each selected installation the same error and returns the entry. The calls all come
  // before the first edit of entry, so the record stays as it was.
  auto fail_all = [&](const Error& error) {
    for (const model::AgentInstallation& inst : target.Installations)
      out.Installations.push_back(
          InstallationUpdate{inst.Agent, inst.Scope, UpdateStatus::kFailed, {}, error});
    return entry;
  };

  // Interrupted: what is left is not started, and the lock file still
  // records what was done.
  if (ctx.Done()) return fail_all(ctx.Err());
  if (!fetched) return fail_all(fetched.error());

  restype::ResolveInput in;
  in.LockType = entry.Type;
  in.Manifest = fetched->PluginJson;
  in.Dir = fetched->LocalPath;
  auto resolved = restype::Resolve(in);
  if (!resolved) {
    model::CommandError ce = restype::RestypeCommandError(resolved.error());
    std::string text = ce.Message;
    if (!ce.Suggestion.empty()) text += "（" + ce.Suggestion + "）";
    return fail_all(Error(std::move(text)));
  }
  out.Warnings = std::move(resolved->Warnings);
  // The resolved type picks the installer and the fields recorded below; the recorded type was an
  // input to Resolve.
  const std::string& type = resolved->Type;
  out.To = fetched->PluginJson.Version;

  // A disabled resource is not installed. Its record still moves to the fetched version and
  // source, which a later enable fetches from.
  if (entry.Disabled) {
    RefreshMetadata(entry, *fetched, now);
    out.MetadataOnly = true;
    for (const model::AgentInstallation& inst : target.Installations)
      out.Installations.push_back(
          InstallationUpdate{inst.Agent, inst.Scope, UpdateStatus::kUpdated, {}, std::nullopt});
    return entry;
  }

  // Every agent had the old set of sub-skills, so each one's orphans are
  // judged against the entry as it was before this run changed it.
  const std::vector<std::string> previous_subs =
      target.Entry.SubSkills.empty() ? std::vector<std::string>{name} : target.Entry.SubSkills;
  const installer::TargetPolicy recorded = RecordedByEntry(name, target.Entry);
  // Stays unset unless an MCP install succeeds and names its servers; without that no old server
  // is retired, because nothing has replaced it.
  std::optional<std::vector<std::string>> servers_now;
  for (const model::AgentInstallation& inst : target.Installations) {
    InstallationUpdate done{inst.Agent, inst.Scope, UpdateStatus::kUpdated, {}, std::nullopt};
    // Switched off for this agent alone: nothing is installed for it, and the loop goes on with
    // the others.
    if (inst.Disabled) {
      done.Status = UpdateStatus::kSkipped;
      out.Installations.push_back(std::move(done));
      continue;
    }
    auto adapter = agent::GetAdapter(inst.Agent);
    // A failed adapter lookup is turned into an install result, so both kinds of failure are
    // reported by the one branch below.
    Result<installer::InstallResult> installed =
        adapter ? Reinstall(ctx, type, *fetched, **adapter, inst.Scope, previous_subs, recorded,
                            values, done.Messages)
                : Result<installer::InstallResult>(std::unexpected(adapter.error()));
    if (!installed) {
      done.Status = UpdateStatus::kFailed;
      done.Failure = installed.error();
      out.Installations.push_back(std::move(done));
      continue;
    }
    // Reached only after a successful install, so an entry whose installs all fail keeps its old
    // version, source and integrity.
    entry = lock::AddInstallation(std::move(entry), installed->Installation);
    RefreshMetadata(entry, *fetched, now);
    if (type == model::kResourceTypeMcp && !installed->McpServerNames.empty()) {
      entry.McpServerNames = installed->McpServerNames;
      servers_now = installed->McpServerNames;
    }
    // Assigned even when empty, which clears the recorded list once the skill has no sub-skills
    // any more.
    if (type == model::kResourceTypeSkill) entry.SubSkills = installed->SubSkills;
    done.Agent = (*adapter)->Name();
    done.Scope = installed->Scope;
    out.Installations.push_back(std::move(done));
  }

  // The entry now records the new servers alone: the old ones leave every
  // agent of the entry, selected or not; one that stays is still recorded.
  if (servers_now) {
    out.Retired =
        RetireServers(name, target.Entry, *servers_now, [&](const installer::ServerKey& key) {
          return std::find(others.begin(), others.end(), key) != others.end();
        });
    for (const RetiredServer& r : out.Retired) {
      std::vector<std::string>& names = entry.McpServerNames;
      // A server that could not be removed stays on record next to the new ones, so it isn't
      // forgotten. The search keeps a name from being added twice when several failures mention
      // it.
      if (r.Failure && std::find(names.begin(), names.end(), r.Server) == names.end())
        names.push_back(r.Server);
    }
  }
  return entry;
}

}  // namespace

bool Availability::Behind() const {
  if (Failure) return false;
  switch (From) {
    case Origin::kRegistry:
      // Requiring a different text but accepting an equal comparison lets a version that is merely
      // written differently count as behind, while an older Target does not.
      return !Target.empty() && Target != Installed &&
             semver::CompareVersions(Target, Installed) >= 0;
    case Origin::kGit:
      // An empty RemoteCommit means no answer from the remote, hence not behind. A known remote
      // commit against an empty recorded one does count as behind.
      return !RemoteCommit.empty() && RemoteCommit != Commit;
    case Origin::kFolder:
      return false;
  }
  return false;
}

Outcome<LockChoice> ChooseLockToUpdate(std::string_view scope, bool scope_given) {
  std::vector<std::string> candidates;
  if (scope == model::kScopeProject) {
    candidates = {model::kScopeProject};
  } else if (scope_given) {
    candidates = {model::kScopeUser};
  } else {
    candidates = {model::kScopeProject, model::kScopeUser};
  }
  // With no scope given the project's file is tried first and the user's is the fallback. A given
  // scope leaves one candidate, so its missing file is an error even if the other exists.
  for (const std::string& s : candidates) {
    HK_TRY_ASSIGN(auto path, lock::GetLockPath(s));
    std::error_code ec;
    // The error code overload doesn't throw; a path that can't be examined counts as absent.
    if (fs::exists(path, ec)) return LockChoice{s, path};
  }
  return std::unexpected(
      Problem(Error("未找到锁文件"),
              "当前目录没有 hivekit-lock.json，且 ~/.hivekit/lock.json 也不存在；请先安装资源"));
}

Result<std::map<std::string, std::string>> GroupPolicies(std::string_view scope) {
  std::map<std::string, std::string> policies;
  // Other scopes get an empty map, which PlanUpdate treats as no policy for any resource.
  if (scope != model::kScopeUser) return policies;
  HK_TRY_ASSIGN(auto state, daemon::store::Store::OpenIfPresent());
  if (!state) return policies;
  HK_TRY_ASSIGN(auto sources, state->LoadInstallSources());
  HK_TRY_ASSIGN(auto desired, state->LoadDesiredConfig());
  for (const auto& [name, origin] : sources.Sources) {
    if (origin != daemon::store::kOriginGroup) continue;
    // A group resource without a desired entry is left out of the map and so is planned as if it
    // had no policy.
    if (const daemon::store::DesiredSkill* skill = desired.Find(name))
      policies[name] = std::string(TrimSpace(skill->VersionPolicy));
  }
  return policies;
}

Availability FindAvailability(const Context& ctx, const registry::Provider* provider,
                              std::string_view name, const model::LockEntry& entry,
                              std::string_view policy, bool ask_remote, GitRef ref) {
  Availability a;
  a.From = OriginOf(entry.Source);
  a.Installed = entry.Version;
  a.Policy = std::string(policy);
  // A registry entry without a provider matches neither branch: Latest and Target stay empty, no
  // failure is set, and Behind answers false.
  if (a.From == Origin::kRegistry && provider != nullptr) {
    auto found = provider->GetEntry(ctx, name, "");
    if (!found) {
      // Kept in the result rather than returned as an error, so planning goes on with the next
      // resource; FetchUpdates passes it on later.
      a.Failure = found.error();
      return a;
    }
    // When the registry names no latest version, the version of the entry it returned is used.
    a.Latest = !found->Latest.empty() ? found->Latest : found->Entry.Version;
    a.Target = TargetVersion(entry.Version, a.Latest, found->Versions, policy);
  } else if (a.From == Origin::kGit) {
    a.Commit = entry.Source.Commit;
    // The recorded commit is filled in either way; without asking, RemoteCommit stays empty and
    // Behind answers false.
    if (!ask_remote) return a;
    auto remote = source::RemoteCommitOf(ctx, entry.Source, ref == GitRef::kDefaultBranch);
    if (remote) {
      a.RemoteCommit = std::move(*remote);
    } else {
      a.Failure = remote.error();
    }
  }
  return a;
}

Outcome<UpdatePlan> PlanUpdate(const Context& ctx, const UpdateRequest& request,
                               const LockChoice& lock, bool ask_remotes) {
  UpdatePlan plan;
  plan.Lock = lock;
  HK_TRY_ASSIGN(auto chosen, ChooseAgents(request.Agents));
  for (const agent::AgentAdapter* a : chosen.Agents) plan.AgentNames.push_back(a->Name());
  HK_TRY_ASSIGN(auto lf, lock::ReadLock(lock.Path));
  if (lf.Resources.empty()) {
    // Tells a lock file without resources apart from one where nothing matches the type and
    // agents: the latter has no Targets but leaves Empty false.
    plan.Empty = true;
    return plan;
  }
  plan.Targets = PickTargets(lf, request.Type, plan.AgentNames);
  if (plan.Targets.empty()) return plan;

  HK_TRY_ASSIGN(auto policies, GroupPolicies(lock.Scope));
  // Made only when asked for: a run without registry resources reaches no server.
  std::unique_ptr<registry::Provider> provider;
  for (UpdateTarget& t : plan.Targets) {
    if (!provider && OriginOf(t.Entry.Source) == Origin::kRegistry)
      provider = registry::GetRegistryProvider(ctx);
    // For a git or folder target the provider may still be null here, which is fine because
    // FindAvailability uses it for registry entries alone.
    auto policy = policies.find(t.Name);
    t.Where = FindAvailability(ctx, provider.get(), t.Name, t.Entry,
                               policy == policies.end() ? "" : policy->second, ask_remotes,
                               GitRef::kDefaultBranch);
  }
  return plan;
}

std::vector<Result<source::ParsedSource>> FetchUpdates(const Context& ctx, const UpdatePlan& plan,
                                                       const fs::path& index_dir) {
  source::ResolveOptions options;
  options.Force = true;
  options.IgnoreRef = true;
  std::vector<Result<source::ParsedSource>> fetched;
  // One result per target in the same order, errors included, because Update reads both lists with
  // one index.
  fetched.reserve(plan.Targets.size());
  for (const UpdateTarget& t : plan.Targets) {
    if (ctx.Done()) {
      // After an interruption the remaining targets get the context's error; leaving them out
      // would shift the indexes.
      fetched.emplace_back(std::unexpected(ctx.Err()));
    } else if (t.Where.From == Origin::kRegistry && t.Where.Failure) {
      fetched.emplace_back(std::unexpected(*t.Where.Failure));
    } else {
      // Target is filled for registry sources alone. Others pass the recorded version, which
      // FetchFromLock doesn't use for them.
      const std::string& version = t.Where.Target.empty() ? t.Entry.Version : t.Where.Target;
      fetched.push_back(FetchFromLock(ctx, t.Name, version, index_dir, t.Entry.Source, options));
    }
  }
  return fetched;
}

Outcome<UpdateReport> Update(const Context& ctx, const UpdateRequest& request,
                             const prompt::Questions& questions) {
  // Held until the function returns, so reading, installing and writing happen under one lock.
  HK_TRY_ASSIGN(auto held, lock::AcquireScopeLock(ctx, request.Scope));
  // A stale index only matters to relative sources, which then fail on their own.
  (void)source::CloneOrPull(ctx, true);

  HK_TRY_ASSIGN(auto lock, ChooseLockToUpdate(request.Scope, request.ScopeGiven));
  // Without --scope the project's lock file may be chosen while the lock of
  // the user scope is held; its own lock keeps other runs from writing it
  // meanwhile (taken second, user before project, as every command does).
  std::optional<flock::Lock> chosen_held;
  // Compares the chosen scope with the one already locked, where anything but project counts as
  // user, so the same lock isn't requested twice.
  if (lock.Scope !=
      (request.Scope == model::kScopeProject ? model::kScopeProject : model::kScopeUser)) {
    HK_TRY_ASSIGN(chosen_held, lock::AcquireScopeLock(ctx, lock.Scope));
  }
  // Remote commits are not asked for, since the git targets are fetched whether or not they are
  // behind.
  HK_TRY_ASSIGN(auto plan, PlanUpdate(ctx, request, lock, false));

  UpdateReport report;
  report.LockPath = lock.Path;
  report.AgentNames = plan.AgentNames;
  report.Empty = plan.Empty;
  // Returns ahead of the fetch, so the lock file isn't rewritten when there is nothing to install.
  if (plan.Empty || plan.Targets.empty()) return report;

  HK_TRY_ASSIGN(auto index_dir, cache::GetCacheIndexDir());
  const std::vector<Result<source::ParsedSource>> fetched = FetchUpdates(ctx, plan, index_dir);

  // Read again: the plan's copy is what the targets were chosen from, the
  // file is what gets written, under the lock held since before either.
  HK_TRY_ASSIGN(auto lf, lock::ReadLock(lock.Path));
  // Captures the request and the questions by reference, so it must not outlive this call; it
  // supplies the values MCP installs need.
  auto values = [&](const auto& schema) {
    return prompt::FillEnvSchema(schema, request.Known, questions);
  };
  // Taken once, so the entries refreshed in this run share one UpdatedAt.
  const std::string now = NowRFC3339Milli();
  for (size_t i = 0; i < plan.Targets.size(); ++i) {
    const UpdateTarget& target = plan.Targets[i];
    // Gathered anew for each target, as lf already holds the new entries of the targets handled
    // before it.
    const std::vector<installer::ServerKey> others = ServersOfOthers(lf, target.Name);
    ResourceUpdate done;
    lf.Resources[target.Name] = UpdateOne(ctx, target, fetched[i], others, values, now, done);
    report.Resources.push_back(std::move(done));
  }
  // Written also when some targets failed: their installs are told in the report, and the
  // successful ones must be recorded.
  HK_TRY(lock::WriteLock(lock.Path, lf));
  return report;
}

}  // namespace hivekit::workflow
