#include "workflow/lockset.hpp"

#include <algorithm>
#include <chrono>
#include <system_error>

#include "lock/lock.hpp"

namespace hivekit::workflow {

namespace fs = std::filesystem;

namespace {

// Lock files are keyed by the scope whose file they are; GetLockPath reads
// every value but "project" as the user's.
std::string ScopeKey(std::string_view scope) {
  return scope == model::kScopeProject ? model::kScopeProject : model::kScopeUser;
}

// The order in which scope locks are taken when a run needs both.
int Rank(std::string_view scope) { return scope == model::kScopeProject ? 1 : 0; }

}  // namespace

LockSet::LockSet(const std::string& scope, flock::Lock held) : scope_(ScopeKey(scope)) {
  held_.push_back(Held{scope_, std::move(held)});
}

Result<LockSet::File*> LockSet::Find(std::string_view scope) {
  std::string key = ScopeKey(scope);
  for (File& f : files_)
    if (f.Scope == key) return &f;
  HK_TRY_ASSIGN(auto path, lock::GetLockPath(key));
  files_.push_back(File{key, path, false, {}, {}});
  return &files_.back();
}

Result<const model::LockFile*> LockSet::Read(std::string_view scope) {
  HK_TRY_ASSIGN(auto file, Find(scope));
  File& f = *file;
  if (!f.Read) {
    HK_TRY_ASSIGN(auto lf, lock::ReadLock(f.Path));
    f.Lock = std::move(lf);
    for (const Change& change : f.Changes) change(f.Lock);
    f.Read = true;
  }
  return &f.Lock;
}

Status LockSet::Apply(std::string_view scope, Change change) {
  HK_TRY_ASSIGN(auto file, Find(scope));
  File& f = *file;
  if (f.Read) change(f.Lock);
  f.Changes.push_back(std::move(change));
  return {};
}

Status LockSet::TakeLocks(const Context& ctx, const std::vector<std::string>& scopes) {
  auto holds = [&](std::string_view scope) {
    return std::any_of(held_.begin(), held_.end(), [&](const Held& h) { return h.Scope == scope; });
  };
  for (const char* scope : {model::kScopeUser, model::kScopeProject}) {
    if (std::find(scopes.begin(), scopes.end(), scope) == scopes.end() || holds(scope)) continue;
    bool later_held = std::any_of(held_.begin(), held_.end(),
                                  [&](const Held& h) { return Rank(h.Scope) > Rank(scope); });
    if (later_held) {
      // Waiting for an earlier lock while holding a later one could wait
      // forever on a run that holds the earlier and wants ours. A free lock is
      // taken at once; otherwise ours are let go and all are taken in order.
      HK_TRY_ASSIGN(auto path, lock::GetLockPath(scope));
      fs::path lock_path = path;
      lock_path += ".lock";
      if (auto quick = flock::Acquire(ctx, lock_path, std::chrono::milliseconds(0))) {
        held_.push_back(Held{scope, std::move(*quick)});
        continue;
      }
      std::vector<std::string> released;
      for (const Held& h : held_)
        if (Rank(h.Scope) > Rank(scope)) released.push_back(h.Scope);
      std::erase_if(held_, [&](const Held& h) { return Rank(h.Scope) > Rank(scope); });
      released.insert(released.begin(), scope);
      for (const std::string& s : released) {
        HK_TRY_ASSIGN(auto l, lock::AcquireScopeLock(ctx, s));
        held_.push_back(Held{s, std::move(l)});
      }
      continue;
    }
    HK_TRY_ASSIGN(auto l, lock::AcquireScopeLock(ctx, scope));
    held_.push_back(Held{scope, std::move(l)});
  }
  return {};
}

Result<std::vector<fs::path>> LockSet::Commit(const Context& ctx) {
  std::vector<std::string> scopes;
  for (const File& f : files_)
    if (!f.Changes.empty()) scopes.push_back(f.Scope);
  HK_TRY(TakeLocks(ctx, scopes));

  std::vector<File*> order;
  order.reserve(files_.size());
  for (File& f : files_) order.push_back(&f);
  std::stable_sort(order.begin(), order.end(),
                   [](const File* a, const File* b) { return Rank(a->Scope) < Rank(b->Scope); });

  std::vector<fs::path> written;
  for (File* f : order) {
    model::LockFile fresh;
    if (f->Changes.empty()) {
      // Consulting the requested scope's file creates it when it is missing.
      if (!f->Read || f->Scope != scope_) continue;
      std::error_code ec;
      if (fs::exists(f->Path, ec) || ec) continue;
    } else {
      // Read again under the lock: another run may have recorded its own
      // resources since this run looked.
      HK_TRY_ASSIGN(auto current, lock::ReadLock(f->Path));
      fresh = std::move(current);
      for (const Change& change : f->Changes) change(fresh);
    }
    HK_TRY(lock::WriteLock(f->Path, fresh));
    f->Lock = std::move(fresh);
    f->Read = true;
    f->Changes.clear();
    written.push_back(f->Path);
  }
  return written;
}

}  // namespace hivekit::workflow
