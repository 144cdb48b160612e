// disable <name>: switches a resource off in its agents and keeps its lock entry,
// so enable can switch it back on. MCP servers may hold values the user typed
// at install time (keys, tokens) that the resource does not contain; they are
// saved in the stash before any server leaves an agent's file.
#include <algorithm>

#include "agent/mcp_entry.hpp"
#include "base/strings.hpp"
#include "claudeplugin/entry.hpp"
#include "cli/commands/commands.hpp"
#include "cli/commands/enable_switch.hpp"
#include "mcp/mcp.hpp"
#include "workflow/remove.hpp"

namespace hivekit::cli {

namespace {

using model::CommandResult;

struct DisableOutcome {
  std::vector<std::string> Lines;
  std::vector<std::string> Errors;
};

// Merges `added` into the resource's stash: an entry for the same agent, scope
// and server is replaced in place, others are appended. A stash that cannot be
// read counts as empty.
Status SaveStashMerged(std::string_view name, const std::vector<mcp::DisabledMcpEntry>& added) {
  return mcp::UpdateDisabledMcp(name, [&](std::vector<mcp::DisabledMcpEntry> merged) {
    for (const mcp::DisabledMcpEntry& entry : added) {
      auto same = std::find_if(merged.begin(), merged.end(), [&](const mcp::DisabledMcpEntry& e) {
        return e.Agent == entry.Agent && e.Scope == entry.Scope && e.ServerName == entry.ServerName;
      });
      if (same != merged.end()) {
        *same = entry;
      } else {
        merged.push_back(entry);
      }
    }
    return merged;
  });
}

// Reads every server of the installations, saves what was read in the stash,
// and only then removes the servers. False when the stash could not be saved:
// nothing was removed and the installations must not be marked.
bool DisableMcp(const std::string& name, const model::LockEntry& entry,
                const std::vector<size_t>& pending, DisableOutcome& out) {
  struct Removal {
    const agent::AgentAdapter* Adapter;
    std::string Agent, Scope, Server;
  };
  std::vector<std::string> servers = entry.McpServerNames;
  if (servers.empty()) servers.push_back(name);

  std::vector<mcp::DisabledMcpEntry> stash;
  std::vector<Removal> removals;
  for (size_t i : pending) {
    const model::AgentInstallation& inst = entry.Installations[i];
    auto adapter = agent::GetAdapter(inst.Agent);
    if (!adapter) {
      out.Errors.push_back(adapter.error().message());
      continue;
    }
    for (const std::string& server : servers) {
      // The entry whole, so that enable gives back the keys the user or the
      // agent added, not only those the record knows.
      auto config = agent::ReadMcpEntry(**adapter, server, inst.Scope);
      // A server whose definition cannot be read stays where it is: removing it
      // would lose the values only it holds.
      if (!config) {
        out.Errors.push_back(Sprintf("读取 MCP 配置失败 \"%s\": %s", server.c_str(),
                                     config.error().message().c_str()));
        continue;
      }
      if (*config) {
        mcp::StoredServer& found = **config;
        stash.push_back({inst.Agent, inst.Scope, server, std::move(found.Config),
                         std::move(found.Json), std::move(found.Toml)});
      }
      removals.push_back({*adapter, inst.Agent, inst.Scope, server});
    }
  }

  if (!stash.empty()) {
    if (auto saved = SaveStashMerged(name, stash); !saved) {
      out.Errors.push_back("保存 MCP 停用快照失败: " + saved.error().message());
      return false;
    }
  }
  for (const Removal& r : removals) {
    if (auto removed = r.Adapter->RemoveMcpServer(r.Server, r.Scope); removed) {
      out.Lines.push_back(
          Sprintf("已从 %s 摘除 MCP \"%s\"(配置已快照)", r.Agent.c_str(), r.Server.c_str()));
    } else {
      out.Errors.push_back(Sprintf("清理 MCP 注入失败 \"%s\": %s", r.Server.c_str(),
                                   removed.error().message().c_str()));
    }
  }
  return true;
}

void DisableSingle(const Context& ctx, const std::string& name, const model::LockEntry& entry,
                   const model::AgentInstallation& inst, DisableOutcome& out) {
  if (entry.Type == model::kResourceTypePlugin) {
    auto changed = claudeplugin::SetClaudePluginEnabled(ctx, name, inst.Scope, false);
    if (changed) {
      out.Lines.insert(out.Lines.end(), changed->begin(), changed->end());
    } else {
      out.Errors.push_back("停用 Claude Plugin 失败: " + changed.error().message());
    }
    return;
  }
  auto adapter = agent::GetAdapter(inst.Agent);
  if (!adapter) {
    out.Errors.push_back(adapter.error().message());
    return;
  }
  if (entry.Type != model::kResourceTypeSkill) return;
  std::vector<std::string> failures =
      workflow::RemoveSkillFolders(**adapter, inst.Scope, workflow::SkillFolderNames(name, entry));
  for (const std::string& failure : failures)
    out.Errors.push_back(Sprintf("从 %s (%s) 摘除 %s 失败: %s", inst.Agent.c_str(),
                                 inst.Scope.c_str(), name.c_str(), failure.c_str()));
  if (failures.empty())
    out.Lines.push_back(Sprintf("已从 %s (%s) 摘除 %s 的软链", inst.Agent.c_str(),
                                inst.Scope.c_str(), name.c_str()));
}

}  // namespace

CommandResult RunDisable(const Context& ctx, const std::vector<std::string>& args,
                         const model::GlobalOptions& opts) {
  auto target = internal::StartSwitch(ctx, "disable", args, opts);
  if (!target) return std::move(target.error());
  const std::string& name = target->Name;
  const model::LockEntry entry = target->Entry();

  std::vector<size_t> pending;
  for (size_t i : target->Selected)
    if (!entry.Installations[i].Disabled) pending.push_back(i);
  if (pending.empty())
    return CommandResult::Ok(Sprintf("%s 在目标 agent 已是停用状态", name.c_str()),
                             model::ordered_json{{"disabled", true}, {"name", name}});

  DisableOutcome out;
  if (entry.Type == model::kResourceTypeMcp) {
    if (!DisableMcp(name, entry, pending, out))
      return internal::SwitchResult(name, true, out.Lines, out.Errors);
  } else {
    for (size_t i : pending) DisableSingle(ctx, name, entry, entry.Installations[i], out);
  }
  // Marked even when switching off reported errors: the user cleans up by hand
  // and enable brings the installation back.
  internal::RecordSwitch(*target, pending, true, "已停用", out.Lines, out.Errors);
  return internal::SwitchResult(name, true, out.Lines, out.Errors);
}

}  // namespace hivekit::cli
