// The daemon group's service subcommands: each turns one operation on the
// background service into the command's result.
#pragma once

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

// Runs `op` at the level of `args` through `host`: `success` as the message,
// or "daemon <name> 失败: <error>".
model::CommandResult RunServiceSubcommand(const Context& ctx, const std::vector<std::string>& args,
                                          std::string_view name, ServiceOperation op,
                                          std::string_view success, daemon::service::Host& host);

model::CommandResult RunDaemonInstall(const Context& ctx, const std::vector<std::string>& args,
                                      const model::GlobalOptions& opts);
model::CommandResult RunDaemonStart(const Context& ctx, const std::vector<std::string>& args,
                                    const model::GlobalOptions& opts);
model::CommandResult RunDaemonStop(const Context& ctx, const std::vector<std::string>& args,
                                   const model::GlobalOptions& opts);
model::CommandResult RunDaemonRestart(const Context& ctx, const std::vector<std::string>& args,
                                      const model::GlobalOptions& opts);
model::CommandResult RunDaemonUninstall(const Context& ctx, const std::vector<std::string>& args,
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
