// The command handlers, one source file or folder each under commands/,
// reached only through the command table of Root(). Each takes its own
// arguments and the global options and returns the command's one result.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.hpp"
#include "cli/cli.hpp"
#include "model/result.hpp"

namespace hivekit::cli {

model::CommandResult RunFind(const Context& ctx, const std::vector<std::string>& args,
                             const model::GlobalOptions& opts);
model::CommandResult RunAdd(const Context& ctx, const std::vector<std::string>& args,
                            const model::GlobalOptions& opts);
model::CommandResult RunList(const Context& ctx, const std::vector<std::string>& args,
                             const model::GlobalOptions& opts);
model::CommandResult RunRemove(const Context& ctx, const std::vector<std::string>& args,
                               const model::GlobalOptions& opts);
model::CommandResult RunDisable(const Context& ctx, const std::vector<std::string>& args,
                                const model::GlobalOptions& opts);
model::CommandResult RunEnable(const Context& ctx, const std::vector<std::string>& args,
                               const model::GlobalOptions& opts);
model::CommandResult RunLogin(const Context& ctx, const std::vector<std::string>& args,
                              const model::GlobalOptions& opts);
model::CommandResult RunLogout(const Context& ctx, const std::vector<std::string>& args,
                               const model::GlobalOptions& opts);
model::CommandResult RunDoctor(const Context& ctx, const std::vector<std::string>& args,
                               const model::GlobalOptions& opts);
model::CommandResult RunInit(const Context& ctx, const std::vector<std::string>& args,
                             const model::GlobalOptions& opts);
model::CommandResult RunPublish(const Context& ctx, const std::vector<std::string>& args,
                                const model::GlobalOptions& opts);
model::CommandResult RunOutdated(const Context& ctx, const std::vector<std::string>& args,
                                 const model::GlobalOptions& opts);
model::CommandResult RunUpdateAll(const Context& ctx, const std::vector<std::string>& args,
                                  const model::GlobalOptions& opts);
model::CommandResult RunCompletion(const Context& ctx, const std::vector<std::string>& args,
                                   const model::GlobalOptions& opts);
model::CommandResult RunBootstrap(const Context& ctx, const std::vector<std::string>& args,
                                  const model::GlobalOptions& opts);

// Each command's own options, declared in its file, where its handler reads them.
std::span<const Option> FindOptions();
std::span<const Option> AddOptions();
std::span<const Option> ListOptions();
std::span<const Option> RemoveOptions();
std::span<const Option> LoginOptions();
std::span<const Option> InitOptions();
std::span<const Option> PublishOptions();
std::span<const Option> UpdateAllOptions();

// The daemon group node with its subcommands; run and restart-if-outdated are
// given the build values.
Command DaemonCommand(const BuildIdentity& build);

}  // namespace hivekit::cli
