// `list --remote`: what the registry server offers, grouped by kind.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/context.hpp"
#include "model/model.hpp"
#include "model/result.hpp"

namespace hivekit::cli {

// The registry's resources, filtered by `type` when it is not empty; the data
// that JSON output prints is built only when `json` asks for it.
model::CommandResult ListRemote(const Context& ctx, std::string_view type, bool json);

// The plugins the Claude Code marketplace in the folder or git repository
// `source` offers (add takes one with --plugin), in the registry listing's form.
model::CommandResult ListMarketplace(const Context& ctx, std::string_view source, bool json);

// The listing text: skill, plugin and mcp groups (other kinds only counted),
// names in one column as wide as the longest name in bytes, then the total.
std::string RenderRemoteList(const std::vector<model::MarketplaceEntry>& entries);

}  // namespace hivekit::cli
