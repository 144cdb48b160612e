// fsx: how the program changes files. Every file it owns is replaced atomically;
// resource folders are copied or linked into agents' folders.
#pragma once

#include <array>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "platform/symlink.hpp"

namespace hivekit::fsx {

// Replaces the file's whole content through a temporary file in the same folder and
// a rename, creating missing folders (0755). Readers see the old or the new content,
// never a mix. When `path` is a symbolic link, the file it finally points to is
// replaced and the link stays a link. An existing file keeps its permission bits;
// a new one is owner read/write.
Status AtomicWriteText(const std::filesystem::path& path, std::string_view text);

// Every temporary file or folder the program makes is named
// ".hivekit-tmp-<pid>-<n>": after a kill, whose it was can still be told.
inline constexpr char kTempPrefix[] = ".hivekit-tmp-";

// A fresh temporary name in `dir`; nothing is created. The first time this
// process asks for a name in a folder, that folder's stale temporaries are
// removed (RemoveStaleTemps).
std::filesystem::path TempPath(const std::filesystem::path& dir);

// A new, empty temporary folder in `dir` (owner-only). Error:
// "mkdir <path>: <reason>".
Result<std::filesystem::path> MakeTempDir(const std::filesystem::path& dir);

// What RemoveStaleTemps does with a name that has the prefix but no process
// id after it.
enum class Ownerless { kKeep, kRemoveWhenOld };

// Removes the temporaries in `dir` - names of `prefix`, a process id, "-" and
// more - whose process is gone, and those older than a day whoever made them;
// a live process's recent ones stay. Nothing else in `dir` is looked at,
// unless `ownerless` asks for old names of the prefix alone too, and failures
// are ignored.
void RemoveStaleTemps(const std::filesystem::path& dir, std::string_view prefix = kTempPrefix,
                      Ownerless ownerless = Ownerless::kKeep);

// As AtomicWriteText, for a file that only this program and its user may see
// (the disabled-server stash, the login): a symbolic link at `path` is
// replaced by the file, never followed, and the file is owner read/write
// whatever it was before. Missing folders are made owner-only.
Status AtomicWritePrivate(const std::filesystem::path& path, std::string_view text);

// A private file's whole content, or nullopt when nothing is at `path`. A
// symbolic link at `path` is never followed: "open <path>: a symbolic link,
// not followed for a private file". Other failures as ReadFileIfExists.
Result<std::optional<std::string>> ReadPrivateFileIfExists(const std::filesystem::path& path);

// The value as indented JSON (two blanks per level) and one line feed, written with
// AtomicWriteText. Fails with "marshal json: ..." when the value cannot be encoded.
Status AtomicWriteJSON(const std::filesystem::path& path, const nlohmann::ordered_json& value);
Status AtomicWriteJSON(const std::filesystem::path& path, const nlohmann::json& value);

// Creates `dir` and its missing ancestors with `mode` (before the umask); an existing
// folder is fine. Error: the bare system reason, for the caller to put in context.
Status MkdirAll(const std::filesystem::path& dir, unsigned mode = 0755);

// The file's whole content. Only a regular file is read, and opening never waits
// (platform::OpenFileToRead): a named pipe, socket or device fails with "not a
// regular file". Error: the bare system reason (ENOENT and the like are kept as
// a payload that platform::ErrnoOf reads), for the caller to put in context.
Result<std::string> ReadFile(const std::filesystem::path& path);

// The whole content of a file the user named on the command line, whatever it
// is: a named pipe there (`<(git log)`) is what they meant. Errors as ReadFile.
Result<std::string> ReadNamedFile(const std::filesystem::path& path);

// The file's whole content, or nullopt when nothing is at `path`; read as
// ReadFile reads. Other failures read "open <path>: <reason>" (a pipe: "not a
// regular file") or "read <path>: <reason>" (errno kept as payload).
Result<std::optional<std::string>> ReadFileIfExists(const std::filesystem::path& path);

// Copies one file's bytes and permission bits, creating or truncating `dst`.
// Anything but a regular file at `src` (a named pipe, a socket, a device) is
// refused without waiting on it: "copy <src>: not a regular file, folder or link".
Status CopyFile(const std::filesystem::path& src, const std::filesystem::path& dst);

// Names no copy of a resource folder takes along, at any depth, as no published
// package holds them: version control data, installed dependencies, Finder's
// folder records.
inline constexpr std::array<std::string_view, 3> kUnpackagedNames = {".git", "node_modules",
                                                                     ".DS_Store"};

// Copies a folder tree depth first in name order, leaving out the entries named
// in `skip` at any depth. Links are recreated with the same text; where a link
// cannot be made, what it resolves to is copied instead. An entry that is not a
// regular file, folder or link is refused as CopyFile refuses it. The first error
// stops the copy and what was copied stays. Links are made through `links`.
Status CopyDir(const std::filesystem::path& src, const std::filesystem::path& dst,
               const platform::LinkMaker& links = platform::SystemLinks(),
               std::span<const std::string_view> skip = {});

// Whether the folders `a` and `b` hold the same tree: the same names, each a
// regular file with the same bytes, a folder holding the same tree, or a link
// with the same text (never followed). False when either cannot be read.
bool SameTree(const std::filesystem::path& a, const std::filesystem::path& b);

// Makes `link` a symbolic link to `target`, replacing whatever was at `link` (a link
// there is removed, never followed). Error: "symlink <link> -> <target>: <reason>";
// test it with SymlinkUnsupported to decide whether to copy instead. The link is
// made through `links`.
Status CreateSymlink(const std::filesystem::path& target, const std::filesystem::path& link,
                     const platform::LinkMaker& links = platform::SystemLinks());

// True when the error from CreateSymlink means this system or user cannot make links
// at all, so the caller should copy instead.
bool SymlinkUnsupported(const Error& err);

}  // namespace hivekit::fsx
