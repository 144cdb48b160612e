// Helpers shared by the installer's source files.
#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "installer/installer.hpp"

namespace hivekit::installer::internal {

// Whether anything exists at `p`, following links (a dangling link does not count).
bool Exists(const std::filesystem::path& p);

// True when `inner` is `outer` or lies below it (both clean and absolute).
bool Within(const std::filesystem::path& inner, const std::filesystem::path& outer);

// A manifest names paths relative to its resource; one that leads outside the
// resource folder would make a downloaded resource link or copy any folder of the
// user's into an agent. Refuses such a path (lexically, after cleaning).
Status CheckInsideResource(const std::filesystem::path& root, const std::filesystem::path& path);

// This run's backup folder for `agent`, ~/.hivekit/backup/<stamp>/<agent>,
// made owner-only. Error: "mkdir <path>: <reason>".
Result<std::filesystem::path> BackupFolder(const TargetPolicy& policy, std::string_view agent);

// Puts a backup at `slot`, or at "<slot>.1", "<slot>.2"... while the name is
// taken; `put` must fail with EEXIST rather than replace what is there.
// Returns the path used.
Result<std::filesystem::path> PutWithoutReplacing(
    const std::filesystem::path& slot,
    const std::function<Status(const std::filesystem::path&)>& put);

}  // namespace hivekit::installer::internal
