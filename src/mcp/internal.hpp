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

// Whether `text` is one JSON value, without building a tree. Numbers of any
// size or precision are valid; nesting deeper than the scanner's limit is not.
// Broken text fails with nlohmann's words, as the files' readers always said it.
Status CheckJson(std::string_view text);

}  // namespace hivekit::mcp::internal
