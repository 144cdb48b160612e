#include "workflow/install.hpp"

#include "base/printable.hpp"
#include "base/strings.hpp"
#include "base/timefmt.hpp"
#include "claudeplugin/entry.hpp"
#include "installer/installer.hpp"
#include "lock/lock.hpp"
#include "logx/logx.hpp"
#include "mcp/mcp.hpp"
#include "prompt/prompt.hpp"
#include "restype/restype.hpp"
#include "workflow/source.hpp"

namespace hivekit::workflow {

namespace {

using model::ordered_json;

ordered_json SuccessInstallJSON(std::string_view agent, std::string_view scope,
                                std::string_view mode) {
  return ordered_json{{"agent", agent}, {"mode", mode}, {"scope", scope}};
}

// The entry of `name` in the run's view of the requested scope, or null.
const model::LockEntry* EntryOf(const model::LockFile* lf, const std::string& name) {
  if (lf == nullptr) return nullptr;
  auto it = lf->Resources.find(name);
  return it == lf->Resources.end() ? nullptr : &it->second;
}

// Whether the lock file of `scope` marks `agent`'s installation of the
// resource in that scope as disabled: such an agent is left alone.
bool InstallationDisabled(const model::LockFile* lf, std::string_view scope,
                          const std::string& name, std::string_view agent) {
  const model::LockEntry* entry = EntryOf(lf, name);
  if (entry == nullptr) return false;
  for (const model::AgentInstallation& inst : entry->Installations)
    if (inst.Agent == agent && inst.Scope == scope && inst.Disabled) return true;
  return false;
}

// What one successful agent install changes in the lock file of the scope it
// used; replayed on the file as it is when the run writes it.
struct EntryUpdate {
  std::string Name;
  std::string Type;
  std::string RunTime;
  std::string Integrity;
  model::PluginJson Manifest;
  model::LockSource Source;
  installer::InstallResult Result;

