// System call failures as error values whose text reads the way the program's
// messages expect ("open /x: permission denied"), with the error number kept as
// a payload so callers can tell kinds apart without parsing text.
#pragma once

#include <filesystem>
#include <string_view>
#include <system_error>

#include "base/error.hpp"

namespace hivekit::platform {

// Payload of every error made here.
struct SysErrno {
  int code = 0;
};

// The reason alone: "permission denied" (lower-case, as Go writes errno texts).
Error SysError(int err);
// "<op> <path>: <reason>", e.g. "open /x/y: no such file or directory".
Error PathError(std::string_view op, const std::filesystem::path& path, int err);
// The same for a std::error_code from <filesystem> (system category assumed).
Error SysError(const std::error_code& ec);
Error PathError(std::string_view op, const std::filesystem::path& path, const std::error_code& ec);

// The error number carried by `err` (through any wrapping), or 0.
int ErrnoOf(const Error& err);

}  // namespace hivekit::platform
