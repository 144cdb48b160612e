// Helpers shared by the installer's source files.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace hivekit::installer::internal {

// Whether anything exists at `p`, following links (a dangling link does not count).
bool Exists(const std::filesystem::path& p);

// True when `inner` is `outer` or lies below it (both clean and absolute).
bool Within(const std::filesystem::path& inner, const std::filesystem::path& outer);

// A manifest names paths relative to its resource; one that leads outside the
// resource folder would make a downloaded resource link or copy any folder of the
// user's into an agent. Refuses such a path (lexically, after cleaning).
Status CheckInsideResource(const std::filesystem::path& root, const std::filesystem::path& path);

}  // namespace hivekit::installer::internal
