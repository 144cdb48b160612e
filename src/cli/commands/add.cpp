// `add`: resolve the source -> fetch it into the cache -> decide the type ->
// install into each agent -> record in the lock file; without a resource,
// restore everything a lock file records.
#include <algorithm>

#include "cli/commands/commands.hpp"
#include "marketplace/marketplace.hpp"
#include "source/claude_marketplace.hpp"
#include "source/source.hpp"
#include "workflow/install.hpp"
#include "workflow/lockset.hpp"
#include "workflow/registry_add.hpp"
#include "workflow/scope_lock.hpp"
#include "workflow/source.hpp"

namespace hivekit::cli {

namespace {

// A folder that is no resource gets told how to become one, or, when it is a
// Claude Code marketplace, how to take a plugin from it.
model::CommandResult SourceFailure(const Error& error) {
  if (const auto* missing = error.As<marketplace::MissingManifest>()) {
    if (source::IsClaudeMarketplace(missing->Dir))
      return model::CommandResult::Failure(
          error.message(),
          "这是一个 Claude Code Marketplace：用 --plugin <name> 安装其中的 plugin，"
          "hivekit list --remote <source> 列出它提供的 plugin");
    return model::CommandResult::Failure(error.message(),
                                         std::string(marketplace::kMissingManifestSuggestion));
  }
  return model::CommandResult::Failure(error.message());
}

model::CommandResult InstallFromMarketplace(const Context& ctx, const model::GlobalOptions& opts,
                                            workflow::LockSet& locks,
                                            const workflow::AddArgs& args) {
  auto market = workflow::FolderOfArgument(ctx, args.Resource);
  if (!market) return model::CommandResult::Failure(market.error().message());
  auto parsed = source::ResolveMarketplacePlugin(ctx, *market, args.Plugin, {});
  if (!parsed) return SourceFailure(parsed.error());
  return workflow::DoInstall(
      ctx, opts, locks, workflow::InstallRequest{std::move(*parsed), args.Type, "", args.Force});
}

model::CommandResult InstallFromLocal(const Context& ctx, const model::GlobalOptions& opts,
                                      workflow::LockSet& locks, const workflow::AddArgs& args) {
  auto parsed = source::ParseLocalSource(args.Resource);
  if (!parsed) return SourceFailure(parsed.error());
  return workflow::DoInstall(
      ctx, opts, locks, workflow::InstallRequest{std::move(*parsed), args.Type, "", args.Force});
}

model::CommandResult InstallFromGit(const Context& ctx, const model::GlobalOptions& opts,
                                    workflow::LockSet& locks, const workflow::AddArgs& args) {
  auto parsed = source::ResolveSource(ctx, workflow::GitArgumentToSource(args.Resource), {}, {});
  if (!parsed) return SourceFailure(parsed.error());
  return workflow::DoInstall(
      ctx, opts, locks, workflow::InstallRequest{std::move(*parsed), args.Type, "", args.Force});
}

}  // namespace

model::CommandResult RunAdd(const Context& ctx, const std::vector<std::string>& args,
                            const model::GlobalOptions& opts) {
  auto parsed = workflow::ParseAddArgs(args);
  if (!parsed) return model::CommandResult::Failure(parsed.error().message());

  auto held = workflow::AcquireScopeLockOrResult(ctx, opts.Scope);
  if (!held) return held.error();
  workflow::LockSet locks(opts.Scope, std::move(*held));

  if (!parsed->ResourceGiven) return workflow::RestoreFromLock(ctx, opts);
  if (!parsed->Plugin.empty()) return InstallFromMarketplace(ctx, opts, locks, *parsed);
  switch (workflow::ClassifyArgument(parsed->Resource)) {
    case workflow::ArgumentKind::kLocal:
      return InstallFromLocal(ctx, opts, locks, *parsed);
    case workflow::ArgumentKind::kGit:
      return InstallFromGit(ctx, opts, locks, *parsed);
    case workflow::ArgumentKind::kRegistry:
      break;
  }
  return workflow::InstallFromIndex(ctx, opts, locks, *parsed);
}

}  // namespace hivekit::cli
