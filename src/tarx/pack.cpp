#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <memory>
#include <vector>

#include "base/cleanpath.hpp"
#include "base/strings.hpp"
#include "fsx/fsx.hpp"
#include "platform/file.hpp"
#include "platform/syserror.hpp"
#include "tarx/internal.hpp"
#include "tarx/libarchive.hpp"
#include "tarx/tarx.hpp"

namespace hivekit::tarx {

namespace {

using internal::ArchiveApi;

namespace fs = std::filesystem;

// Names that never belong in a published package, at any depth: the same a
// copy into the plugin store leaves out.
constexpr auto& kSkippedNames = fsx::kUnpackagedNames;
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

// Hidden top-level entries a whole-folder package still publishes.
constexpr std::array<std::string_view, 2> kKeptHidden = {".claude-plugin", ".mcp.json"};
constexpr char kManifestFolder[] = ".claude-plugin";
constexpr char kManifestPath[] = ".claude-plugin/plugin.json";

bool KeptAtTop(PackRules rules, std::string_view name, bool dir) {
  if (rules == PackRules::kWhole) return !name.starts_with('.') || InList(kKeptHidden, name);
  return dir ? InList(kKeptTopFolders, name) : AllowedTopFile(name);
}

// Whether the walk leaves out the entry `rel` ("/"-separated, below the package
// folder) of the kind `st` (not following links).
bool ShouldSkipForPack(PackRules rules, std::string_view rel, std::string_view name,
                       const platform::FileInfo& st) {
  if (InList(kSkippedNames, name)) return true;
  const bool top = rel.find('/') == std::string_view::npos;
  const bool dir = st.IsDirectory();
  if (top && !KeptAtTop(rules, name, dir)) return true;
  return !dir && !st.IsRegular();
}

la_ssize_t AppendOutput(struct archive*, void* client, const void* buf, size_t len) {
  static_cast<std::string*>(client)->append(static_cast<const char*>(buf), len);
  return static_cast<la_ssize_t>(len);
}

// One kept entry of a package folder, in the order it goes into the zip.
struct Item {
  std::string path;  // on disk
  std::string rel;   // "/"-separated, below the package folder
  bool folder = false;
  std::int64_t size = 0;  // as lstat saw it; the file's own size is taken when it is read
  const std::string* text = nullptr;  // the content, when it is not read from `path`
};

// The kept entries below `dir`, depth first, each folder's entries in
// ascending byte order of their names, a folder before what it holds.
Status Collect(PackRules rules, const std::string& dir, const std::string& rel_dir,
               std::vector<Item>& out) {
  std::vector<std::string> names;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
    names.push_back(it->path().filename().string());
  if (ec) return Fail(platform::PathError("open", dir, ec));
  std::sort(names.begin(), names.end());

  for (const auto& name : names) {
    std::string path = std::string(dir).append("/").append(name);
    std::string rel = rel_dir.empty() ? name : std::string(rel_dir).append("/").append(name);
    auto st = platform::LstatPath(path);
    if (!st) return Fail(platform::PathError("lstat", path, platform::ErrnoOf(st.error())));
    if (ShouldSkipForPack(rules, rel, name, *st)) continue;
    bool folder = st->IsDirectory();
    out.push_back(Item{path, rel, folder, folder ? 0 : static_cast<std::int64_t>(st->Size)});
    if (folder) HK_TRY(Collect(rules, path, rel, out));
  }
  return {};
}

// The entries of the package at `root` that `options` keeps, the manifest
// given in `options` in place of the folder's own (or put first, with its
// folder, when the folder has none).
Result<std::vector<Item>> PackItems(const std::string& root, const PackOptions& options) {
  // The package folder itself may be reached through a link; nothing below it is.
  auto st = platform::StatPath(root);
  if (!st) return Fail(platform::PathError("stat", root, platform::ErrnoOf(st.error())));
  if (!st->IsDirectory()) return Fail(platform::PathError("open", root, ENOTDIR));
  std::vector<Item> items;
  HK_TRY(Collect(options.Rules, root, "", items));
  if (!options.Manifest) return items;

  const std::string* text = &*options.Manifest;
  auto at = [&](std::string_view rel) {
    return std::find_if(items.begin(), items.end(), [&](const Item& i) { return i.rel == rel; });
  };
  Item manifest{root + "/" + kManifestPath, kManifestPath, false,
                static_cast<std::int64_t>(text->size()), text};
  if (auto own = at(kManifestPath); own != items.end()) {
    *own = std::move(manifest);
    return items;
  }
  auto folder = at(kManifestFolder);
  if (folder == items.end())
    folder = items.insert(items.begin(), Item{root + "/" + kManifestFolder, kManifestFolder, true});
  items.insert(folder + 1, std::move(manifest));
  return items;
}

// Room for the whole archive at once: the zip of a large package would
// otherwise be copied through every doubling of its buffer. Stored data can
// grow a little under Deflate; names appear twice (entry and directory).
// Capped, so that a large package that compresses well does not hold memory
// it never uses.
std::size_t ArchiveSizeBound(const std::vector<Item>& items) {
  constexpr std::size_t kMaxReserve = 256u << 20;
  std::size_t bound = 1024;
  for (const Item& item : items) {
    auto size = static_cast<std::size_t>(std::max<std::int64_t>(item.size, 0));
    bound += size + size / 1024 + 2 * item.rel.size() + 192;
    if (bound >= kMaxReserve) return kMaxReserve;
  }
  return bound;
}

// Writes collected entries into a zip, streaming each file through one
// reusable buffer.
class Packer {
 public:
  Packer(const ArchiveApi& api, struct archive* a) : api_(api), a_(a), buf_(256 * 1024) {}

