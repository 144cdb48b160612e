// Helpers shared by the mcp editors; not part of the package interface.
#pragma once

#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace hivekit::mcp::internal {

// A JSON reader's failure as an error, without nlohmann's "[json.exception...]" tag.
Error JsonError(const nlohmann::json::exception& e);

}  // namespace hivekit::mcp::internal