  void operator()(model::LockFile& lf) const {
    auto it = lf.Resources.find(Name);
    model::LockEntry entry;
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
    if (Type == model::kResourceTypeMcp && !Result.McpServerNames.empty())
      entry.McpServerNames = Result.McpServerNames;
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

struct AgentOutcome {
  std::vector<std::string> Lines;
  std::optional<installer::InstallResult> Installed;  // none when skipped or failed
  std::optional<Error> Failure;
  bool SkippedDisabled = false;
};

// Installs a skill or MCP resource into one agent (the lock file is not touched).
// `before` is the resource's entry as the run found it: every agent's orphans
// are judged against it, not against what an earlier agent of this run wrote.
AgentOutcome InstallIntoAgent(const model::GlobalOptions& opts, const model::LockFile* requested,
                              const model::LockEntry* before, const InstallRequest& req,
                              const std::string& type, const agent::AgentAdapter& adapter,
                              const installer::TargetPolicy& policy) {
  AgentOutcome out;
  const model::PluginJson& manifest = req.Source.PluginJson;
  const std::string& name = manifest.Name;
  if (InstallationDisabled(requested, opts.Scope, name, adapter.Name())) {
    out.SkippedDisabled = true;
    out.Lines.push_back(Sprintf("跳过 %s -> %s（该 agent 已停用,用 hivekit enable %s 启用）",
                                name.c_str(), adapter.Name().c_str(), name.c_str()));
    return out;
  }

  if (type == model::kResourceTypeSkill) {
    std::optional<std::vector<std::string>> previous;
    const model::LockEntry* entry = before;
    if (entry != nullptr && entry->Type == model::kResourceTypeSkill) {
      previous = entry->SubSkills.empty() ? std::vector<std::string>{name} : entry->SubSkills;
      // A shared project lock file can be crafted: its names must not steer a
      // removal outside the agent's folders.
      for (const std::string& old : *previous) {
        if (auto st = installer::ValidateName(old); !st) {
          out.Failure = st.error().Wrap("锁文件中的 sub-skill 名称无效");
          return out;
        }
      }
    }
    auto installed = installer::InstallSkill(req.Source.LocalPath, adapter, opts.Scope,
                                             model::kInstallModeSymlink, manifest, policy);
    if (!installed) {
      out.Failure = installed.error();
      return out;
    }
    out.Lines.insert(out.Lines.end(), installed->Messages.begin(), installed->Messages.end());
    if (previous) {
      std::vector<std::string> current =
          installed->SubSkills.empty() ? std::vector<std::string>{name} : installed->SubSkills;
      auto cleaned =
          installer::CleanupOrphanSkillTargets(adapter, installed->Scope, *previous, current);
      if (!cleaned) {
        out.Failure = cleaned.error();
        return out;
      }
      out.Lines.insert(out.Lines.end(), cleaned->begin(), cleaned->end());
    }
    out.Installed = std::move(*installed);
    return out;
  }

  auto ask = [&](const auto& schema) { return prompt::FillEnvSchema(schema, opts); };
  auto installed =
      installer::InstallMcp(req.Source.LocalPath, adapter, opts.Scope, manifest, policy, ask);
  if (!installed) {
    out.Failure = installed.error();
    return out;
  }
  out.Lines.insert(out.Lines.end(), installed->Messages.begin(), installed->Messages.end());
  out.Installed = std::move(*installed);
  return out;
}

model::CommandResult InstallClaudePlugin(const Context& ctx, const model::GlobalOptions& opts,
                                         const InstallRequest& req) {
  const model::PluginJson& manifest = req.Source.PluginJson;
  auto adapter = ResolvePluginAgent(opts);
  if (!adapter)
    return model::CommandResult::Failure(
        adapter.error().message(), "Claude Plugin 的 Agent / Hook 只有注册到 Claude Code 才会生效");
  auto installed =
      claudeplugin::InstallClaudePlugin(ctx, req.Source.LocalPath, **adapter, opts.Scope, manifest);
  if (!installed) return model::CommandResult::Failure(installed.error().message());
  if (auto st =
          WritePluginLock(opts.Scope, manifest, req.Source.LockSource, installed->Installation);
      !st)
    return model::CommandResult::Failure(st.error().message());
  auto lock_path = lock::GetLockPath(opts.Scope);
  if (!lock_path) return model::CommandResult::Failure(lock_path.error().message());

  std::vector<std::string> lines = installed->Messages;
  lines.push_back("锁文件已更新: " + lock_path->string());
  const model::AgentInstallation& inst = installed->Installation;
  ordered_json data{
      {"installations",
       ordered_json::array({SuccessInstallJSON(inst.Agent, opts.Scope, inst.Mode)})},
      {"lockPath", lock_path->string()},
      {"marketplace", inst.Marketplace},
      {"name", manifest.Name},
      {"needsRestart", true},
      {"pluginId", inst.PluginID},
      {"scope", opts.Scope},
      {"type", model::kResourceTypePlugin},
      {"version", manifest.Version},
  };
  return model::CommandResult::Ok(JoinEscaped(lines), std::move(data));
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
  entry.SubSkills.clear();
  lf.Resources[manifest.Name] = lock::AddInstallation(std::move(entry), inst);
  return lock::WriteLock(path, lf);
}

model::CommandResult DoInstall(const Context& ctx, const model::GlobalOptions& opts, LockSet& locks,
                               const InstallRequest& req) {
  const model::PluginJson& manifest = req.Source.PluginJson;
  const std::string& name = manifest.Name;

  // The requested scope's lock file is read before anything is installed: one
  // that cannot be read ends the run here, with nothing changed and the file
  // kept as it is.
  auto requested = locks.Read(opts.Scope);
  if (!requested) return model::CommandResult::Failure(requested.error().message());
  const model::LockEntry* locked = EntryOf(*requested, name);
  std::optional<model::LockEntry> before;
  if (locked != nullptr) before = *locked;

  restype::ResolveInput in;
  in.FlagType = req.TypeOption;
  in.MetadataType = req.RegistryType;
  in.LockType = locked != nullptr ? locked->Type : "";
  in.Manifest = manifest;
  in.Dir = req.Source.LocalPath;
  auto resolved = restype::Resolve(in);
  if (!resolved) return restype::RestypeCommandResult(resolved.error());
  for (const std::string& warning : resolved->Warnings) logx::Warn(warning);
  const std::string type = resolved->Type;

  if (type == model::kResourceTypePlugin) return InstallClaudePlugin(ctx, opts, req);
  // A definition no agent could load is refused before any agent or lock file is touched.
  if (type == model::kResourceTypeMcp)
    if (auto servers = installer::ReadMcpDefinitions(req.Source.LocalPath, manifest); !servers)
      return model::CommandResult::Failure(servers.error().message());

  auto agents = ResolveAgents(opts);
  if (!agents) return model::CommandResult::Failure(agents.error().message());

  const std::string run_time = NowRFC3339Milli();
  const std::string integrity = installer::ComputeIntegrity(manifest, req.Source.LockSource);
  const bool several = agents->size() > 1;

  std::vector<std::string> lines;
  ordered_json installations = ordered_json::array();
  ordered_json failed = ordered_json::array();
  std::vector<std::string> failures;  // "agent: error" for the suggestion
  bool skipped_disabled = false;

  const installer::TargetPolicy policy = RecordedByLocks(locks, opts.Scope, req.Force);
  for (const agent::AgentAdapter* adapter : *agents) {
    if (several) {
      lines.emplace_back();
      lines.push_back(Sprintf("━━━━━ %s ━━━━━", adapter->Name().c_str()));
    }
    // Earlier agents of this run may have changed the requested scope's view.
    auto view = locks.Read(opts.Scope);
    if (!view) return model::CommandResult::Failure(view.error().message());
    AgentOutcome out =
        InstallIntoAgent(opts, *view, before ? &*before : nullptr, req, type, *adapter, policy);
    lines.insert(lines.end(), out.Lines.begin(), out.Lines.end());
    if (out.SkippedDisabled) {
      skipped_disabled = true;
      continue;
    }
    if (out.Failure) {
      const std::string& text = out.Failure->message();
      lines.push_back(Sprintf("安装到 %s 失败: %s", adapter->Name().c_str(), text.c_str()));
      failed.push_back(ordered_json{{"error", text}, {"name", adapter->Name()}});
      failures.push_back(adapter->Name() + ": " + text);
      continue;
    }
    const installer::InstallResult& result = *out.Installed;
    if (auto st = locks.Apply(result.Scope, EntryUpdate{name, type, run_time, integrity, manifest,
                                                        req.Source.LockSource, result});
        !st)
      return model::CommandResult::Failure(st.error().message());
    installations.push_back(
        SuccessInstallJSON(adapter->Name(), result.Scope, result.Installation.Mode));
  }
  if (several) lines.push_back("");

  auto written = locks.Commit(ctx);
  if (!written) return model::CommandResult::Failure(written.error().message());
  for (const std::filesystem::path& path : *written)
    lines.push_back("锁文件已更新: " + path.string());

  // A disabled agent still needs the stash to come back with its settings.
  if (!skipped_disabled) {
    if (auto st = mcp::DropDisabledMcp(name); !st)
      logx::Debug("drop disabled MCP stash: " + st.error().message());
  }

  const size_t failed_count = failed.size();
  const bool none_succeeded = installations.empty();
  ordered_json data{
      {"failedAgents", std::move(failed)},
      {"installations", std::move(installations)},
      {"name", name},
      {"type", type},
      {"version", manifest.Version},
  };
  // Command files, server names and failures quote the resource's and the
  // server's text: every line is shown as one line.
  model::CommandResult result = model::CommandResult::Ok(JoinEscaped(lines), std::move(data));
  if (failed_count > 0) {
    result.Success = false;
    result.Error =
        model::CommandError{none_succeeded ? std::string("所有目标 Agent 安装均失败")
                                           : Sprintf("%zu 个 Agent 安装失败", failed_count),
                            Join(failures, "; ")};
  }
  return result;
}

}  // namespace hivekit::workflow
