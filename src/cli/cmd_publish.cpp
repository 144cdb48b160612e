/*
 * Answers publish with the shared NotBuiltYet result; context, arguments and options are all
 * ignored.
 */
#include "cli/commands.hpp"

namespace hivekit::cli {

model::CommandResult RunPublish(const Context&, const std::vector<std::string>&,
                                const model::GlobalOptions&) {
  return NotBuiltYet("publish");
}

}  // namespace hivekit::cli
