/*
 * Small steps the handlers share around the workflow: taking the scope lock, picking who answers
 * questions, choosing agents and reporting retired servers. Errors come back as values for the
 * handler to return, and notes go to the log.
 */
#include "cli/commands/common.hpp"

#include "base/strings.hpp"
#include "lock/lock.hpp"
#include "logx/logx.hpp"
#include "workflow/source.hpp"

namespace hivekit::cli {

std::expected<flock::Lock, model::CommandResult> AcquireScopeLockOrResult(const Context& ctx,
                                                                          std::string_view scope) {
  auto held = lock::AcquireScopeLock(ctx, scope);
  if (!held) return std::unexpected(model::CommandResult::Failure(held.error().message()));
  return std::move(*held);
}

const prompt::Questions& QuestionsFor(const model::GlobalOptions& opts) {
  // Static because a reference is returned and must outlive the call.
  static const prompt::NeverAsk told;
  static const prompt::NoTerminal nobody_there;
  static const prompt::Terminal terminal;
  // Tested before the terminal, so -y also silences questions when a person is there.
  if (opts.Yes) return told;
  if (!prompt::HasTerminal()) return nobody_there;
  return terminal;
}

Result<std::vector<const agent::AgentAdapter*>> TargetAgents(const model::GlobalOptions& opts) {
  HK_TRY_ASSIGN(auto chosen, workflow::ChooseAgents(workflow::NamedAgents(opts.Agent)));
  if (auto note = chosen.Note()) logx::Info(*note);
  return std::move(chosen.Agents);
}

// Names and failures go into lines unescaped; the caller escapes them, as InstallResult does with
// JoinEscaped.
model::ordered_json RetiredLines(const std::vector<workflow::RetiredServer>& retired,
                                 std::vector<std::string>& lines) {
  model::ordered_json out = model::ordered_json::array();
  for (const workflow::RetiredServer& r : retired) {
    model::ordered_json one{{"agent", r.Agent}, {"scope", r.Scope}, {"server", r.Server}};
    // A failure is tested first, so a stashed server that could not be removed is not reported as
    // gone.
    if (r.Failure) {
      lines.push_back(*r.Failure);
      one["error"] = *r.Failure;
    } else if (r.Stashed) {
      lines.push_back(Sprintf("已从 %s 的停用快照中去掉 MCP \"%s\"（新定义中已没有它）",
                              r.Agent.c_str(), r.Server.c_str()));
    } else {
      lines.push_back(Sprintf("已从 %s 清理 MCP 配置 \"%s\"（新定义中已没有它）", r.Agent.c_str(),
                              r.Server.c_str()));
    }
    out.push_back(std::move(one));
  }
  return out;
}

}  // namespace hivekit::cli
