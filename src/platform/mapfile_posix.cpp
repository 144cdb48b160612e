/*
 * Gives a file's bytes through a memory mapping or a heap buffer. MappedFile::Of maps regular
 * files of at least 64 KiB and otherwise, or when mapping fails, fills the buffer with ReadToEnd,
 * which ReadWholeFile uses too. A non-null map_ means the view points into the mapping, else into
 * buffer_, and moves must keep this so.
 */
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <utility>

#include "platform/file.hpp"
#include "platform/mapfile.hpp"
#include "platform/syserror.hpp"

namespace hivekit::platform {

namespace {

// Below this a read into the heap costs no more than setting up a mapping.
constexpr std::size_t kMapFrom = 64 * 1024;

}  // namespace

// A short string may keep its characters inside the object, so a buffered view must be pointed at
// the new buffer_; this relies on view_ being declared last.
MappedFile::MappedFile(MappedFile&& o) noexcept
    : map_(std::exchange(o.map_, nullptr)),
      map_size_(std::exchange(o.map_size_, 0)),
      buffer_(std::move(o.buffer_)),
      view_(map_ != nullptr ? std::exchange(o.view_, {}) : std::string_view(buffer_)) {
  o.view_ = {};
}

MappedFile& MappedFile::operator=(MappedFile&& o) noexcept {
  if (this != &o) {
    Release();
    map_ = std::exchange(o.map_, nullptr);
    map_size_ = std::exchange(o.map_size_, 0);
    buffer_ = std::move(o.buffer_);
    view_ = map_ != nullptr ? o.view_ : std::string_view(buffer_);
    o.view_ = {};
  }
  return *this;
}

MappedFile::~MappedFile() { Release(); }

void MappedFile::Release() {
  if (map_ != nullptr) ::munmap(map_, map_size_);
  map_ = nullptr;
  map_size_ = 0;
  view_ = {};
}

Result<std::string> ReadWholeFile(const std::filesystem::path& path, unsigned flags) {
  HK_TRY_ASSIGN(auto fd, OpenFileToRead(path, flags));
  return ReadToEnd(fd);
}

Result<MappedFile> MappedFile::Open(const std::filesystem::path& path) {
  HK_TRY_ASSIGN(auto in, OpenFileToRead(path));
  // A mapping outlives the descriptor it came from, so `in` may be closed on return.
  return Of(in);
}

Result<MappedFile> MappedFile::Of(const Fd& in) {
  MappedFile file;
  struct stat st {};
  // A file of 65535 bytes is read, one of 65536 mapped; an empty file never reaches mmap, which
  // rejects length 0.
  if (::fstat(in.get(), &st) == 0 && S_ISREG(st.st_mode) &&
      static_cast<std::size_t>(st.st_size) >= kMapFrom) {
    auto size = static_cast<std::size_t>(st.st_size);
    void* p = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE | MAP_POPULATE, in.get(), 0);
    if (p != MAP_FAILED) {
      file.map_ = p;
      file.map_size_ = size;
      file.view_ = std::string_view(static_cast<const char*>(p), size);
      return file;
    }
  }

  // Small, special or unmappable: read it.
  HK_TRY_ASSIGN(file.buffer_, ReadToEnd(in));
  file.view_ = file.buffer_;
  return file;
}

Result<std::string> ReadToEnd(const Fd& fd) {
  std::string text;
  struct stat st;
  if (::fstat(fd.get(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0)
    text.resize(static_cast<std::size_t>(st.st_size) + 1);  // the end is seen without growing
  std::size_t have = 0;
  for (;;) {
    // Growth from empty runs 0, 65536, 131072. There must be room before each read, since a read
    // of 0 bytes would look like the end of the file.
    if (have == text.size()) text.resize(std::max<std::size_t>(text.size() * 2, 64 * 1024));
    ssize_t n = ::read(fd.get(), text.data() + have, text.size() - have);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(SysError(errno));
    }
    if (n == 0) {
      text.resize(have);
      return text;
    }
    have += static_cast<std::size_t>(n);
  }
}

}  // namespace hivekit::platform
