// Helpers shared by the mcp editors; not part of the package interface.
#pragma once

#include <filesystem>
#include <functional>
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

// One read-modify-write of an agent's file. Other hivekit runs (another
// project's add, the daemon) edit the same file, and so does the agent itself:
// the edit runs under the file's lock on what is there now, and the file is
// replaced only if it did not change meanwhile, else the edit runs again.
// Errors: "read <file>: ...", edit's, "write <file>: ...", the lock's.
Status UpdateAgentFile(
    const std::filesystem::path& file,
    const std::function<Result<std::optional<std::string>>(const std::optional<std::string>&)>&
        edit);

}  // namespace hivekit::mcp::internal
