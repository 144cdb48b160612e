// A file that several processes add lines to (a log): every write lands at the
// file's end, whoever else wrote meanwhile.
#pragma once

#include <filesystem>

#include "base/error.hpp"
#include "platform/fd.hpp"

namespace hivekit::platform {

// Opens `path` write-only for appending, creating it with `mode` when missing;
// `truncate` empties an existing file first. A symbolic link at `path` is not
// followed. Error: the bare system reason, errno as payload.
[[nodiscard]] Result<Fd> OpenAppend(const std::filesystem::path& path, bool truncate,
                                    unsigned mode);

}  // namespace hivekit::platform
