// The entry points through which the commands (add, remove, enable/disable,
// updateall) reach the Claude Code plugin store. They answer in the installer's
// terms (InstallResult, like InstallSkill and InstallMcp) and accept only the
// agent claude-code: a plugin has no meaning for any other agent.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "agent/agent.hpp"
#include "base/context.hpp"
#include "base/error.hpp"
#include "installer/installer.hpp"
#include "model/model.hpp"

namespace hivekit::claudeplugin {

// The agent name and install mode recorded for a plugin installation.
inline constexpr char kClaudeCodeAgent[] = "claude-code";
inline constexpr char kClaudePluginMode[] = "claude-plugin";

// Installs the plugin rooted at `source_dir` (manifest `manifest`) for Claude Code
// in `scope` (the project being the working folder), then prunes its versions no
// installation uses. A pruning failure is one message, not a failure. Any agent
// but claude-code is refused with "Claude Plugin 目前只支持 claude-code，无法安装到 <agent>；...".
Result<installer::InstallResult> InstallClaudePlugin(const Context& ctx,
                                                     const std::filesystem::path& source_dir,
                                                     const agent::AgentAdapter& adapter,
                                                     std::string_view scope,
                                                     const model::PluginJson& manifest);

// Uninstalls the plugin `name` from `scope` (optionally with its data folder);
// the lines to show.
Result<std::vector<std::string>> RemoveClaudePlugin(const Context& ctx, std::string_view name,
                                                    std::string_view scope, bool purge_data);

// Switches the plugin `name` on or off in `scope`; the lines to show.
Result<std::vector<std::string>> SetClaudePluginEnabled(const Context& ctx, std::string_view name,
                                                        std::string_view scope, bool enabled);

}  // namespace hivekit::claudeplugin
