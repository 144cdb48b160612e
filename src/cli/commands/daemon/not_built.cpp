/*
 * Gives a command that has no implementation a uniform failure naming it.
 */
#include "cli/commands/commands.hpp"

namespace hivekit::cli {

model::CommandResult NotBuiltYet(std::string_view command) {
  return model::CommandResult::Failure("命令 " + std::string(command) + " 尚未在此版本中实现");
}

}  // namespace hivekit::cli
