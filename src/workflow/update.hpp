// `updateall` and `outdated`: how far each resource of a lock file can move,
// found without downloading anything (a registry's versions, a git remote's
// commit), and moving it there: fetched again from its source and installed
// again into every agent that has it. One failing resource or agent never
// stops the others; the lock file is written once at the end.
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"
#include "model/model.hpp"
#include "prompt/prompt.hpp"
#include "registry/registry.hpp"
#include "source/source.hpp"
#include "workflow/install.hpp"

namespace hivekit::workflow {

// A lock file to update, and whose scope it is.
struct LockChoice {
  std::string Scope;
  std::filesystem::path Path;
};

// The project's lock file for the project scope; the user's when the command
// line names the user scope; else the project's when it exists, the user's
// otherwise. It must exist: "未找到锁文件" (with where it looked).
Outcome<LockChoice> ChooseLockToUpdate(std::string_view scope, bool scope_given);

// The kinds of source, as far as moving to something newer goes.
enum class Origin {
  kRegistry,  // the registry server: a version
  kGit,       // a git repository: a commit
  kFolder,    // a local folder or one in the index repository: read again as it is
};

// How far a recorded resource can move.
struct Availability {
  Origin From = Origin::kFolder;
  std::string Installed;  // the version the lock entry records
  std::string Latest;     // registry: the newest version the server offers
  // registry: the version policy of the group the daemon installed it for;
  // empty when none governs it
  std::string Policy;
  // registry: what an update installs: Latest, or the newest version Policy
  // allows; never older than Installed
  std::string Target;
  std::string Commit;            // git: the commit the lock entry records (may be empty)
  std::string RemoteCommit;      // git: the remote's commit now; empty when not asked
  std::optional<Error> Failure;  // the registry or the remote could not tell

  // Whether an update brings something new: a newer Target, another commit.
  bool Behind() const;
};

// The version policies, by resource name, of the groups the daemon installed
// resources for: those of the user scope, where the daemon installs. Reads
// only what the daemon left; nothing when it never ran. Errors: the daemon
// state's.
Result<std::map<std::string, std::string>> GroupPolicies(std::string_view scope);

// What a git source is compared with: the commit of its recorded ref, or of
// the default branch, which updateall moves to.
enum class GitRef { kRecorded, kDefaultBranch };

// How far `entry` can move: a registry resource by the versions `provider`
// lists (held to `policy` when given; not asked without a provider), a git one
// by its remote's commit when `ask_remote`; a folder is not asked about.
// Nothing is downloaded.
Availability FindAvailability(const Context& ctx, const registry::Provider* provider,
                              std::string_view name, const model::LockEntry& entry,
                              std::string_view policy, bool ask_remote, GitRef ref);

struct UpdateRequest {
  std::string Scope = model::kScopeUser;
  bool ScopeGiven = false;
  std::string Type;  // only resources of this type; empty: every type
  // The agents named (NamedAgents); none: every detected agent.
  std::optional<std::vector<std::string>> Agents;
  prompt::KnownValues Known;  // userConfig values the caller already has
};

// One resource to update, with its installations in the selected agents.
struct UpdateTarget {
  std::string Name;
  model::LockEntry Entry;
  std::vector<model::AgentInstallation> Installations;  // stored order
  Availability Where;
};

struct UpdatePlan {
  LockChoice Lock;
  bool Empty = false;                   // the lock file records nothing
  std::vector<std::string> AgentNames;  // the selected agents, in their order
  std::vector<UpdateTarget> Targets;    // by name; none while not Empty: nothing matched
};

// The selected agents and the targets of `lock`'s file (of request.Type, in
// those agents), each with how far it can move; git remotes are asked only
// with `ask_remotes`. Changes nothing. Problems: ChooseAgents', ReadLock's,
// GroupPolicies'.
Outcome<UpdatePlan> PlanUpdate(const Context& ctx, const UpdateRequest& request,
                               const LockChoice& lock, bool ask_remotes);

// Every target's source fetched again, in target order: a registry resource
// at its Target version, a git one from its default branch, a folder as it is.
// The one place updateall downloads.
std::vector<Result<source::ParsedSource>> FetchUpdates(const Context& ctx, const UpdatePlan& plan,
                                                       const std::filesystem::path& index_dir);

enum class UpdateStatus {
  kUpdated,
  kSkipped,  // the installation is disabled: left alone
  kFailed,
};

// What became of one recorded installation.
struct InstallationUpdate {
  std::string Agent;
  std::string Scope;  // the scope used (the recorded one when nothing was installed)
  UpdateStatus Status = UpdateStatus::kUpdated;
  std::vector<std::string> Messages;  // the installer's lines, also those before a failure
  std::optional<Error> Failure;
};

struct ResourceUpdate {
  std::string Name;
  std::string From, To;               // the version recorded before and after
  std::vector<std::string> Warnings;  // the type decision's
  // A disabled resource: only its record was refreshed, every installation
  // counts as updated.
  bool MetadataOnly = false;
  // The target's installations; when the fetch or the type decision failed,
  // each failed with that reason.
  std::vector<InstallationUpdate> Installations;
  std::vector<RetiredServer> Retired;  // servers the new state no longer has
};

struct UpdateReport {
  std::filesystem::path LockPath;
  bool Empty = false;  // the lock file records nothing: nothing was done
  std::vector<std::string> AgentNames;
  std::vector<ResourceUpdate> Resources;  // none while not Empty: nothing matched
};

// updateall: under the scope locks, the index refreshed, every target of the
// chosen lock file fetched again and installed again into each of its
// installations (each in its recorded scope, a skill by link), its record
// then refreshed; the lock file is written once at the end, whatever failed.
// Values an MCP resource asks for come from `questions`. Problems: the scope
// lock's, ChooseLockToUpdate's, PlanUpdate's, GetCacheIndexDir's, WriteLock's.
Outcome<UpdateReport> Update(const Context& ctx, const UpdateRequest& request,
                             const prompt::Questions& questions);

}  // namespace hivekit::workflow
