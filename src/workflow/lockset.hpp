// The lock files one install run reads and changes, kept in memory until the
// run ends and then written once each.
//
// A run holds the scope lock of the scope it was asked for, but an install can
// land in the other scope (an agent that keeps MCP servers only for the user).
// Writing that scope's lock file from a copy read without its lock would drop
// whatever another process recorded meanwhile. So every change is kept as an
// operation: at the end the run takes each scope lock it needs, always user
// before project so that two runs cannot wait on each other, reads each file
// afresh, replays its own operations on it and writes it.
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

namespace hivekit::workflow {

class LockSet {
 public:
  using Change = std::function<void(model::LockFile&)>;

  // `held` is the scope lock of `scope`, taken when the run began; the set
  // keeps it (and any other it takes) until it goes.
  LockSet(const std::string& scope, flock::Lock held);

  // The lock file of `scope` as this run sees it: read once (ReadLock), with
  // the run's changes applied. Errors: ReadLock's, GetLockPath's.
  Result<const model::LockFile*> Read(std::string_view scope);

  // Records `change` for `scope`'s lock file: applied to the copy in memory
  // (if read) now, and to the file as it is when Commit runs.
  Status Apply(std::string_view scope, Change change);

  // Writes every lock file this run changed, and creates the requested scope's
  // file when it was read but did not exist; an existing file nothing changed
  // is left alone. Returns the paths written. A file that cannot be read at
  // this point (not valid JSON, say) is never overwritten: its read error ends
  // the commit. Errors: the scope lock's, ReadLock's, WriteLock's.
  Result<std::vector<std::filesystem::path>> Commit(const Context& ctx);

 private:
  struct File {
    std::string Scope;
    std::filesystem::path Path;
    bool Read = false;  // Lock holds the file as read, with the changes applied
    model::LockFile Lock;
    std::vector<Change> Changes;
  };
  struct Held {
    std::string Scope;
    flock::Lock Lock;
  };
  Result<File*> Find(std::string_view scope);
  Status TakeLocks(const Context& ctx, const std::vector<std::string>& scopes);

  std::string scope_;
  std::vector<Held> held_;
  std::vector<File> files_;
};

}  // namespace hivekit::workflow
