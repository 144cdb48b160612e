// `add` without a resource: every installation a lock file records, installed
// again from its recorded source, into its own agent and scope.
#include <map>
#include <system_error>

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

// The lock file to restore from.
Outcome<fs::path> ChooseLockFile(const RestoreRequest& request) {
  auto project = lock::GetLockPath(model::kScopeProject);
  if (request.Scope == model::kScopeProject) {
    if (!project) return std::unexpected(project.error());
    std::error_code ec;
    if (!fs::exists(*project, ec))
      return std::unexpected(
          Problem(Error("项目锁文件不存在"),
                  "请先在项目目录中安装资源，或使用 --scope user 恢复用户级资源"));
    return *project;
  }
  if (!request.ScopeGiven && project) {
    std::error_code ec;
    if (fs::exists(*project, ec)) return *project;
  }
  HK_TRY_ASSIGN(auto user, lock::GetLockPath(model::kScopeUser));
  return user;
}

// Installs one recorded installation from an already fetched source.
Status RestoreOne(const Context& ctx, const RestoreRequest& request,
                  const prompt::Questions& questions, const model::LockEntry& entry,
                  const model::AgentInstallation& inst, const source::ParsedSource& fetched) {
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
    auto values = [&](const auto& schema) {
      return prompt::FillEnvSchema(schema, request.Known, questions);
    };
    HK_TRY(installer::InstallMcp(fetched.LocalPath, *adapter, inst.Scope, fetched.PluginJson,
                                 RecordedByEntry(fetched.PluginJson.Name, entry), values));
  }
  return {};
}

}  // namespace

Outcome<RestoreReport> RestoreFromLock(const Context& ctx, const RestoreRequest& request,
                                       const prompt::Questions& questions) {
  RestoreReport report;
  HK_TRY_ASSIGN(report.LockPath, ChooseLockFile(request));
  HK_TRY_ASSIGN(auto lf, lock::ReadLock(report.LockPath));
  if (lf.Resources.empty()) {
    report.Empty = true;
    return report;
  }
  HK_TRY_ASSIGN(auto index_dir, cache::GetCacheIndexDir());

  for (const auto& [name, entry] : lf.Resources) {
    // Fetched once for all of the resource's installations; the name comes
    // from a file a project shares, so it is checked before anything is placed.
    std::optional<Result<source::ParsedSource>> fetched;
    for (const model::AgentInstallation& inst : entry.Installations) {
      // An interrupted restore stops where it stands: what went in stays.
      Status outcome = ctx.Done() ? std::unexpected(ctx.Err()) : installer::ValidateName(name);
      if (outcome) {
        if (!fetched)
          fetched = FetchFromLock(ctx, name, entry.Version, index_dir, entry.Source, {});
        if (*fetched)
          outcome = RestoreOne(ctx, request, questions, entry, inst, **fetched);
        else
          outcome = std::unexpected(fetched->error());
      }
      RestoreOutcome done{name, inst.Agent, inst.Scope, std::nullopt};
      if (!outcome) done.Failure = outcome.error();
      report.Installations.push_back(std::move(done));
    }
  }
  return report;
}

}  // namespace hivekit::workflow
