// enable <name>: switches a disabled resource back on - a skill is fetched again
// from its recorded source and installed anew, MCP servers come back from the
// stash exactly as they were, a plugin is switched on in Claude Code. The
// installations are marked enabled only when every step succeeded, so a failed
// enable can simply be run again.
#include <algorithm>
#include <optional>
#include <set>

#include "agent/mcp_entry.hpp"
#include "base/strings.hpp"
#include "cache/cache.hpp"
#include "claudeplugin/entry.hpp"
#include "cli/commands/commands.hpp"
#include "cli/commands/enable_switch.hpp"
#include "daemon/device/device.hpp"
#include "daemon/store/store.hpp"
#include "httpx/httpx.hpp"
#include "installer/installer.hpp"
#include "mcp/mcp.hpp"
#include "registry/registry.hpp"
#include "workflow/install.hpp"
#include "workflow/source.hpp"

namespace hivekit::cli {

namespace {

using model::CommandResult;

struct EnableOutcome {
  std::vector<std::string> Lines;
  std::vector<std::string> Errors;
  // The stashed servers put back, to leave the stash once the lock file
  // records the switch; unset when the stash is not to change.
  std::optional<std::vector<mcp::DisabledMcpEntry>> Restored;
};

// Whether the daemon installed `name` (and so the device may fetch it again).
bool InstalledByDaemon(const std::string& name) {
  auto st = daemon::store::Store::Open();
  if (!st) return false;
  auto sources = st->LoadInstallSources();
  if (!sources) return false;
  auto it = sources->Sources.find(name);
  return it != sources->Sources.end() && it->second == daemon::store::kOriginGroup;
}

// The registry resource fetched again with the device's identity.
Result<source::ParsedSource> FetchAsDevice(const Context& ctx, const std::string& name,
                                           const std::string& version) {
  HK_TRY_ASSIGN(auto creds, daemon::device::NewCredStore());
  HK_TRY_ASSIGN(auto token,
                daemon::device::ExchangeStoredToken(ctx, creds, httpx::ResolveAPIBaseURL()));
  auto provider = registry::GetDeviceRegistryProvider(ctx, token);
  model::MarketplaceEntry wanted;
  wanted.Name = name;
  wanted.Version = version;
  HK_TRY_ASSIGN(auto fetched, provider->FetchResource(ctx, wanted, {}));
  return std::move(fetched.Parsed);
}

// The skill's files again. A registry resource comes from the copy a fetch
// left complete in the cache when there is one, and what the daemon installed
// with the device's identity, so that a device without a user's login can
// switch back on what it was given; anything else from its recorded source.
Result<source::ParsedSource> FetchForEnable(const Context& ctx, const std::string& name,
                                            const model::LockEntry& entry,
                                            const std::filesystem::path& index) {
  if (entry.Source.Type == model::kLockSourceServer) {
    if (auto cached = registry::CachedResource(name, entry.Version))
      return source::ParseLocalSource(*cached);
    if (InstalledByDaemon(name)) return FetchAsDevice(ctx, name, entry.Version);
  }
  return workflow::FetchFromLock(ctx, name, entry.Version, index, entry.Source, {});
}

void EnableSkill(const Context& ctx, const std::string& name, const model::LockEntry& entry,
                 const std::vector<size_t>& pending, EnableOutcome& out) {
  auto index = cache::GetCacheIndexDir();
  if (!index) {
    out.Errors.push_back(index.error().message());
    return;
  }
  auto fetched = FetchForEnable(ctx, name, entry, *index);
  if (!fetched) {
    out.Errors.push_back("解析资源来源失败: " + fetched.error().message());
    return;
  }
  const installer::TargetPolicy recorded = workflow::RecordedByEntry(name, entry);
  for (size_t i : pending) {
    const model::AgentInstallation& inst = entry.Installations[i];
    auto adapter = agent::GetAdapter(inst.Agent);
    if (!adapter) {
      out.Errors.push_back(adapter.error().message());
      continue;
    }
    auto installed = installer::InstallSkill(fetched->LocalPath, **adapter, inst.Scope, inst.Mode,
                                             fetched->PluginJson, recorded);
    if (installed) {
      out.Lines.push_back(Sprintf("已重建 %s -> %s (%s) 软链", name.c_str(), inst.Agent.c_str(),
                                  inst.Scope.c_str()));
    } else {
      out.Errors.push_back(Sprintf("重建 %s -> %s 软链失败: %s", name.c_str(), inst.Agent.c_str(),
                                   installed.error().message().c_str()));
    }
  }
}

void EnablePlugin(const Context& ctx, const std::string& name, const model::LockEntry& entry,
                  const std::vector<size_t>& pending, EnableOutcome& out) {
  for (size_t i : pending) {
    auto changed =
        claudeplugin::SetClaudePluginEnabled(ctx, name, entry.Installations[i].Scope, true);
    if (changed) {
      out.Lines.insert(out.Lines.end(), changed->begin(), changed->end());
    } else {
      out.Errors.push_back("启用 Claude Plugin 失败: " + changed.error().message());
    }
  }
}

// Injects the stashed servers of the agents being enabled; what could not be
// injected, and every other agent's entries, are to stay in the stash.
void EnableMcp(const std::string& name, const model::LockEntry& entry,
               const std::vector<size_t>& pending, EnableOutcome& out) {
  auto loaded = mcp::LoadDisabledMcp(name);
  if (!loaded) {
    out.Errors.push_back(loaded.error().message());
    return;
  }
  if (!*loaded || (*loaded)->Entries.empty()) {
    out.Errors.push_back(
        Sprintf("缺少 %s 的 MCP 停用快照,无法原样激活;请 hivekit remove %s 后重新 add(需重填密钥)",
                name.c_str(), name.c_str()));
    return;
  }
  std::set<std::string> agents;
  for (size_t i : pending) agents.insert(entry.Installations[i].Agent);

  std::vector<mcp::DisabledMcpEntry> restored;
  for (const mcp::DisabledMcpEntry& stashed : (*loaded)->Entries) {
    if (!agents.contains(stashed.Agent)) continue;
    auto adapter = agent::GetAdapter(stashed.Agent);
    if (!adapter) {
      out.Errors.push_back(adapter.error().message());
      continue;
    }
    agent::InjectResult injected = agent::RestoreMcpEntry(
        **adapter, stashed.ServerName, {stashed.Config, stashed.Json, stashed.Toml}, stashed.Scope);
    if (injected.Outcome) {
      out.Lines.push_back(Sprintf("已注回 MCP \"%s\" 到 %s (%s)", stashed.ServerName.c_str(),
                                  stashed.Agent.c_str(), stashed.Scope.c_str()));
      restored.push_back(stashed);
    } else {
      out.Errors.push_back(Sprintf("注回 MCP \"%s\" -> %s 失败: %s", stashed.ServerName.c_str(),
                                   stashed.Agent.c_str(),
                                   injected.Outcome.error().message().c_str()));
    }
  }
  out.Restored = std::move(restored);
}

// The stash holds values typed at install time that nothing else keeps, so it
// shrinks only after the lock file says the servers are live again: until then
// a failed run leaves enable (or disable) something to repair from. A stash
// kept too long only re-injects the same definitions next time. The stash is
// read again here: another project's disable may have added to it meanwhile.
void SettleStash(const std::string& name, const std::vector<mcp::DisabledMcpEntry>& restored) {
  (void)mcp::UpdateDisabledMcp(name, [&](std::vector<mcp::DisabledMcpEntry> entries) {
    std::erase_if(entries, [&](const mcp::DisabledMcpEntry& e) {
      return std::any_of(restored.begin(), restored.end(), [&](const mcp::DisabledMcpEntry& r) {
        return r.Agent == e.Agent && r.Scope == e.Scope && r.ServerName == e.ServerName;
      });
    });
    return entries;
  });
}

}  // namespace

CommandResult RunEnable(const Context& ctx, const std::vector<std::string>& args,
                        const model::GlobalOptions& opts) {
  auto target = internal::StartSwitch(ctx, "enable", args, opts);
  if (!target) return std::move(target.error());
  const std::string& name = target->Name;
  const model::LockEntry entry = target->Entry();

  std::vector<size_t> pending;
  for (size_t i : target->Selected)
    if (entry.Installations[i].Disabled) pending.push_back(i);
  if (pending.empty())
    return CommandResult::Ok(Sprintf("%s 在目标 agent 已是启用状态", name.c_str()),
                             model::ordered_json{{"disabled", false}, {"name", name}});

  EnableOutcome out;
  if (entry.Type == model::kResourceTypeSkill) {
    EnableSkill(ctx, name, entry, pending, out);
  } else if (entry.Type == model::kResourceTypePlugin) {
    EnablePlugin(ctx, name, entry, pending, out);
  } else if (entry.Type == model::kResourceTypeMcp) {
    EnableMcp(name, entry, pending, out);
  }
  if (out.Errors.empty() &&
      internal::RecordSwitch(*target, target->Selected, false, "已激活", out.Lines, out.Errors) &&
      out.Restored)
    SettleStash(name, *out.Restored);
  return internal::SwitchResult(name, false, out.Lines, out.Errors);
}

}  // namespace hivekit::cli
