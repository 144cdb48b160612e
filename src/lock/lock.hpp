// lock: the lock file of one scope (what the program installed, from where,
// into which agents) - finding it, reading it with its resource order,
// writing it, updating an entry's installations - and the scope lock that
// serialises changes to it between processes.
#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"
#include "flock/flock.hpp"
#include "model/model.hpp"

namespace hivekit::lock {

// The lock file's name inside a project folder.
inline constexpr char kProjectLockFileName[] = "hivekit-lock.json";

// hivekit-lock.json in the working directory for "project"; ~/.hivekit/lock.json
// for "user" and any other value. Errors: "resolve working directory: ...",
// "resolve home directory: ...".
Result<std::filesystem::path> GetLockPath(std::string_view scope);

// The lock file at `path`; a missing file gives version 2 and no resources.
// Order holds the resource names in file order. Errors: "read lock <path>: ...",
// "parse lock <path>: ...".
Result<model::LockFile> ReadLock(const std::filesystem::path& path);

// Gives `row` the short listing of each resource of the lock file at `path`
// (as model::ListLockFile(ReadLock(path)) would), read in one pass over the
// text when the file is plain. When that pass gives up part-way, `restart` is
// called and the rows come again, from the full reader. Missing file and
// errors as ReadLock.
Status ListLock(const std::filesystem::path& path, const model::LockListingVisitor& row,
                const std::function<void()>& restart);

// The resource names of the lock file at `path`, in file order, each once,
// for shell completion: the names of ListLock's rows. Missing file and
// errors as ReadLock.
Result<std::vector<std::string>> ListLockNames(const std::filesystem::path& path);

// Replaces the file atomically with the lock file (resources in ascending byte
// order of their names, two-blank indentation, final line feed). Writing the
// user lock file also deletes the list of its names that earlier versions kept
// beside it (its path with ".names" appended). Error: "write lock <path>: ...".
Status WriteLock(const std::filesystem::path& path, const model::LockFile& lock);

// The entry with `inst` as its last installation, replacing any of the same
// agent and scope; UpdatedAt set to now.
model::LockEntry AddInstallation(model::LockEntry entry, model::AgentInstallation inst);

// The entry without `agent`'s installations in `scope` (every scope when empty),
// the others in order; UpdatedAt set to now. The entry is kept even when empty.
model::LockEntry RemoveInstallation(std::string_view agent, std::string_view scope,
                                    model::LockEntry entry);

// Takes the scope lock (the lock file's path with ".lock" appended), waiting up to
// 15 s. Error: "获取锁文件写锁失败(可能有其他 hivekit 进程正在修改): ...".
[[nodiscard]] Result<flock::Lock> AcquireScopeLock(const Context& ctx, std::string_view scope);

}  // namespace hivekit::lock