  Status Add(const Item& item) {
    if (item.folder) return AddFolder(item.rel);
    return item.text ? AddText(item.rel, *item.text) : AddFile(item);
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

  // A file made by the publisher rather than read from the package; no time,
  // as for a folder, so that the archive depends on its content alone.
  Status AddText(const std::string& rel, const std::string& text) {
    Entry entry(api_);
    api_.archive_entry_copy_pathname(entry.get(), rel.c_str());
    api_.archive_entry_set_filetype(entry.get(), AE_IFREG);
    api_.archive_entry_set_perm(entry.get(), 0644);
    api_.archive_entry_set_size(entry.get(), static_cast<la_int64_t>(text.size()));
    HK_TRY(WriteHeader(entry.get()));
    if (!text.empty() && api_.archive_write_data(a_, text.data(), text.size()) !=
                             static_cast<la_ssize_t>(text.size()))
      return Fail(Sprintf("write %s: %s", rel.c_str(), LibError().c_str()));
    return {};
  }

  Status AddFile(const Item& item) {
    // Non-blocking: should the path have become a pipe since the walk, the
    // open must not wait for a writer.
    auto fd = platform::OpenFile(
        item.path, platform::kOpenRead | platform::kOpenNoFollow | platform::kOpenNonBlock);
    if (!fd) return Fail(platform::PathError("open", item.path, platform::ErrnoOf(fd.error())));
    // The size and time of the file as opened, should it have changed since
    // the walk saw it.
    auto st = platform::StatFile(*fd);
    if (!st) return Fail(platform::PathError("stat", item.path, platform::ErrnoOf(st.error())));
    if (!st->IsRegular())
      return Fail(Sprintf("open %s: no longer a regular file", item.path.c_str()));
    Entry entry(api_);
    api_.archive_entry_copy_pathname(entry.get(), item.rel.c_str());
    api_.archive_entry_set_filetype(entry.get(), AE_IFREG);
    api_.archive_entry_set_perm(entry.get(), st->Mode);
    api_.archive_entry_set_mtime(entry.get(), st->ModifiedSeconds, 0);
    api_.archive_entry_set_size(entry.get(), static_cast<la_int64_t>(st->Size));
    HK_TRY(WriteHeader(entry.get()));

    // Exactly the declared size goes in: what the file gains meanwhile is left
    // out, and a file that shrinks fails the packing rather than leave a short
    // entry behind.
    auto left = static_cast<std::size_t>(st->Size);
    while (left > 0) {
      auto got = platform::ReadSome(*fd, buf_.data(), std::min(left, buf_.size()));
      if (!got) return Fail(platform::PathError("read", item.path, platform::ErrnoOf(got.error())));
      const auto n = static_cast<la_ssize_t>(*got);
      if (n == 0)
        return Fail(
            Sprintf("read %s: the file changed while it was being packed", item.path.c_str()));
      if (api_.archive_write_data(a_, buf_.data(), static_cast<size_t>(n)) != n)
        return Fail(Sprintf("write %s: %s", item.rel.c_str(), LibError().c_str()));
      left -= static_cast<std::size_t>(n);
    }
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
    struct archive_entry* get() const { return e_; }

   private:
    const ArchiveApi& api_;
    struct archive_entry* e_;
  };

  const ArchiveApi& api_;
  struct archive* a_;
  std::vector<char> buf_;
};

Result<PackedZip> Pack(const std::string& root, const PackOptions& options) {
  HK_TRY_ASSIGN(auto api, internal::LoadArchiveApi());
  const ArchiveApi& la = *api;
  internal::ScopedUtf8Names utf8;
  HK_TRY_ASSIGN(auto items, PackItems(root, options));

  PackedZip out;
  out.Bytes.reserve(ArchiveSizeBound(items));
  struct archive* a = la.archive_write_new();
  if (!a) return Fail("out of memory");
  std::unique_ptr<struct archive, int (*)(struct archive*)> owner(a, la.archive_write_free);
  if (la.archive_write_set_format_zip(a) != ARCHIVE_OK ||
      la.archive_write_zip_set_compression_deflate(a) != ARCHIVE_OK ||
      // Unblocked: the archive ends where its last record ends, with no padding.
      la.archive_write_set_bytes_per_block(a, 0) != ARCHIVE_OK ||
      la.archive_write_open(a, &out.Bytes, nullptr, AppendOutput, nullptr) != ARCHIVE_OK)
    return Fail(internal::ArchiveError(la, a, "cannot start zip"));

  Packer packer(la, a);
  for (const Item& item : items) HK_TRY(packer.Add(item));

  if (la.archive_write_close(a) != ARCHIVE_OK)
    return Fail("close zip: " + internal::ArchiveError(la, a, "close failed"));
  out.Integrity = Integrity(out.Bytes);
  return out;
}

}  // namespace

Result<PackedZip> PackZip(const fs::path& folder, const PackOptions& options) {
  std::string root = CleanSlashPath(folder.string());
  auto packed = Pack(root, options);
  if (!packed) return Wrap(Sprintf("pack zip %s", root.c_str()), packed.error());
  return packed;
}

bool RulesKeep(PackRules rules, std::string_view rel) {
  std::vector<std::string_view> names;
  for (size_t at = 0; at <= rel.size();) {
    size_t slash = rel.find('/', at);
    if (slash == std::string_view::npos) slash = rel.size();
    if (slash > at) names.push_back(rel.substr(at, slash - at));
    at = slash + 1;
  }
  if (names.empty()) return false;
  for (std::string_view name : names)
    if (InList(kSkippedNames, name)) return false;
  // A name alone at the top may be a file or a folder.
  if (names.size() > 1) return KeptAtTop(rules, names.front(), true);
  return KeptAtTop(rules, names.front(), true) || KeptAtTop(rules, names.front(), false);
}

Result<std::vector<std::string>> PackedPaths(const fs::path& folder, const PackOptions& options) {
  std::string root = CleanSlashPath(folder.string());
  auto items = PackItems(root, options);
  if (!items) return Wrap(Sprintf("pack zip %s", root.c_str()), items.error());
  std::vector<std::string> paths;
  paths.reserve(items->size());
  for (const Item& item : *items) paths.push_back(item.folder ? item.rel + "/" : item.rel);
  return paths;
}

}  // namespace hivekit::tarx
