// tarx: resource archives. Packs a package folder into the zip that is
// published, computes the integrity string the server and lock files use, and
// unpacks downloaded archives (zip or gzip-compressed tar) into a folder. Every
// archive being unpacked is untrusted: links, absolute names and names that
// leave the target are refused, and entry count and sizes are bounded.
#pragma once

#include <cstdint>
#include <filesystem>
#include <istream>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace hivekit::tarx {

// Entries per archive; the next one fails.
inline constexpr std::int64_t kMaxEntries = 20000;
// Declared size of one file.
inline constexpr std::int64_t kMaxFileSize = 209715200;  // 200 MiB
// Sum of the declared sizes of all files.
inline constexpr std::int64_t kMaxTotalSize = 524288000;  // 500 MiB
// A downloaded archive: the largest content allowed plus room for the headers
// of the most entries allowed. Anything longer cannot unpack, so the download
// stops there instead of filling the disk.
inline constexpr std::int64_t kMaxArchiveSize = kMaxTotalSize + kMaxEntries * 1024;

struct PackedZip {
  std::string Bytes;      // the zip archive
  std::string Integrity;  // Integrity(Bytes)
};

// Which entries of a package folder its archive keeps. Under either rule no
// link or special file is packed, and no .git, node_modules or .DS_Store at
// any depth.
enum class PackRules {
  // Skill and MCP resources: of the top level only the folders .claude-plugin,
  // skills, commands, agents, hooks and mcp, and the files .mcp.json, README*
  // and LICENSE*.
  kConventional,
  // Plugins and skills whose folder is the skill itself: the whole folder,
  // whatever their code is called, but for hidden top-level entries other than
  // .claude-plugin and .mcp.json (a .env or a .venv stays home).
  kWhole,
};

struct PackOptions {
  PackRules Rules = PackRules::kConventional;
  // When set, the archive's .claude-plugin/plugin.json holds this text, whether
  // or not the folder has one of its own.
  std::optional<std::string> Manifest;
};

// Zips what `options` keeps of `folder`, in memory. The same unchanged folder
// gives the same bytes.
Result<PackedZip> PackZip(const std::filesystem::path& folder, const PackOptions& options = {});

// Whether `rules` would pack an entry at `rel` ("/"-separated, below the
// package folder) by its names alone, were it a regular file or folder there:
// what decides for a path that does not exist yet.
bool RulesKeep(PackRules rules, std::string_view rel);

// The paths PackZip puts into the archive, in its order, "/"-separated; a
// folder's ends with "/". Reads only the folder: no archive library is loaded.
Result<std::vector<std::string>> PackedPaths(const std::filesystem::path& folder,
                                             const PackOptions& options = {});

// "sha256-" followed by the SHA-256 of `bytes` in 64 lowercase hex digits.
std::string Integrity(std::string_view bytes);

// Integrity of a file's contents, read in large blocks.
Result<std::string> IntegrityOfFile(const std::filesystem::path& file);

// Integrity of data that arrives in pieces (a download being streamed).
class IntegrityHasher {
 public:
  IntegrityHasher();
  ~IntegrityHasher();
  IntegrityHasher(IntegrityHasher&&) noexcept;
  IntegrityHasher& operator=(IntegrityHasher&&) noexcept;

  void Update(std::string_view bytes);
  // The integrity string of everything passed to Update; the hasher then starts over.
  std::string Finish();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// Reads all of `in` and extracts the archive (zip or tar.gz, told apart by its
// first bytes) into `dest`, created with its parents when missing. Refuses the
// whole archive at its first unsafe or oversized entry; entries extracted before
// it stay. Files are written 0644, plus the execute bits the archive gives them
// (never set-user-id, set-group-id or sticky); folders 0755.
Status Unpack(std::istream& in, const std::filesystem::path& dest);

// Unpack of an archive already in memory.
Status UnpackBytes(std::string_view archive, const std::filesystem::path& dest);

// Unpack of an archive file, read a block at a time: the memory it takes does
// not grow with the archive.
Status UnpackFile(const std::filesystem::path& archive, const std::filesystem::path& dest);

}  // namespace hivekit::tarx
