#include <algorithm>
#include <cerrno>
#include <optional>
#include <unordered_set>

#include "base/cleanpath.hpp"
#include "base/strings.hpp"
#include "platform/file.hpp"
#include "platform/syserror.hpp"
#include "progress/progress.hpp"
#include "tarx/internal.hpp"
#include "tarx/libarchive.hpp"
#include "tarx/tarx.hpp"

namespace hivekit::tarx {

namespace {

using internal::ArchiveApi;
using internal::Limits;

constexpr size_t kStreamChunk = 1 << 20;

enum class Format { kZip, kTarGz };

// The archive as libarchive's input: bytes already in memory, or a file read
// one block at a time, so that unpacking a file takes the same small memory
// whatever its size. `exhausted` records that the reader asked for more after
// the last byte: a body cut short by the end of the data.
struct Source {
  std::string_view data;               // the archive in memory, or
  const platform::Fd* file = nullptr;  // the archive file, `size` bytes long
  std::int64_t size = 0;
  std::int64_t pos = 0;
  std::string block;  // the last block read from `file`
  bool exhausted = false;
  std::optional<Error> failure;  // why reading `file` failed

  static Source Of(std::string_view bytes) {
    Source src;
    src.data = bytes;
    src.size = static_cast<std::int64_t>(bytes.size());
    return src;
  }
  static Source Of(const platform::Fd& fd, std::int64_t size) {
    Source src;
    src.file = &fd;
    src.size = size;
    return src;
  }

