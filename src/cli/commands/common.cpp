#include "cli/commands/common.hpp"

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
  static const prompt::NeverAsk told;
  static const prompt::NoTerminal nobody_there;
  static const prompt::Terminal terminal;
  if (opts.Yes) return told;
  if (!prompt::HasTerminal()) return nobody_there;
  return terminal;
}

Result<std::vector<const agent::AgentAdapter*>> TargetAgents(const model::GlobalOptions& opts) {
  HK_TRY_ASSIGN(auto chosen, workflow::ChooseAgents(workflow::NamedAgents(opts.Agent)));
  if (auto note = chosen.Note()) logx::Info(*note);
  return std::move(chosen.Agents);
}

}  // namespace hivekit::cli
