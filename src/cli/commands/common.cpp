#include "workflow/scope_lock.hpp"

#include "lock/lock.hpp"

namespace hivekit::workflow {

std::expected<flock::Lock, model::CommandResult> AcquireScopeLockOrResult(const Context& ctx,
                                                                          std::string_view scope) {
  auto held = lock::AcquireScopeLock(ctx, scope);
  if (!held) return std::unexpected(model::CommandResult::Failure(held.error().message()));
  return std::move(*held);
}

}  // namespace hivekit::workflow
