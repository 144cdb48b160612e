// Shared by the source package's files; no other package calls it.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace hivekit::source::internal {

// "目录不存在: <path>", "路径不是目录: <path>" or "stat <path>: ..." unless `path` is a folder.
Status CheckFolder(const std::filesystem::path& path);

// `path` clean, "/"-separated and relative ("" for the root itself); none when
// it is absolute or leads above the root.
std::optional<std::string> CleanRelative(std::string_view path);

// `root`/`sub` when it is a folder whose real path lies inside the real root,
// so that no link on the way leads out; fails with `escape` when it does not,
// and as CheckFolder when it is no folder.
Result<std::filesystem::path> FolderInside(const std::filesystem::path& root,
                                           const std::string& sub, const std::string& escape);

}  // namespace hivekit::source::internal
