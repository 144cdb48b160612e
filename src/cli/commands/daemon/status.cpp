// daemon status: what the daemon last wrote about itself. It reads the status
// file only, so it answers the same whether or not a daemon is reachable.
#include "cli/commands/daemon/service_commands.hpp"
#include "daemon/runtime/runtime.hpp"

namespace hivekit::cli {

model::CommandResult RunDaemonStatus(const Context&, const std::vector<std::string>&,
                                     const model::GlobalOptions&) {
  auto status = daemon::runtime::ReadStatus();
  if (!status) return model::CommandResult::Failure(status.error().message());
  std::string message = "daemon 状态: " + status->State;
  if (!status->DeviceID.empty()) message += " (device=" + status->DeviceID + ")";
  if (!status->Detail.empty()) message += " — " + status->Detail;
  return model::CommandResult::Ok(std::move(message), daemon::runtime::StatusToJSON(*status));
}

}  // namespace hivekit::cli
