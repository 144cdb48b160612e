// Removing a resource: undoes every installation a lock entry records and drops
// the entry (or, with an agent given, that agent's installations). Every
// installation is attempted; failures are collected and reported with what to
// clean up by hand.
#include "workflow/remove.hpp"

#include "base/printable.hpp"
#include "base/strings.hpp"
#include "claudeplugin/entry.hpp"
#include "lock/lock.hpp"
#include "mcp/mcp.hpp"
#include "prompt/prompt.hpp"
#include "workflow/scope_lock.hpp"

namespace hivekit::workflow {

namespace {

namespace fs = std::filesystem;
using model::CommandResult;
using model::ordered_json;

constexpr char kListHint[] = "使用 hivekit list 查看所有已安装资源";

struct Outcome {
  std::vector<std::string> Lines;
  std::vector<std::string> Errors;
};

void UninstallSkill(std::string_view name, const model::LockEntry& entry,
                    const model::AgentInstallation& inst, Outcome& out) {
  auto adapter = agent::GetAdapter(inst.Agent);
  if (!adapter) {
    out.Errors.push_back(adapter.error().message());
    return;
  }
  std::vector<std::string> names = SkillFolderNames(name, entry);
  std::vector<std::string> failures = RemoveSkillFolders(**adapter, inst.Scope, names);
  for (const std::string& failure : failures)
    out.Errors.push_back(Sprintf("从 %s (%s) 移除 %s 的文件失败: %s", inst.Agent.c_str(),
                                 inst.Scope.c_str(), std::string(name).c_str(), failure.c_str()));
  if (!failures.empty()) return;
  std::string what = entry.SubSkills.empty()
                         ? Sprintf("%s 的文件", std::string(name).c_str())
                         : Sprintf("%s 的文件（%zu 个 sub-skill）", std::string(name).c_str(),
                                   entry.SubSkills.size());
  out.Lines.push_back(
      Sprintf("已从 %s (%s) 移除 %s", inst.Agent.c_str(), inst.Scope.c_str(), what.c_str()));
}

void UninstallMcp(std::string_view name, const model::LockEntry& entry,
                  const model::AgentInstallation& inst, Outcome& out) {
  std::vector<std::string> servers = entry.McpServerNames;
  if (servers.empty()) servers.push_back(std::string(name));
  auto adapter = agent::GetAdapter(inst.Agent);
  if (!adapter) {
    out.Errors.push_back(adapter.error().message());
    return;
  }
  for (const std::string& server : servers) {
    if (auto removed = (*adapter)->RemoveMcpServer(server, inst.Scope); removed) {
      out.Lines.push_back(
          Sprintf("已从 %s 清理 MCP 配置 \"%s\"", inst.Agent.c_str(), server.c_str()));
    } else {
      auto file = (*adapter)->GetMcpConfigPath(inst.Scope);
      std::string where = file ? file->string() : std::string();
      out.Errors.push_back(Sprintf("配置清理失败: %s。请手动从 %s 中删除 \"%s\" 条目",
                                   removed.error().message().c_str(), where.c_str(),
                                   server.c_str()));
    }
  }
}

void UninstallSingle(const Context& ctx, std::string_view name, const model::LockEntry& entry,
                     const model::AgentInstallation& inst, bool purge, Outcome& out) {
  if (entry.Type == model::kResourceTypePlugin) {
    auto removed = claudeplugin::RemoveClaudePlugin(ctx, name, inst.Scope, purge);
    if (removed) {
      out.Lines.insert(out.Lines.end(), removed->begin(), removed->end());
    } else {
      out.Errors.push_back("Claude Plugin 卸载失败: " + removed.error().message());
    }
  } else if (entry.Type == model::kResourceTypeSkill) {
    UninstallSkill(name, entry, inst, out);
  } else if (entry.Type == model::kResourceTypeMcp) {
    UninstallMcp(name, entry, inst, out);
  }
}

// Writes the lock file without the resource; the entry goes even when some
// uninstalls failed, so the user cleans up by hand from the error lines.
void DropEntry(const fs::path& lock_path, model::LockFile& lf, const std::string& name,
               Outcome& out) {
  lf.Resources.erase(name);
  if (auto written = lock::WriteLock(lock_path, lf); written) {
    // Only now: while the lock file still records the resource, its stash is
    // what a later enable or remove works from.
    (void)mcp::DropDisabledMcp(name);
    out.Lines.push_back("已从锁文件移除 " + name);
  } else {
    out.Errors.push_back(Sprintf("锁文件更新失败: %s。请手动编辑 %s",
                                 written.error().message().c_str(), lock_path.c_str()));
  }
}

// `data` holds the members other than "errors"; keys come out in ascending order.
// A run with errors did not remove the resource, so "removed" is not claimed.
CommandResult Finish(const Outcome& out, ordered_json data) {
  // Names and server names come from the lock file, anyone's text.
  if (out.Errors.empty()) return CommandResult::Ok(JoinEscaped(out.Lines), std::move(data));
  ordered_json with_errors = ordered_json::object();
  bool placed = false;
  for (auto& [key, value] : data.items()) {
    if (key == "removed") continue;
    if (!placed && key > "errors") {
      with_errors["errors"] = out.Errors;
      placed = true;
    }
    with_errors[key] = value;
  }
  if (!placed) with_errors["errors"] = out.Errors;

  std::vector<std::string> all = out.Lines;
  all.insert(all.end(), out.Errors.begin(), out.Errors.end());
  CommandResult result = CommandResult::Failure(Join(out.Errors, "; "));
  result.Data = std::move(with_errors);
  result.Message = JoinEscaped(all);
  return result;
}

}  // namespace

CommandResult Remove(const Context& ctx, const std::string& name, bool purge,
                     const model::GlobalOptions& opts) {
  if (name.empty())
    return CommandResult::Failure("缺少参数: <name>", "用法: hivekit remove <name>");

  auto held = AcquireScopeLockOrResult(ctx, opts.Scope);
  if (!held) return std::move(held.error());
  auto lock_path = lock::GetLockPath(opts.Scope);
  if (!lock_path) return CommandResult::Failure(lock_path.error().message());
  auto lf = lock::ReadLock(*lock_path);
  if (!lf) return CommandResult::Failure(lf.error().message());

  auto found = lf->Resources.find(name);
  if (found == lf->Resources.end()) return CommandResult::Failure("资源未找到: " + name, kListHint);

  if (!opts.Yes) {
    auto yes = prompt::Confirm(Sprintf("确认卸载 %s？", EscapeControls(name).c_str()), true);
    if (!yes) return CommandResult::Failure(yes.error().message());
    if (!*yes) return CommandResult::Ok("已取消卸载");
  }

  const model::LockEntry entry = found->second;
  Outcome out;
  if (opts.Agent.empty()) {
    for (const model::AgentInstallation& inst : entry.Installations)
      UninstallSingle(ctx, name, entry, inst, purge, out);
    DropEntry(*lock_path, *lf, name, out);
    return Finish(out, ordered_json{{"name", name}, {"removed", true}});
  }

  bool any = false;
  for (const model::AgentInstallation& inst : entry.Installations) {
    if (inst.Agent != opts.Agent) continue;
    any = true;
    UninstallSingle(ctx, name, entry, inst, purge, out);
  }
  if (!any)
    return CommandResult::Failure(Sprintf("%s 未安装到 %s", name.c_str(), opts.Agent.c_str()));

  model::LockEntry rest = lock::RemoveInstallation(opts.Agent, "", entry);
  if (rest.Installations.empty()) {
    DropEntry(*lock_path, *lf, name, out);
  } else {
    found->second = std::move(rest);
    if (auto written = lock::WriteLock(*lock_path, *lf); written) {
      out.Lines.push_back(Sprintf("已更新锁文件中 %s 的安装记录", name.c_str()));
    } else {
      out.Errors.push_back(Sprintf("锁文件更新失败: %s。请手动编辑 %s",
                                   written.error().message().c_str(), lock_path->c_str()));
    }
  }
  return Finish(out, ordered_json{{"agent", opts.Agent}, {"name", name}});
}

Status RemoveResource(const Context& ctx, std::string_view name, std::string_view scope) {
  model::GlobalOptions opts;
  opts.Yes = true;
  opts.Scope = std::string(scope);
  CommandResult result = Remove(ctx, std::string(name), false, opts);
  if (result.Success) return {};
  return Fail(result.Error ? result.Error->Message : "操作失败");
}

}  // namespace hivekit::workflow
