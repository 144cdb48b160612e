// The install half of `add`, shared by every road a resource arrives by (a
// local folder, a git URL, the registry): decide the type, install into each
// target agent or into the Claude Code plugin store, and record the outcome in
// the lock files. Also the restore of every installation a lock file records.
#pragma once

#include <string>

#include "base/context.hpp"
#include "installer/installer.hpp"
#include "model/model.hpp"
#include "model/result.hpp"
#include "source/source.hpp"
#include "workflow/lockset.hpp"

namespace hivekit::workflow {

// A resolved resource on its way into the agents.
struct InstallRequest {
  source::ParsedSource Source;
  std::string TypeOption;    // --type, empty when not given
  std::string RegistryType;  // the type the registry entry declares; empty otherwise
  bool Force = false;  // --force: the user's own folders and servers in the way go to a backup
};

// Installs the resource into every target agent of `opts` (or, for a plugin,
// into Claude Code) and writes the lock files `locks` collected; the result
// lists the agents that succeeded and failed. The scope lock of opts.Scope is
// held through `locks`.
model::CommandResult DoInstall(const Context& ctx, const model::GlobalOptions& opts, LockSet& locks,
                               const InstallRequest& request);

// The targets a lock entry records as hivekit's: the resource's own name, its
// sub-skills and, for an MCP resource, its servers in its installations' files.
installer::TargetPolicy RecordedByEntry(const std::string& name, const model::LockEntry& entry);

// Records a Claude Code plugin installation in `scope`'s lock file at once.
// Errors: ReadLock's, WriteLock's.
Status WritePluginLock(std::string_view scope, const model::PluginJson& manifest,
                       const model::LockSource& source, const model::AgentInstallation& inst);

// Installs again every installation one lock file records, each into its own
// agent and scope and with its own mode; the lock file itself is not written.
// The file: the project's for the project scope (it must exist), else the
// project's when it exists and no scope was given, else the user's.
model::CommandResult RestoreFromLock(const Context& ctx, const model::GlobalOptions& opts);

}  // namespace hivekit::workflow
