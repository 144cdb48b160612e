// `list --remote`: what the registry server offers, grouped by kind.
#pragma once

#include <string_view>

#include "base/context.hpp"
#include "model/result.hpp"

namespace hivekit::cli {

// The registry's resources, filtered by `type` when it is not empty.
model::CommandResult ListRemote(const Context& ctx, std::string_view type);

}  // namespace hivekit::cli
