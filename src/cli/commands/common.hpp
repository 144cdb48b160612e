// What several handlers share on their way into the workflow: the scope lock
// as a result, who answers the command's questions, and the target agents.
#pragma once

#include <expected>
#include <string_view>
#include <vector>

#include "agent/agent.hpp"
#include "base/context.hpp"
#include "base/error.hpp"
#include "flock/flock.hpp"
#include "model/result.hpp"
#include "prompt/prompt.hpp"
#include "workflow/install.hpp"

namespace hivekit::cli {

// The held scope lock of `scope`, or a failed CommandResult whose error message
// is the lock error's text. Used by add, disable, enable and updateall; the
// lock is released when the handle goes.
[[nodiscard]] std::expected<flock::Lock, model::CommandResult> AcquireScopeLockOrResult(
    const Context& ctx, std::string_view scope);

// Who answers the command's questions: nobody with -y (implied by --json),
// nobody either when standard input is no terminal (a script: values take
// their defaults, a confirmation or choice fails with prompt::Unanswered),
// else the person at the terminal.
const prompt::Questions& QuestionsFor(const model::GlobalOptions& opts);

// The agents -a names, else every detected agent (noted when several).
// Errors: workflow::ChooseAgents'.
Result<std::vector<const agent::AgentAdapter*>> TargetAgents(const model::GlobalOptions& opts);

// Adds one line per server a resource's new state no longer has: gone from
// its agent (or the agent's stash), or why it is still there. Returns them as
// JSON: {"agent", "scope", "server"}, with "error" for one still there.
model::ordered_json RetiredLines(const std::vector<workflow::RetiredServer>& retired,
                                 std::vector<std::string>& lines);

}  // namespace hivekit::cli
