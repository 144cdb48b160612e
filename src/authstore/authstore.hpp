// authstore: the stored login, an encrypted credential file shared with the
// organisation's other tools. Only removal is declared so far; saving and
// loading arrive with the login command.
#pragma once

#include <filesystem>

#include "base/error.hpp"

namespace hivekit::authstore {

// Removes the credential file at `path` (empty: the active file); true when a
// file was removed. A missing file is not an error.
Result<bool> Clear(const std::filesystem::path& path = {});

}  // namespace hivekit::authstore
