// daemon status: what the daemon last wrote about itself. It reads the status
// file only, so it answers the same whether or not a daemon is reachable.
#include "base/printable.hpp"
#include "base/strings.hpp"
#include "cli/commands/daemon/service_commands.hpp"
#include "daemon/device/device.hpp"
#include "daemon/runtime/runtime.hpp"

namespace hivekit::cli {

model::CommandResult RunDaemonStatus(const Context&, const std::vector<std::string>&,
                                     const model::GlobalOptions&) {
  auto status = daemon::runtime::ReadStatus();
  if (!status) return model::CommandResult::Failure(status.error().message());
  // The detail often quotes the server; the file is the daemon's, but its
  // words are not.
  std::string message = "daemon 状态: " + EscapeControls(status->State);
  if (!status->DeviceID.empty()) message += " (device=" + EscapeControls(status->DeviceID) + ")";
  if (!status->Detail.empty()) message += " — " + EscapeControls(status->Detail);
  if (StartsWith(status->Detail, daemon::device::kNotRegistered))
    message += std::string("\n建议: ") + daemon::device::kRegisterHint;
  if (const auto& failed = status->LastFailure)
    message += "\n最近一次失败的动作: " + EscapeControls(failed->Action) + ": " +
               EscapeControls(failed->Error);
  return model::CommandResult::Ok(std::move(message), daemon::runtime::StatusToJSON(*status));
}

}  // namespace hivekit::cli
