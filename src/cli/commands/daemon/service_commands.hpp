// The daemon group's subcommands other than run: each turns one read of the
// daemon's files or one operation on the background service into the
// command's result.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.hpp"
#include "cli/cli.hpp"
#include "daemon/service/service.hpp"
#include "daemon/versionsync/versionsync.hpp"
#include "model/result.hpp"

namespace hivekit::cli {

using ServiceOperation = Status (daemon::service::Manager::*)(const Context&, std::string_view);

// "system" when any argument is exactly "--system", else "user".
std::string ServiceLevelArg(const std::vector<std::string>& args);

// A subcommand that runs one operation on the background service.
struct ServiceCommand {
  const char* Name;
  const char* Description;
  std::span<const Option> Options;
  ServiceOperation Op;
  const char* Success;  // the message once the operation is done
};

// install, start, stop, restart and uninstall, in the order help lists them.
std::span<const ServiceCommand> ServiceCommands();

// Runs `command`'s operation at the level of `args` through `host`: its success
// message, or "daemon <name> 失败: <error>".
model::CommandResult RunServiceSubcommand(const Context& ctx, const std::vector<std::string>& args,
                                          const ServiceCommand& command,
                                          daemon::service::Host& host);

// The level of --managed-service when it is "user" or "system", else "".
std::string ManagedServiceArg(const std::vector<std::string>& args);

// The daemon until a signal or the service manager ends it.
model::CommandResult RunDaemonRun(const Context& ctx, const std::vector<std::string>& args,
                                  const model::GlobalOptions& opts, const BuildIdentity& build);

// The status file as it stands ("stopped" when there is none).
model::CommandResult RunDaemonStatus(const Context& ctx, const std::vector<std::string>& args,
                                     const model::GlobalOptions& opts);

// Stores the device refresh token (from --token-file, hidden from a terminal,
// or standard input) where the daemon reads it, and tells a running daemon to
// reconnect.
model::CommandResult RunDaemonRegister(const Context& ctx, const std::vector<std::string>& args,
                                       const model::GlobalOptions& opts);

// The message shown for a synchronisation's state.
std::string SyncStateMessage(std::string_view state);
// restart-if-outdated with the synchronisation's dependencies given.
model::CommandResult RestartIfOutdated(const Context& ctx, const std::vector<std::string>& args,
                                       const BuildIdentity& build,
                                       const daemon::versionsync::Deps& deps);
model::CommandResult RunDaemonRestartIfOutdated(const Context& ctx,
                                                const std::vector<std::string>& args,
                                                const model::GlobalOptions& opts,
                                                const BuildIdentity& build);

}  // namespace hivekit::cli
