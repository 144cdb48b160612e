// A file's bytes, all at once: seen in place through the page cache for large
// files that a command only scans, or read into one buffer sized up front.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "platform/fd.hpp"
#include "platform/file.hpp"

namespace hivekit::platform {

// The whole file, opened with OpenFileToRead (platform/file.hpp). Error: the bare reason, as there.
Result<std::string> ReadWholeFile(const std::filesystem::path& path, unsigned flags = kOpenRead);

// The contents of one file as a read-only view. Large regular files are
// mapped (pages arrive already populated, nothing is zeroed or copied); small
// ones and anything that cannot be mapped are read into a buffer. Move-only.
//
// A mapping sees the file as it is while the view is alive: whoever holds one
// must not keep it across work that may rewrite the file in place. Files this
// program writes are always replaced whole by a rename, which leaves a mapped
// copy intact.
class MappedFile {
 public:
  MappedFile() = default;
  MappedFile(MappedFile&& o) noexcept;
  MappedFile& operator=(MappedFile&& o) noexcept;
  MappedFile(const MappedFile&) = delete;
  MappedFile& operator=(const MappedFile&) = delete;
  ~MappedFile();

  // Opened with OpenFileToRead. Error: SysErrno with the bare reason ("no such
  // file or directory", "not a regular file"); callers name the file.
  [[nodiscard]] static Result<MappedFile> Open(const std::filesystem::path& path);
  // The same for a file already open for reading, from its current position
  // when it is read rather than mapped.
  [[nodiscard]] static Result<MappedFile> Of(const Fd& fd);

  std::string_view View() const { return view_; }

 private:
  void Release();

  void* map_ = nullptr;
  std::size_t map_size_ = 0;
  std::string buffer_;  // the contents when not mapped
  std::string_view view_;
};

// Everything left to read from the open file `fd`, in one buffer sized from
// the file when it is a regular one (so a large file is touched once, not
// copied through every doubling). Error: SysErrno with the bare reason.
Result<std::string> ReadToEnd(const Fd& fd);

}  // namespace hivekit::platform
