#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <memory>
#include <vector>

#include "base/strings.hpp"
#include "platform/syserror.hpp"
#include "tarx/internal.hpp"
#include "tarx/libarchive.hpp"
#include "tarx/tarx.hpp"

namespace hivekit::tarx {

namespace {

using internal::ArchiveApi;

namespace fs = std::filesystem;

// Names that never belong in a published package, at any depth.
constexpr std::array<std::string_view, 3> kSkippedNames = {".git", "node_modules", ".DS_Store"};
// The only folders a package publishes at its top level.
constexpr std::array<std::string_view, 6> kKeptTopFolders = {".claude-plugin", "skills", "commands",
                                                             "agents",         "hooks",  "mcp"};

bool AllowedTopFile(std::string_view name) {
  if (name == ".mcp.json") return true;
  std::string upper(name);
  std::transform(upper.begin(), upper.end(), upper.begin(),
                 [](unsigned char c) { return c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c; });
  return StartsWith(upper, "README") || StartsWith(upper, "LICENSE");
}

bool InList(const auto& list, std::string_view name) {
  return std::find(list.begin(), list.end(), name) != list.end();
}

// Whether the walk leaves out the entry `rel` ("/"-separated, below the package
// folder) of the kind `st` (not following links).
bool ShouldSkipForPack(std::string_view rel, std::string_view name, const struct stat& st) {
  if (InList(kSkippedNames, name)) return true;
  const bool top = rel.find('/') == std::string_view::npos;
  const bool dir = S_ISDIR(st.st_mode);
  if (top && dir && !InList(kKeptTopFolders, name)) return true;
  if (top && !dir && !AllowedTopFile(name)) return true;
  return !dir && !S_ISREG(st.st_mode);
}

Result<std::string> ReadWholeFile(const std::string& path, const struct stat& st) {
  internal::UniqueFd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (!fd.Valid()) return Fail(platform::PathError("open", path, errno));
  std::string data;
  data.reserve(static_cast<size_t>(std::max<off_t>(st.st_size, 0)));
  char buf[1 << 16];
  for (;;) {
    ssize_t n = read(fd.Get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Fail(platform::PathError("read", path, errno));
    if (n == 0) break;
    data.append(buf, static_cast<size_t>(n));
  }
  return data;
}

la_ssize_t AppendOutput(struct archive*, void* client, const void* buf, size_t len) {
  static_cast<std::string*>(client)->append(static_cast<const char*>(buf), len);
  return static_cast<la_ssize_t>(len);
}

// Writes the kept entries of one package folder into a zip, depth first, each
// folder's entries in ascending byte order of their names.
class Packer {
 public:
  Packer(const ArchiveApi& api, struct archive* a, std::string root)
      : api_(api), a_(a), root_(std::move(root)) {}

  Status Walk(const std::string& dir, const std::string& rel_dir) {
    std::vector<std::string> names;
    std::error_code ec;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
      names.push_back(it->path().filename().string());
    if (ec) return Fail(platform::PathError("open", dir, ec));
    std::sort(names.begin(), names.end());

    for (const auto& name : names) {
      std::string path = dir + "/" + name;
      std::string rel = rel_dir.empty() ? name : rel_dir + "/" + name;
      struct stat st;
      if (lstat(path.c_str(), &st) != 0) return Fail(platform::PathError("lstat", path, errno));
      if (ShouldSkipForPack(rel, name, st)) continue;
      if (S_ISDIR(st.st_mode)) {
        if (auto ok = AddFolder(rel); !ok) return ok;
        if (auto ok = Walk(path, rel); !ok) return ok;
      } else if (auto ok = AddFile(path, rel, st); !ok) {
        return ok;
      }
    }
    return {};
  }

 private:
  Status AddFolder(const std::string& rel) {
    Entry entry(api_);
    api_.archive_entry_copy_pathname(entry.get(), (rel + "/").c_str());
    api_.archive_entry_set_filetype(entry.get(), AE_IFDIR);
    api_.archive_entry_set_perm(entry.get(), 0755);
    // No time: a folder's time changes whenever its contents do, and the
    // archive of an unchanged package must not.
    return WriteHeader(entry.get());
  }

  Status AddFile(const std::string& path, const std::string& rel, const struct stat& st) {
    auto data = ReadWholeFile(path, st);
    if (!data) return std::unexpected(data.error());
    Entry entry(api_);
    api_.archive_entry_copy_pathname(entry.get(), rel.c_str());
    api_.archive_entry_set_filetype(entry.get(), AE_IFREG);
    api_.archive_entry_set_perm(entry.get(), st.st_mode & 07777);
    api_.archive_entry_set_mtime(entry.get(), st.st_mtim.tv_sec, 0);
    // The size of what was read, should the file have changed since lstat.
    api_.archive_entry_set_size(entry.get(), static_cast<la_int64_t>(data->size()));
    if (auto ok = WriteHeader(entry.get()); !ok) return ok;
    if (!data->empty() && api_.archive_write_data(a_, data->data(), data->size()) !=
                              static_cast<la_ssize_t>(data->size()))
      return Fail(Sprintf("write %s: %s", rel.c_str(), LibError().c_str()));
    return {};
  }

  Status WriteHeader(struct archive_entry* entry) {
    if (api_.archive_write_header(a_, entry) < ARCHIVE_WARN) return Fail(LibError());
    return {};
  }

  std::string LibError() const { return internal::ArchiveError(api_, a_, "zip write error"); }

  // An archive entry record, freed when done.
  class Entry {
   public:
    explicit Entry(const ArchiveApi& api) : api_(api), e_(api.archive_entry_new()) {}
    ~Entry() { api_.archive_entry_free(e_); }
    Entry(const Entry&) = delete;
    Entry& operator=(const Entry&) = delete;
    struct archive_entry* get() const {
      return e_;
    }

   private:
    const ArchiveApi& api_;
    struct archive_entry* e_;
  };

  const ArchiveApi& api_;
  struct archive* a_;
  std::string root_;
};

Result<PackedZip> Pack(const std::string& root) {
  auto api = internal::LoadArchiveApi();
  if (!api) return std::unexpected(api.error());
  const ArchiveApi& la = **api;
  internal::ScopedUtf8Names utf8;

  PackedZip out;
  struct archive* a = la.archive_write_new();
  if (!a) return Fail("out of memory");
  std::unique_ptr<struct archive, int (*)(struct archive*)> owner(a, la.archive_write_free);
  if (la.archive_write_set_format_zip(a) != ARCHIVE_OK ||
      la.archive_write_zip_set_compression_deflate(a) != ARCHIVE_OK ||
      // Unblocked: the archive ends where its last record ends, with no padding.
      la.archive_write_set_bytes_per_block(a, 0) != ARCHIVE_OK ||
      la.archive_write_open(a, &out.Bytes, nullptr, AppendOutput, nullptr) != ARCHIVE_OK)
    return Fail(internal::ArchiveError(la, a, "cannot start zip"));

  // The package folder itself may be reached through a link; nothing below it is.
  struct stat st;
  if (stat(root.c_str(), &st) != 0) return Fail(platform::PathError("stat", root, errno));
  if (!S_ISDIR(st.st_mode)) return Fail(platform::PathError("open", root, ENOTDIR));
  if (auto ok = Packer(la, a, root).Walk(root, ""); !ok) return std::unexpected(ok.error());

  if (la.archive_write_close(a) != ARCHIVE_OK)
    return Fail("close zip: " + internal::ArchiveError(la, a, "close failed"));
  out.Integrity = Integrity(out.Bytes);
  return out;
}

}  // namespace

Result<PackedZip> PackZip(const fs::path& folder) {
  std::string root = internal::CleanPath(folder.string());
  auto packed = Pack(root);
  if (!packed) return Wrap(Sprintf("pack zip %s", root.c_str()), packed.error());
  return packed;
}

}  // namespace hivekit::tarx
