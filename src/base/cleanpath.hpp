// Paths in their shortest lexical form, the way Go's path.Clean gives them:
// repeated separators collapsed, "." elements dropped, ".." elements resolved
// against what precedes them (never above the root), no trailing separator, and
// "." for what would be empty. Nothing on disk is consulted.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace hivekit {

// The clean form of a "/"-separated path (an archive entry name, a URL path).
std::string CleanSlashPath(std::string_view path);

// The clean form of a file-system path.
std::filesystem::path CleanPath(const std::filesystem::path& path);

}  // namespace hivekit
