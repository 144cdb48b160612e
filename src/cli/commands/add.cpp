// `add`: resolve the source -> fetch it into the cache -> decide the type ->
// install into each agent -> record in the lock file; without a resource,
// restore everything a lock file records.
#include <algorithm>

#include "workflow/install.hpp"
#include "workflow/lockset.hpp"
#include "workflow/registry_add.hpp"
#include "workflow/source.hpp"
#include "cli/cli.hpp"
#include "cli/commands/commands.hpp"
#include "workflow/scope_lock.hpp"
#include "source/source.hpp"

namespace hivekit::cli {

namespace {

model::CommandResult InstallFromLocal(const Context& ctx, const model::GlobalOptions& opts,
                                      LockSet& locks, const AddArgs& args) {
  auto parsed = source::ParseLocalSource(args.Resource);
  if (!parsed) return model::CommandResult::Failure(parsed.error().message());
  return DoInstall(ctx, opts, locks, InstallRequest{std::move(*parsed), args.Type, ""});
}

model::CommandResult InstallFromGit(const Context& ctx, const model::GlobalOptions& opts,
                                    LockSet& locks, const AddArgs& args) {
  auto parsed = source::ResolveSource(ctx, GitURLToSource(args.Resource), {}, {});
  if (!parsed) return model::CommandResult::Failure(parsed.error().message());
  return DoInstall(ctx, opts, locks, InstallRequest{std::move(*parsed), args.Type, ""});
}

}  // namespace

model::CommandResult RunAdd(const Context& ctx, const std::vector<std::string>& args,
                            const model::GlobalOptions& opts) {
  auto parsed = ParseAddArgs(args);
  if (!parsed) return model::CommandResult::Failure(parsed.error().message());

  auto held = AcquireScopeLockOrResult(ctx, opts.Scope);
  if (!held) return held.error();
  LockSet locks(opts.Scope, std::move(*held));

  if (parsed->Resource.empty()) return RestoreFromLock(ctx, opts, ScopeOnCommandLine());
  switch (ClassifyArgument(parsed->Resource)) {
    case ArgumentKind::kLocal:
      return InstallFromLocal(ctx, opts, locks, *parsed);
    case ArgumentKind::kGit:
      return InstallFromGit(ctx, opts, locks, *parsed);
    case ArgumentKind::kRegistry:
      break;
  }
  return InstallFromIndex(ctx, opts, locks, *parsed);
}

}  // namespace hivekit::cli
