/*
 * Returns what NotBuiltYet gives for "doctor"; context, arguments and options go unread.
 */
#include "cli/commands.hpp"

namespace hivekit::cli {

model::CommandResult RunDoctor(const Context&, const std::vector<std::string>&,
                               const model::GlobalOptions&) {
  return NotBuiltYet("doctor");
}

}  // namespace hivekit::cli
