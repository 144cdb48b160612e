// Removing a resource: undoes every installation a lock entry records and drops
// the entry (or, with an agent given, that agent's installations). Every
// installation is attempted; failures are collected and reported with what to
// clean up by hand.
#include "workflow/remove.hpp"

#include <algorithm>

#include "base/printable.hpp"
#include "base/strings.hpp"
#include "claudeplugin/entry.hpp"
#include "installer/installer.hpp"
#include "lock/lock.hpp"
#include "mcp/mcp.hpp"
#include "workflow/server_definition.hpp"

namespace hivekit::workflow {

namespace {

namespace fs = std::filesystem;

constexpr char kListHint[] = "使用 hivekit list 查看所有已安装资源";

void UninstallSkill(std::string_view name, const model::LockEntry& entry, Uninstalled& out) {
  auto adapter = agent::GetAdapter(out.Agent);
  if (!adapter) {
    out.Failures.push_back(adapter.error().message());
    return;
  }
  std::vector<std::string> failures =
      RemoveSkillFolders(**adapter, out.Scope, SkillFolderNames(name, entry));
  for (const std::string& failure : failures)
    out.Failures.push_back(Sprintf("从 %s (%s) 移除 %s 的文件失败: %s", out.Agent.c_str(),
                                   out.Scope.c_str(), std::string(name).c_str(), failure.c_str()));
  out.SkillFilesRemoved = failures.empty();
}

void UninstallMcp(std::string_view name, const model::LockEntry& entry, Uninstalled& out) {
  std::vector<std::string> servers = entry.McpServerNames;
  if (servers.empty()) servers.push_back(std::string(name));
  auto adapter = agent::GetAdapter(out.Agent);
  if (!adapter) {
    out.Failures.push_back(adapter.error().message());
    return;
  }
  for (const std::string& server : servers) {
    if (std::optional<std::string> failed = RemoveServer(**adapter, server, out.Scope)) {
      out.Failures.push_back(std::move(*failed));
    } else {
      out.ServersRemoved.push_back(server);
    }
  }
}

Uninstalled UninstallSingle(const Context& ctx, std::string_view name,
                            const model::LockEntry& entry, const model::AgentInstallation& inst,
                            bool purge) {
  Uninstalled out;
  out.Agent = inst.Agent;
  out.Scope = inst.Scope;
  if (entry.Type == model::kResourceTypePlugin) {
    auto removed = claudeplugin::RemoveClaudePlugin(ctx, name, inst.Scope, purge);
    if (removed) {
      out.PluginLines = std::move(*removed);
    } else {
      out.Failures.push_back("Claude Plugin 卸载失败: " + removed.error().message());
    }
  } else if (entry.Type == model::kResourceTypeSkill) {
    UninstallSkill(name, entry, out);
  } else if (entry.Type == model::kResourceTypeMcp) {
    UninstallMcp(name, entry, out);
  }
  return out;
}

// Writes the lock file as `lf` now is; the failure text names the file to
// edit by hand.
std::optional<std::string> WriteOrSay(const fs::path& lock_path, const model::LockFile& lf) {
  auto written = lock::WriteLock(lock_path, lf);
  if (written) return std::nullopt;
  return Sprintf("锁文件更新失败: %s。请手动编辑 %s", written.error().message().c_str(),
                 lock_path.c_str());
}

// Writes the lock file without the resource; the entry goes even when some
// uninstalls failed, so the user cleans up by hand from the failure texts.
void DropEntry(model::LockFile& lf, RemoveReport& report) {
  lf.Resources.erase(report.Name);
  report.EntryDropped = true;
  report.LockFailure = WriteOrSay(report.LockPath, lf);
  // Only now: while the lock file still records the resource, its stash is
  // what a later enable or remove works from.
  if (!report.LockFailure) (void)mcp::DropDisabledMcp(report.Name);
}

}  // namespace

std::optional<std::string> RemoveServer(const agent::AgentAdapter& adapter, std::string_view server,
                                        std::string_view scope) {
  auto removed = adapter.RemoveMcpServer(server, scope);
  if (removed) return std::nullopt;
  auto file = adapter.GetMcpConfigPath(scope);
  std::string where = file ? file->string() : std::string();
  return Sprintf("配置清理失败: %s。请手动从 %s 中删除 \"%s\" 条目",
                 removed.error().message().c_str(), where.c_str(), std::string(server).c_str());
}

std::vector<std::string> RemoveReport::Failures() const {
  std::vector<std::string> all;
  for (const Uninstalled& u : Installations)
    all.insert(all.end(), u.Failures.begin(), u.Failures.end());
  if (LockFailure) all.push_back(*LockFailure);
  return all;
}

Outcome<RemoveReport> Remove(const Context& ctx, const RemoveRequest& request,
                             const prompt::Questions& questions) {
  const std::string& name = request.Name;
  HK_TRY_ASSIGN(auto held, lock::AcquireScopeLock(ctx, request.Scope));
  RemoveReport report;
  report.Name = name;
  report.Agent = request.Agent;
  HK_TRY_ASSIGN(report.LockPath, lock::GetLockPath(request.Scope));
  HK_TRY_ASSIGN(auto lf, lock::ReadLock(report.LockPath));

  auto found = lf.Resources.find(name);
  if (found == lf.Resources.end())
    return std::unexpected(Problem(Error("资源未找到: " + name), kListHint));
  const model::LockEntry entry = found->second;
  report.SubSkills = entry.SubSkills.size();
  const bool by_agent = !request.Agent.empty();
  const bool any = std::any_of(
      entry.Installations.begin(), entry.Installations.end(),
      [&](const model::AgentInstallation& inst) { return inst.Agent == request.Agent; });

  HK_TRY_ASSIGN(bool go,
                questions.Confirm(Sprintf("确认卸载 %s？", EscapeControls(name).c_str()), true));
  if (!go) {
    report.Cancelled = true;
    return report;
  }
  if (by_agent && !any) return Fail(Sprintf("%s 未安装到 %s", name.c_str(), request.Agent.c_str()));

  // Begun, a removal is not cut short: the lock file is written as the agents
  // are left, whatever cancels `ctx` now.
  const Context steady = Context::Background();
  for (const model::AgentInstallation& inst : entry.Installations)
    if (!by_agent || inst.Agent == request.Agent)
      report.Installations.push_back(UninstallSingle(steady, name, entry, inst, request.Purge));

  model::LockEntry rest =
      by_agent ? lock::RemoveInstallation(request.Agent, "", entry) : model::LockEntry{};
  if (rest.Installations.empty()) {
    DropEntry(lf, report);
    // What add --mcp wrote for the server is hivekit's own, and may hold secrets.
    if (!report.LockFailure && IsServerDefinition(request.Scope, name, entry.Source)) {
      auto dir = ServerDefinitionDir(request.Scope, name);
      if (dir && installer::ClearTarget(*dir)) report.DefinitionRemoved = *dir;
    }
  } else {
    found->second = std::move(rest);
    report.LockFailure = WriteOrSay(report.LockPath, lf);
  }
  return report;
}

Outcome<void> RemoveResource(const Context& ctx, std::string_view name, std::string_view scope) {
  RemoveRequest request;
  request.Name = std::string(name);
  request.Scope = std::string(scope);
  HK_TRY_ASSIGN(auto report, Remove(ctx, request, prompt::NeverAsk()));
  std::vector<std::string> failures = report.Failures();
  if (failures.empty()) return {};
  return Fail(Join(failures, "; "));
}

}  // namespace hivekit::workflow