  // Up to `n` bytes from the start, for telling the format apart.
  std::string Head(std::size_t n) const {
    if (!file) return std::string(data.substr(0, n));
    std::string head(n, '\0');
    auto got = platform::ReadSomeAt(*file, head.data(), n, 0);
    head.resize(got ? *got : 0);
    return head;
  }
};

la_ssize_t ReadSource(struct archive*, void* client, const void** buf) {
  auto* src = static_cast<Source*>(client);
  const std::int64_t left = src->size - src->pos;
  *buf = nullptr;
  if (left <= 0) {
    src->exhausted = true;
    return 0;
  }
  if (!src->file) {
    // The whole rest at once: libarchive reads straight from our buffer.
    *buf = src->data.data() + src->pos;
    src->pos = src->size;
    return static_cast<la_ssize_t>(left);
  }
  const auto want = static_cast<size_t>(std::min<std::int64_t>(left, kStreamChunk));
  src->block.resize(want);
  auto got = platform::ReadSomeAt(*src->file, src->block.data(), want, src->pos);
  if (!got) {
    src->failure = got.error();
    return ARCHIVE_FATAL;
  }
  if (*got == 0) {  // the file shrank under us
    src->exhausted = true;
    return 0;
  }
  src->pos += static_cast<std::int64_t>(*got);
  *buf = src->block.data();
  return static_cast<la_ssize_t>(*got);
}

la_int64_t SkipSource(struct archive*, void* client, la_int64_t request) {
  auto* src = static_cast<Source*>(client);
  auto n = std::min<la_int64_t>(std::max<la_int64_t>(request, 0), src->size - src->pos);
  src->pos += n;
  return n;
}

la_int64_t SeekSource(struct archive*, void* client, la_int64_t offset, int whence) {
  auto* src = static_cast<Source*>(client);
  la_int64_t base = whence == SEEK_SET ? 0 : whence == SEEK_CUR ? src->pos : src->size;
  la_int64_t target = base + offset;
  if (target < 0) return ARCHIVE_FATAL;
  src->pos = std::min<la_int64_t>(target, src->size);
  return src->pos;
}

std::string Reason(int err) { return platform::SysError(err).message(); }

std::string ParentOf(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

// Creates `path` and its missing parents, 0755; existing folders are fine.
// `made` remembers folders already known to exist, sparing a system call per entry.
Status MkdirAll(const std::string& path, std::unordered_set<std::string>& made) {
  if (made.contains(path)) return {};
  auto errno_of = [](const Status& s) { return s ? 0 : platform::ErrnoOf(s.error()); };
  if (int err = errno_of(platform::MakeDir(path, 0755)); err != 0) {
    if (err == ENOENT && path != "/") {
      HK_TRY(MkdirAll(ParentOf(path), made));
      err = errno_of(platform::MakeDir(path, 0755));
    }
    if (err == EEXIST) {
      auto st = platform::StatPath(path);
      err = !st ? platform::ErrnoOf(st.error()) : st->IsDirectory() ? 0 : ENOTDIR;
    }
    if (err != 0) return Fail(Sprintf("mkdir %s: %s", path.c_str(), Reason(err).c_str()));
  }
  made.insert(path);
  return {};
}

// One archive being extracted: walks the entries, refusing the first unsafe one.
class Extractor {
 public:
  Extractor(const ArchiveApi& api, Format format, std::string dest, const Limits& limits)
      : api_(api), format_(format), dest_(std::move(dest)), limits_(limits) {
    made_.insert(dest_);  // created by the caller
  }

  Status Run(Source& src) {
    internal::ScopedUtf8Names utf8;
    struct archive* a = api_.archive_read_new();
    if (!a) return Fail(ReadContext() + ": out of memory");
    // Freed on every way out, also after a refusal half-way through.
    std::unique_ptr<struct archive, int (*)(struct archive*)> owner(a, api_.archive_read_free);
    a_ = a;
    src_ = &src;
    if (format_ == Format::kZip) {
      // The seekable reader goes by the central directory, as the archive's
      // own index of entries and their declared sizes.
      api_.archive_read_support_format_zip_seekable(a);
      api_.archive_read_set_seek_callback(a, SeekSource);
    } else {
      api_.archive_read_support_filter_gzip(a);
      api_.archive_read_support_format_tar(a);
      api_.archive_read_support_format_empty(a);
    }
    api_.archive_read_set_read_callback(a, ReadSource);
    api_.archive_read_set_skip_callback(a, SkipSource);
    api_.archive_read_set_callback_data(a, &src);
    // Progress goes by the archive bytes read: the unpacked size is not known
    // up front.
    meter_ = progress::Meter::Start("解包", src.size);
    if (api_.archive_read_open1(a) != ARCHIVE_OK)
      return Fail(OpenContext() + ": " + LibError("cannot open archive"));
    // Data that only looks like gzip by its first two bytes must not be taken
    // for a plain tar.
    if (format_ == Format::kTarGz && api_.archive_filter_code(a, 0) != ARCHIVE_FILTER_GZIP)
      return Fail("gzip reader: gzip: invalid header");
    return Entries();
  }

 private:
  std::string Kind() const { return format_ == Format::kZip ? "zip" : "tar"; }
  std::string ReadContext() const { return format_ == Format::kZip ? "zip reader" : "read tar"; }
  std::string OpenContext() const { return format_ == Format::kZip ? "zip reader" : "gzip reader"; }
  std::string LibError(const char* fallback) const {
    if (src_ && src_->failure) return src_->failure->message();
    return internal::ArchiveError(api_, a_, fallback);
  }

  Status Entries() {
    std::int64_t count = 0;
    std::int64_t total = 0;
    for (;;) {
      struct archive_entry* entry = nullptr;
      int r = api_.archive_read_next_header(a_, &entry);
      meter_.Update(src_->pos);
      if (r == ARCHIVE_EOF) return {};
      // A warning still gives a usable entry; a retry means a damaged header,
      // which we refuse rather than let the reader resynchronise past it.
      if (r < ARCHIVE_WARN || r == ARCHIVE_RETRY)
        return Fail(ReadContext() + ": " + LibError("damaged archive"));

      if (++count > limits_.MaxEntries)
        return Fail(Sprintf("%s 条目数超限 (>%lld),疑似压缩炸弹", Kind().c_str(),
                            static_cast<long long>(limits_.MaxEntries)));
      const char* raw = api_.archive_entry_pathname(entry);
      std::string_view name = raw ? raw : "";
      HK_TRY_ASSIGN(auto target, internal::SafeJoin(dest_, name));

      const auto type = api_.archive_entry_filetype(entry);
      if (type == AE_IFLNK || api_.archive_entry_symlink(entry) ||
          api_.archive_entry_hardlink(entry))
        return Fail(
            Sprintf("%s 含链接条目 %s,拒绝解压(安全)", Kind().c_str(), Quote(name).c_str()));
      if (type == AE_IFDIR || (format_ == Format::kZip && EndsWith(name, "/"))) {
        HK_TRY(MkdirAll(target, made_));
        continue;
      }
      // A tar's devices, fifos and other special entries are passed over; a
      // zip entry is a file unless it is a folder or a link.
      if (format_ == Format::kTarGz && type != AE_IFREG) continue;

      const std::int64_t size =
          api_.archive_entry_size_is_set(entry) ? api_.archive_entry_size(entry) : 0;
      if (size > limits_.MaxFileSize)
        return Fail(Sprintf("单文件 %s 超限 (%lld > %lld)", std::string(name).c_str(),
                            static_cast<long long>(size),
                            static_cast<long long>(limits_.MaxFileSize)));
      total += std::max<std::int64_t>(size, 0);
      if (total > limits_.MaxTotalSize)
        return Fail(Sprintf("解压总体积超限 (>%lld),疑似压缩炸弹",
                            static_cast<long long>(limits_.MaxTotalSize)));
      HK_TRY(MkdirAll(ParentOf(target), made_));
      // A zip entry the reader cannot open (an unknown method, encryption)
      // fails before its file is created.
      std::optional<Block> first;
      if (format_ == Format::kZip && size > 0) {
        first = NextBlock();
        if (first->status < ARCHIVE_OK)
          return Fail(Sprintf("open zip entry %s: %s", std::string(name).c_str(),
                              LibError("read error").c_str()));
      }
      HK_TRY(WriteFileLimited(target, size, ExecuteBits(entry), first));
    }
  }

  // One block of the current entry's content, at its offset in the file.
  struct Block {
    int status = ARCHIVE_EOF;
    const void* data = nullptr;
    size_t len = 0;
    la_int64_t offset = 0;
  };

  Block NextBlock() {
    Block b;
    b.status = api_.archive_read_data_block(a_, &b.data, &b.len, &b.offset);
    meter_.Update(src_->pos);
    return b;
  }

  // Of an entry's permissions only the execute bits are taken: a hook or a
  // script must still run once unpacked, but nothing in a downloaded archive
  // decides who may write a file, or that it runs as its owner.
  unsigned ExecuteBits(struct archive_entry* entry) const {
    return static_cast<unsigned>(api_.archive_entry_perm(entry)) & 0111u;
  }

  // Writes the current entry's content to `path` (starting with `first` when
  // already read), never more than `declared` bytes, and fails when the archive
  // holds fewer. The file is 0644 plus `exec`.
  Status WriteFileLimited(const std::string& path, std::int64_t declared, unsigned exec,
                          std::optional<Block> first) {
    const unsigned mode = 0644u | exec;
    // O_NOFOLLOW: a link already present at the name is not a way out of the folder.
    auto fd = platform::OpenFile(path,
                                 platform::kOpenWrite | platform::kOpenCreate |
                                     platform::kOpenTruncate | platform::kOpenNoFollow,
                                 mode);
    if (!fd) return Wrap(Sprintf("create %s", path.c_str()), fd.error());
    // A file already there keeps its own mode through the truncation.
    if (exec != 0)
      if (auto set = platform::SetMode(*fd, mode); !set)
        return Wrap(Sprintf("create %s", path.c_str()), set.error());
    std::int64_t covered = 0;  // bytes of the file accounted for, holes included
    std::int64_t extent = 0;   // end of the bytes actually written
    while (covered < declared) {
      const Block b = first ? *std::exchange(first, std::nullopt) : NextBlock();
      if (b.status == ARCHIVE_EOF) break;
      if (b.status < ARCHIVE_OK) {
        // The stream ran out inside the body: a short body, not a damaged one.
        if (format_ == Format::kTarGz && src_->exhausted) break;
        return Fail(Sprintf("write %s: %s", path.c_str(), LibError("read error").c_str()));
      }
      if (b.offset < 0 || b.offset >= declared) {
        covered = std::max<std::int64_t>(covered, std::min<std::int64_t>(b.offset, declared));
        continue;
      }
      size_t n = static_cast<size_t>(std::min<std::int64_t>(b.len, declared - b.offset));
      if (auto w = platform::WriteAllAt(*fd, {static_cast<const char*>(b.data), n}, b.offset); !w)
        return Wrap(Sprintf("write %s", path.c_str()), w.error());
      extent = std::max<std::int64_t>(extent, b.offset + static_cast<std::int64_t>(n));
      // Sparse entries leave holes between blocks; they read back as zeros.
      covered = std::max(covered, extent);
    }
    if (covered > extent)
      if (auto t = platform::Truncate(*fd, covered); !t)
        return Wrap(Sprintf("write %s", path.c_str()), t.error());
    if (auto c = fd->Close(); !c) return Wrap(Sprintf("write %s", path.c_str()), c.error());
    if (covered < declared)
      return Fail(Sprintf("文件 %s 实际写入 %lld 字节,与头部声明 %lld 不符", path.c_str(),
                          static_cast<long long>(covered), static_cast<long long>(declared)));
    return {};
  }

  const ArchiveApi& api_;
  Format format_;
  std::string dest_;
  Limits limits_;
  struct archive* a_ = nullptr;
  Source* src_ = nullptr;
  progress::Meter meter_;
  std::unordered_set<std::string> made_;
};

// The rest of `in`, read in large blocks straight into the result.
Result<std::string> ReadAll(std::istream& in) {
  std::streambuf* buf = in.rdbuf();
  if (!buf || !in.good()) return Fail("读取包内容: input stream is not readable");
  std::string data;
  // A file says how much is left; reserving it spares the copies of growing.
  const auto here = buf->pubseekoff(0, std::ios::cur, std::ios::in);
  const auto end = buf->pubseekoff(0, std::ios::end, std::ios::in);
  if (here != std::streampos(-1) && end != std::streampos(-1)) {
    buf->pubseekpos(here, std::ios::in);
    if (end > here) data.reserve(static_cast<size_t>(end - here) + 1);
  }
  for (;;) {
    const size_t old = data.size();
    const size_t want = std::max(kStreamChunk, data.capacity() - old);
    std::streamsize got = 0;
    data.resize_and_overwrite(old + want, [&](char* p, size_t) {
      got = std::max<std::streamsize>(buf->sgetn(p + old, static_cast<std::streamsize>(want)), 0);
      return old + static_cast<size_t>(got);
    });
    if (static_cast<size_t>(got) < want) break;  // a short read is the end of the stream
  }
  return data;
}

// The archive file, open, and its size. Only a regular file is read: a pipe
// or a device named as an archive is refused rather than waited on.
struct ArchiveFile {
  platform::Fd fd;
  std::int64_t size = 0;
};

Result<ArchiveFile> OpenArchive(const std::filesystem::path& path) {
  auto fd = platform::OpenFileToRead(path);
  if (!fd) return Wrap("open " + path.string(), fd.error());
  auto st = platform::StatFile(*fd);
  if (!st) return Fail(platform::PathError("stat", path, platform::ErrnoOf(st.error())));
  if (!st->IsRegular()) return Fail(platform::PathError("read", path, EINVAL));
  platform::AdviseSequential(*fd);
  return ArchiveFile{std::move(*fd), static_cast<std::int64_t>(st->Size)};
}

// Step one of every unpack: the absolute, clean target, created with its parents.
Result<std::string> PrepareDest(const std::filesystem::path& dest) {
  std::error_code ec;
  std::filesystem::path abs = std::filesystem::absolute(dest, ec);
  if (ec)
    return Fail(
        Sprintf("resolve dest %s: %s", dest.c_str(), platform::SysError(ec).message().c_str()));
  std::string clean = CleanSlashPath(abs.string());
  std::unordered_set<std::string> made;
  HK_TRY(MkdirAll(clean, made));
  return clean;
}

Status Extract(Source& src, const std::string& dest, const Limits& limits) {
  const std::string head = src.Head(4);
  Format format;
  if (head == std::string_view("PK\x03\x04", 4)) {
    format = Format::kZip;
  } else if (StartsWith(head, "\x1f\x8b")) {
    format = Format::kTarGz;
  } else {
    return Fail("未知包格式(既非 zip 也非 tar.gz)");
  }
  HK_TRY_ASSIGN(auto api, internal::LoadArchiveApi());
  return Extractor(*api, format, dest, limits).Run(src);
}

}  // namespace

namespace internal {

Status UnpackBytes(std::string_view archive, const std::filesystem::path& dest,
                   const Limits& limits) {
  HK_TRY_ASSIGN(auto target, PrepareDest(dest));
  Source src = Source::Of(archive);
  return Extract(src, target, limits);
}

}  // namespace internal

Status UnpackBytes(std::string_view archive, const std::filesystem::path& dest) {
  return internal::UnpackBytes(archive, dest, internal::Limits{});
}

Status Unpack(std::istream& in, const std::filesystem::path& dest) {
  HK_TRY_ASSIGN(auto target, PrepareDest(dest));
  HK_TRY_ASSIGN(auto data, ReadAll(in));
  Source src = Source::Of(data);
  return Extract(src, target, internal::Limits{});
}

Status UnpackFile(const std::filesystem::path& archive, const std::filesystem::path& dest) {
  HK_TRY_ASSIGN(auto target, PrepareDest(dest));
  auto file = OpenArchive(archive);
  if (!file) return Wrap("读取包内容", file.error());
  Source src = Source::Of(file->fd, file->size);
  return Extract(src, target, internal::Limits{});
}

}  // namespace hivekit::tarx
