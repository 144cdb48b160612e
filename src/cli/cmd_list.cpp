#include "cli/commands.hpp"

namespace hivekit::cli {

model::CommandResult RunList(const Context&, const std::vector<std::string>&,
                             const model::GlobalOptions&) {
  return NotBuiltYet("list");
}

}  // namespace hivekit::cli
