// Reading find's arguments and rendering registry entries grouped by kind, the
// way `find` and `list --remote` show them.
#pragma once

#include <array>
#include <string>
#include <string_view>
#include <vector>

#include "model/model.hpp"
#include "registry/registry.hpp"

namespace hivekit::cli {

// The kinds shown first, in this order.
inline constexpr std::array<std::string_view, 3> kPreferredGroupOrder = {"skill", "plugin", "mcp"};

// "Skills", "Claude Plugins" or "MCP Servers" for the three kinds; empty otherwise.
std::string_view GroupTitle(std::string_view type);

// --type, --category, --tag, --author (with the value next or after "="; the
// last one wins; one without a value is ignored); the first word not starting
// with "-" is the keyword; everything else is ignored.
registry::FindFilters ParseFindArgs(const std::vector<std::string>& args);

// One page of the registry's entries matching `filters`, through the command
// line's provider. Error: the provider's.
Result<std::vector<model::MarketplaceEntry>> SearchRegistry(const Context& ctx,
                                                            const registry::FindFilters& filters);

// The hits grouped by kind and, within a kind, by category (colours through
// logx::Colorize), ending with the total.
std::string RenderFindResults(const std::vector<model::MarketplaceEntry>& entries);

}  // namespace hivekit::cli
