// remove <name> [--purge-data]: the first word is the resource; the removal
// itself is the workflow the daemon shares.
#include "workflow/remove.hpp"

#include "cli/commands/commands.hpp"

namespace hivekit::cli {

model::CommandResult RunRemove(const Context& ctx, const std::vector<std::string>& args,
                               const model::GlobalOptions& opts) {
  std::string name;
  bool named = false;
  bool purge = false;
  for (const std::string& arg : args) {
    if (arg == "--purge-data") {
      purge = true;
    } else if (!named) {
      name = arg;
      named = true;
    }
  }
  return workflow::Remove(ctx, name, purge, opts);
}

}  // namespace hivekit::cli
