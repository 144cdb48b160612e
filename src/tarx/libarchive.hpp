// The libarchive functions tarx calls, resolved from the shared library the
// first time an archive is packed or unpacked.
#pragma once

#include <archive.h>
#include <archive_entry.h>

#include "base/error.hpp"
#include "platform/locale.hpp"

namespace hivekit::tarx::internal {

#define HIVEKIT_ARCHIVE_FUNCTIONS(X)           \
  X(archive_error_string)                      \
  X(archive_filter_code)                       \
  X(archive_read_new)                          \
  X(archive_read_free)                         \
  X(archive_read_support_filter_gzip)          \
  X(archive_read_support_format_tar)           \
  X(archive_read_support_format_empty)         \
  X(archive_read_support_format_zip_seekable)  \
  X(archive_read_set_callback_data)            \
  X(archive_read_set_read_callback)            \
  X(archive_read_set_seek_callback)            \
  X(archive_read_set_skip_callback)            \
  X(archive_read_open1)                        \
  X(archive_read_next_header)                  \
  X(archive_read_data_block)                   \
  X(archive_write_new)                         \
  X(archive_write_free)                        \
  X(archive_write_set_format_zip)              \
  X(archive_write_zip_set_compression_deflate) \
  X(archive_write_set_bytes_per_block)         \
  X(archive_write_open)                        \
  X(archive_write_header)                      \
  X(archive_write_data)                        \
  X(archive_write_close)                       \
  X(archive_entry_new)                         \
  X(archive_entry_free)                        \
  X(archive_entry_clear)                       \
  X(archive_entry_pathname)                    \
  X(archive_entry_perm)                        \
  X(archive_entry_size)                        \
  X(archive_entry_size_is_set)                 \
  X(archive_entry_filetype)                    \
  X(archive_entry_hardlink)                    \
  X(archive_entry_symlink)                     \
  X(archive_entry_copy_pathname)               \
  X(archive_entry_set_filetype)                \
  X(archive_entry_set_perm)                    \
  X(archive_entry_set_size)                    \
  X(archive_entry_set_mtime)

struct ArchiveApi {
#define HIVEKIT_ARCHIVE_MEMBER(name) decltype(&::name) name = nullptr;
  HIVEKIT_ARCHIVE_FUNCTIONS(HIVEKIT_ARCHIVE_MEMBER)
#undef HIVEKIT_ARCHIVE_MEMBER
};

// The resolved functions (loading the library on the first call), or why not.
Result<const ArchiveApi*> LoadArchiveApi();

// While alive, the calling thread's character type is UTF-8, so libarchive
// passes UTF-8 entry names through unchanged (and marks them UTF-8 in zips it
// writes) instead of mangling them into the "C" locale's ASCII.
using ScopedUtf8Names = platform::ScopedUtf8Ctype;

// The archive's last error text, or `fallback` when it has none.
std::string ArchiveError(const ArchiveApi& api, struct archive* a, const char* fallback);

}  // namespace hivekit::tarx::internal
