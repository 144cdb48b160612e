// doctor: the seven checks of the environment and the scope's installations,
// then the recent self-update history. Changes nothing; fails (exit 1) when a
// check failed, after printing the whole report either way.
#include "base/strings.hpp"
#include "cli/commands/commands.hpp"
#include "cli/commands/doctor/checks.hpp"
#include "httpx/httpx.hpp"

namespace hivekit::cli {

model::CommandResult RunDoctor(const Context& ctx, const std::vector<std::string>&,
                               const model::GlobalOptions& opts) {
  using namespace doctor;
  CheckResult server = CheckRegistry(ctx);
  // A server the first check could not use cannot say what it offers either.
  SkillLookup lookup = [&]() -> Result<bool> {
    if (!server.Pass) return Fail(server.Message);
    return RegistryOffersSkill(ctx, "hivekit");
  };
  std::vector<CheckResult> checks{
      server,
      CheckSymlinks(opts),
      CheckClaudePlugins(opts),
      CheckAgentConfigConsistency(opts),
      CheckMcpConfigCompleteness(opts),
      CheckSensitivePermissions(opts),
      CheckSlashCommands(lookup),
  };
  int passed = 0;
  model::ordered_json list = model::ordered_json::array();
  for (const CheckResult& c : checks) {
    passed += c.Pass ? 1 : 0;
    list.push_back(ToJSON(c));
  }
  int failed = static_cast<int>(checks.size()) - passed;

  std::vector<UpdateLogEntry> history;
  if (auto recent = selfupdate::ReadRecentLogs(3)) history = std::move(*recent);

  const selfupdate::ReleaseSite site = selfupdate::ResolveReleaseSite();

  model::CommandResult result;
  result.Success = failed == 0;
  result.Message = RenderReport(checks, history) + RenderReleaseSite(site);
  result.Data = model::ordered_json{
      {"checks", std::move(list)},
      {"passCount", passed},
      {"failCount", failed},
      {"releaseSite", {{"url", httpx::RedactURL(site.URL)}, {"from", site.From}}}};
  if (failed > 0) result.Error = model::CommandError{Sprintf("%d 项检查未通过", failed), {}};
  return result;
}

}  // namespace hivekit::cli
