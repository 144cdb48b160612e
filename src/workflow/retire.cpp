// A resource's new state without some of the servers its old one had: they
// leave every agent the lock entry names, so that no server stays behind that
// no lock file records.
#include <algorithm>

#include "mcp/mcp.hpp"
#include "workflow/install.hpp"
#include "workflow/remove.hpp"

namespace hivekit::workflow {

namespace {

std::vector<std::string> ServerNames(const std::string& name, const model::LockEntry& entry) {
  return entry.McpServerNames.empty() ? std::vector<std::string>{name} : entry.McpServerNames;
}

bool Has(const std::vector<std::string>& names, const std::string& name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

}  // namespace

std::vector<installer::ServerKey> ServersOfOthers(const model::LockFile& lf,
                                                  std::string_view name) {
  std::vector<installer::ServerKey> servers;
  for (const auto& [other, entry] : lf.Resources) {
    if (other == name || entry.Type != model::kResourceTypeMcp) continue;
    for (const model::AgentInstallation& inst : entry.Installations)
      for (const std::string& server : ServerNames(other, entry))
        servers.push_back({inst.Agent, inst.Scope, server});
  }
  return servers;
}

std::vector<RetiredServer> RetireServers(
    const std::string& name, const model::LockEntry& before, const std::vector<std::string>& now,
    const std::function<bool(const installer::ServerKey&)>& kept) {
  std::vector<RetiredServer> retired;
  if (before.Type != model::kResourceTypeMcp) return retired;
  std::vector<std::string> gone;
  for (const std::string& server : ServerNames(name, before))
    if (!Has(now, server)) gone.push_back(server);
  if (gone.empty()) return retired;

  std::vector<RetiredServer> stashed;
  for (const model::AgentInstallation& inst : before.Installations) {
    for (const std::string& server : gone) {
      if (kept && kept({inst.Agent, inst.Scope, server})) continue;
      RetiredServer out{inst.Agent, inst.Scope, server, inst.Disabled, std::nullopt};
      if (inst.Disabled) {
        stashed.push_back(std::move(out));
        continue;
      }
      auto adapter = agent::GetAdapter(inst.Agent);
      if (!adapter) {
        out.Failure = adapter.error().message();
      } else {
        // An agent this run did not install into may never have had it.
        auto present = (*adapter)->ReadMcpServer(server, inst.Scope);
        if (present && !*present) continue;
        out.Failure = RemoveServer(**adapter, server, inst.Scope);
      }
      retired.push_back(std::move(out));
    }
  }
  if (stashed.empty()) return retired;

  // A disabled agent keeps the server in the stash, from which enable would
  // put it back.
  std::vector<bool> found(stashed.size(), false);
  auto pruned = mcp::UpdateDisabledMcp(name, [&](std::vector<mcp::DisabledMcpEntry> entries) {
    std::erase_if(entries, [&](const mcp::DisabledMcpEntry& e) {
      for (size_t i = 0; i < stashed.size(); ++i) {
        const RetiredServer& r = stashed[i];
        if (r.Agent == e.Agent && r.Scope == e.Scope && r.Server == e.ServerName) {
          found[i] = true;
          return true;
        }
      }
      return false;
    });
    return entries;
  });
  for (size_t i = 0; i < stashed.size(); ++i) {
    if (!found[i]) continue;
    if (!pruned) stashed[i].Failure = pruned.error().message();
    retired.push_back(std::move(stashed[i]));
  }
  return retired;
}

}  // namespace hivekit::workflow
