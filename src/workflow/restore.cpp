// `add` without a resource: every installation a lock file records, installed
// again from its recorded source, into its own agent and scope.
#include <map>
#include <system_error>

#include "base/printable.hpp"
#include "base/strings.hpp"
#include "cache/cache.hpp"
#include "claudeplugin/entry.hpp"
#include "installer/installer.hpp"
#include "lock/lock.hpp"
#include "prompt/prompt.hpp"
#include "restype/restype.hpp"
#include "workflow/install.hpp"
#include "workflow/source.hpp"

namespace hivekit::workflow {

namespace fs = std::filesystem;

namespace {

// The lock file to restore from, or the failure to report.
std::expected<fs::path, model::CommandResult> ChooseLockFile(const model::GlobalOptions& opts) {
  auto fail = [](const Error& e) {
    return std::unexpected(model::CommandResult::Failure(e.message()));
  };
  auto project = lock::GetLockPath(model::kScopeProject);
  if (opts.Scope == model::kScopeProject) {
    if (!project) return fail(project.error());
    std::error_code ec;
    if (!fs::exists(*project, ec))
      return std::unexpected(model::CommandResult::Failure(
          "项目锁文件不存在", "请先在项目目录中安装资源，或使用 --scope user 恢复用户级资源"));
    return *project;
  }
  if (!opts.ScopeGiven && project) {
    std::error_code ec;
    if (fs::exists(*project, ec)) return *project;
  }
  auto user = lock::GetLockPath(model::kScopeUser);
  if (!user) return fail(user.error());
  return *user;
}

// Installs one recorded installation from an already fetched source.
Status RestoreOne(const Context& ctx, const model::GlobalOptions& opts,
                  const model::LockEntry& entry, const model::AgentInstallation& inst,
                  const source::ParsedSource& fetched) {
  HK_TRY_ASSIGN(auto adapter, agent::GetAdapter(inst.Agent));
  restype::ResolveInput in;
  in.LockType = entry.Type;
  in.Manifest = fetched.PluginJson;
  in.Dir = fetched.LocalPath;
  HK_TRY_ASSIGN(auto resolved, restype::Resolve(in));

  const std::string& type = resolved.Type;
  if (type == model::kResourceTypeSkill) {
    HK_TRY(installer::InstallSkill(fetched.LocalPath, *adapter, inst.Scope, inst.Mode,
                                   fetched.PluginJson,
                                   RecordedByEntry(fetched.PluginJson.Name, entry)));
  } else if (type == model::kResourceTypePlugin) {
    HK_TRY(claudeplugin::InstallClaudePlugin(ctx, fetched.LocalPath, *adapter, inst.Scope,
                                             fetched.PluginJson));
  } else {
    model::GlobalOptions scoped = opts;
    scoped.Scope = inst.Scope;
    auto ask = [&](const auto& schema) { return prompt::FillEnvSchema(schema, scoped); };
    HK_TRY(installer::InstallMcp(fetched.LocalPath, *adapter, inst.Scope, fetched.PluginJson,
                                 RecordedByEntry(fetched.PluginJson.Name, entry), ask));
  }
  return {};
}

}  // namespace

model::CommandResult RestoreFromLock(const Context& ctx, const model::GlobalOptions& opts) {
  auto path = ChooseLockFile(opts);
  if (!path) return path.error();
  auto lf = lock::ReadLock(*path);
  if (!lf) return model::CommandResult::Failure(lf.error().message());
  if (lf->Resources.empty()) return model::CommandResult::Ok("锁文件为空，无需恢复");
  auto index_dir = cache::GetCacheIndexDir();
  if (!index_dir) return model::CommandResult::Failure(index_dir.error().message());

  std::vector<std::string> lines;
  int ok = 0;
  int failed = 0;
  for (const auto& [name, entry] : lf->Resources) {
    // Fetched once for all of the resource's installations; the name comes
    // from a file a project shares, so it is checked before anything is placed.
    std::optional<Result<source::ParsedSource>> fetched;
    for (const model::AgentInstallation& inst : entry.Installations) {
      Status outcome = installer::ValidateName(name);
      if (outcome) {
        if (!fetched)
          fetched = FetchFromLock(ctx, name, entry.Version, *index_dir, entry.Source, {});
        if (*fetched)
          outcome = RestoreOne(ctx, opts, entry, inst, **fetched);
        else
          outcome = std::unexpected(fetched->error());
      }
      // The names are the lock file's, the failure may quote them.
      std::string shown_name = EscapeControls(name);
      std::string agent = EscapeControls(inst.Agent);
      if (outcome) {
        ++ok;
        lines.push_back(Sprintf("恢复成功: %s -> %s (%s)", shown_name.c_str(), agent.c_str(),
                                EscapeControls(inst.Scope).c_str()));
      } else {
        ++failed;
        lines.push_back(Sprintf("恢复失败: %s -> %s: %s", shown_name.c_str(), agent.c_str(),
                                EscapeControls(outcome.error().message()).c_str()));
      }
    }
  }
  lines.push_back(Sprintf("\n恢复完成: 成功 %d 个，失败 %d 个", ok, failed));
  model::ordered_json data{{"failCount", failed}, {"successCount", ok}};
  model::CommandResult result = model::CommandResult::Ok(Join(lines, "\n"), std::move(data));
  if (failed > 0) {
    result.Success = false;
    result.Error = model::CommandError{Sprintf("%d 个资源恢复失败", failed), ""};
  }
  return result;
}

}  // namespace hivekit::workflow
