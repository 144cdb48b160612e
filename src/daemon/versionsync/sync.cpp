// The synchronisation itself: ask the running daemon who it is, and move it
// forward only.
#include <chrono>

#include "base/strings.hpp"
#include "daemon/runtime/runtime.hpp"
#include "daemon/service/service.hpp"
#include "daemon/versionsync/versionsync.hpp"
#include "flock/flock.hpp"

namespace fs = std::filesystem;

namespace hivekit::daemon::versionsync {

namespace {

// Compares the caller's version with that of the running daemon and restarts the daemon when it is
// older and its managing service level can be established. EnsureRunningServiceVersion fills in
// defaults, takes a lock for the whole transaction and hands over to Machine::Run, which checks
// the pending record, queries the daemon over IPC and picks a state. RestartOlder activates the
// target and polls until the new process answers. Restarts that need consent or fail are kept in
// the record store, so a later call can finish them. Outside calls go through Deps.
constexpr auto kTransactionWait = std::chrono::seconds(30);

std::int64_t NowMs(const Deps& deps) {
  if (deps.NowMs) return deps.NowMs();
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

BinaryIdentity ReplyIdentity(const ipc::IPCResponse& r) {
  return NormalizeIdentity({r.DaemonVersion, r.DaemonBuild, r.DaemonArtifact});
}

// The daemon's pid from the status record in the reply; 0 when absent.
long ReplyPid(const ipc::IPCResponse& r) {
  if (!r.Data || !r.Data->is_object()) return 0;
  auto it = r.Data->find("pid");
  if (it == r.Data->end() || !it->is_number_integer()) return 0;
  return it->get<long>();
}

// Carries out one synchronisation. It refers to the caller's Deps without copying them, so they
// must outlive it. Results go into the SyncResult passed in, which may already hold a state when
// an error is returned.
class Machine {
 public:
  Machine(const Deps& deps, RecordStore store, bool interactive)
      : deps_(deps), store_(std::move(store)), interactive_(interactive) {}

  Status Run(const Context& ctx, const BinaryIdentity& caller, std::string_view target,
             SyncResult& res);

 private:
  // Which managed level runs the daemon that sent `reply`; empty for none.
  std::string ResolveManaged(const Context& ctx, const ipc::IPCResponse& reply);
  Status SaveMonotonic(const RestartRequired& r, std::string_view failure_context);
  Status ClearSatisfied(const BinaryIdentity& running);
  Status RestartOlder(const Context& ctx, const std::string& level, const BinaryIdentity& e,
                      const BinaryIdentity& r, long old_pid, const std::string& target,
                      SyncResult& res);
  Result<BinaryIdentity> WaitForIdentity(const Context& ctx, const BinaryIdentity& e, long old_pid,
                                         const std::string& level);

  const Deps& deps_;
  RecordStore store_;
  // Whether a system-level restart may go ahead now; also passed on to Activate.
  bool interactive_;
};

std::string Machine::ResolveManaged(const Context& ctx, const ipc::IPCResponse& reply) {
  long pid = ReplyPid(reply);
  // Without a pid, ownership cannot be established, so the daemon counts as unmanaged.
  if (pid <= 0) return {};
  auto owns = [&](const std::string& level) {
    if (!deps_.Installed(level)) return false;
    // A failed ownership query counts as not owned.
    auto owned = deps_.OwnsPID(ctx, level, pid);
    return owned && *owned;
  };
  // A reply that names an installed level is checked against that level alone; if the pid does not
  // belong to it, the other level is not tried.
  if (reply.ManagedService &&
      (reply.ServiceLevel == service::kLevelUser || reply.ServiceLevel == service::kLevelSystem) &&
      deps_.Installed(reply.ServiceLevel))
    return owns(reply.ServiceLevel) ? reply.ServiceLevel : std::string();
  std::string found;
  int candidates = 0;
  for (const char* level : {service::kLevelUser, service::kLevelSystem}) {
    if (owns(level)) {
      found = level;
      ++candidates;
    }
  }
  // Without a usable claim, exactly one level must own the pid. If both do, the answer is
  // ambiguous and no level is returned.
  return candidates == 1 ? found : std::string();
}

// Applies the same forward-only rule as RecordStore::Save. This read takes no lock and lets a read
// failure be reported as such; Save decides again under the lock.
Status Machine::SaveMonotonic(const RestartRequired& r, std::string_view failure_context) {
  auto stored = store_.Read();
  if (!stored)
    return Wrap(failure_context, stored.error().Wrap("保存前读取 daemon 待重启状态失败"));
  if (*stored) {
    int cmp = CompareBinaryIdentity(r.Expected, (*stored)->Expected);
    if (cmp == 0 || cmp == 3) return {};
  }
  if (auto saved = store_.Save(r); !saved) return Wrap(failure_context, saved.error());
  return {};
}

Status Machine::ClearSatisfied(const BinaryIdentity& running) {
  auto stored = store_.Read();
  if (!stored) return Wrap("清理前读取 daemon 待重启状态失败", stored.error());
  // With no record there is nothing to clear, and the record lock is not taken.
  if (!*stored) return {};
  if (auto cleared = store_.ClearIfSatisfied(running); !cleared)
    return Wrap("清理已完成的 daemon 待重启状态失败", cleared.error());
  return {};
}

Result<BinaryIdentity> Machine::WaitForIdentity(const Context& ctx, const BinaryIdentity& e,
                                                long old_pid, const std::string& level) {
  auto [wctx, cancel] = ctx.WithTimeout(deps_.WaitLimit);
  BinaryIdentity last;
  for (;;) {
    auto reply = deps_.SendIPC(wctx, ipc::kCmdStatus);
    // Failed sends, error replies and another protocol version are expected while the daemon
    // restarts, so they just lead to the next poll.
    if (reply && reply->OK && reply->ProtocolVersion == ipc::kProtocolVersion) {
      BinaryIdentity id = ReplyIdentity(*reply);
      last = id;
      long pid = ReplyPid(*reply);
      // The old process may answer before it exits. With old pid 812, a reply from 812 does not
      // end the wait, but one from 913 can.
      bool new_process = pid != old_pid || pid == 0 || old_pid == 0;
      // The version must equal the expected one, and the new process must belong to the level that
      // was restarted; a matching daemon started some other way does not count.
      if (CompareBinaryIdentity(id, e) == 1 && new_process && ResolveManaged(wctx, *reply) == level)
        return id;
    }
    if (wctx.WaitFor(deps_.PollInterval) || wctx.Done()) {
      std::string why = wctx.Err().message();
      cancel.Cancel();
      return Fail(Sprintf("重启后未等到目标 daemon 上线(expected=%s, last=%s): ",
                          IdentityText(e).c_str(), IdentityText(last).c_str()) +
                  why);
    }
  }
}

Status Machine::RestartOlder(const Context& ctx, const std::string& level, const BinaryIdentity& e,
                             const BinaryIdentity& r, long old_pid, const std::string& target,
                             SyncResult& res) {
  // The reason is filled in below, according to how far the restart gets.
  RestartRequired record{level, e, r, target, {}, NowMs(deps_)};
  if (level == service::kLevelSystem) {
    // A system-level daemon is not touched without an interactive caller. The request is recorded,
    // and the call succeeds with kRestartRequired.
    if (!interactive_) {
      record.Reason = "系统级 daemon 需要用户授权后重启";
      HK_TRY(SaveMonotonic(record, "保存 daemon 待重启状态失败"));
      res.State = kRestartRequired;
      return {};
    }
    record.Reason = "等待用户授权更新系统级 daemon";
    // Saved before activation, so the request is on disk even if this process ends while waiting
    // for consent.
    HK_TRY(SaveMonotonic(record, "保存系统级 daemon 授权请求失败"));
  }
  // Whatever fails from here on stays in the record for the next call.
  auto keep = [&](const Error& failure) -> Error {
    res.State = kRestartRequired;
    record.Reason = failure.message();
    record.UpdatedAt = NowMs(deps_);
    auto saved = SaveMonotonic(record, "保存待处理状态失败");
    if (saved) return failure;
    return Error(failure.message() + "; " + saved.error().message());
  };
  if (auto activated = deps_.Activate(ctx, level, fs::path(target), interactive_); !activated) {
    Error failure = activated.error().Wrap(Sprintf("切换并重启%s级 daemon 失败", level.c_str()));
    res.State = kRestartRequired;
    // The record keeps the bare cause, while the returned error also names the level. If saving
    // fails as well, both messages are returned.
    record.Reason = activated.error().message();
    record.UpdatedAt = NowMs(deps_);
    if (auto saved = SaveMonotonic(record, "保存待处理状态失败"); !saved)
      return Fail(Sprintf("切换并重启%s级 daemon 失败: %s; ", level.c_str(),
                          activated.error().message().c_str()) +
                  saved.error().message());
    return Fail(failure);
  }
  auto running = WaitForIdentity(ctx, e, old_pid, level);
  if (!running) return Fail(keep(running.error()));
  // Set only after the new process has identified itself. A failure to clear the record afterwards
  // is returned as an error, with the state still kRestarted.
  res.State = kRestarted;
  res.Current = *running;
  res.Restarted = true;
  return ClearSatisfied(*running);
}

Status Machine::Run(const Context& ctx, const BinaryIdentity& caller, std::string_view target_in,
                    SyncResult& res) {
  const BinaryIdentity e = res.Expected = NormalizeIdentity(caller);
  // Such a caller has no version to compare, so the run ends before the path, the record or the
  // daemon is looked at.
  if (e.Version.empty() || e.Version == "dev") {
    res.State = kUnversioned;
    return {};
  }
  std::string_view trimmed = TrimSpace(target_in);
  if (trimmed.empty()) return Fail("当前二进制路径为空");
  std::error_code ec;
  // The path is stored in the record and may be used by a later call, so it must not depend on
  // this process's working directory.
  fs::path abs = fs::absolute(fs::path(trimmed), ec);
  if (ec) return Fail("解析当前二进制绝对路径失败: " + ec.message());
  std::string target = abs.lexically_normal().string();

  auto pending = store_.Read();
  if (!pending) return Wrap("读取 daemon 待重启状态失败", pending.error());
  if (*pending) {
    // An outstanding request for a newer version outranks this caller: with 1.5.0 pending, a 1.4.0
    // caller stops here and cannot pull the daemon back. An equal or newer caller goes on.
    int cmp = CompareBinaryIdentity(e, (*pending)->Expected);
    if (cmp == 0) {
      res.State = kIdentityConflict;
      return {};
    }
    if (cmp == 3) {
      res.State = kCallerOutdated;
      return {};
    }
  }

  auto reply = deps_.SendIPC(ctx, ipc::kCmdStatus);
  if (!reply) {
    // No reply is not an error; the installed level tells a stopped service from a missing one.
    res.State = deps_.CurrentLevel().empty() ? kNotInstalled : kNotRunning;
    return {};
  }
  if (!reply->OK) return Fail("查询 daemon 版本失败: " + reply->Error);

  const BinaryIdentity r = ReplyIdentity(*reply);
  std::string managed = ResolveManaged(ctx, *reply);
  if (!managed.empty()) {
    res.ServiceLevel = managed;
    res.Previous = res.Current = r;
    // Caller 1.5.0 against daemon 1.4.0 gives 2 and reaches the default branch, the one path that
    // restarts.
    switch (CompareBinaryIdentity(e, r)) {
      case 0:
        res.State = kIdentityConflict;
        return {};
      case 1:
        // The version texts match but the two sides speak different protocols, so the daemon is
        // not reported as current.
        if (reply->ProtocolVersion != ipc::kProtocolVersion) {
          res.State = kCallerOutdated;
          return {};
        }
        res.State = kCurrent;
        return ClearSatisfied(r);
      case 3:
        res.State = kNewerDaemon;
        // A newer daemon is left running, and it also fulfils a pending request for a lower
        // version.
        return ClearSatisfied(r);
      default:
        return RestartOlder(ctx, managed, e, r, ReplyPid(*reply), target, res);
    }
  }

  // Here no level could be shown to own the process. An older daemon under an installed system
  // service gets a recorded request but no restart; other cases are reported as unmanaged and
  // leave no record.
  if (deps_.CurrentLevel() == service::kLevelSystem && CompareBinaryIdentity(e, r) == 2) {
    RestartRequired record{service::kLevelSystem,
                           e,
                           r,
                           target,
                           "无法安全确认 legacy 系统服务进程归属,需要用户授权迁移",
                           NowMs(deps_)};
    HK_TRY(SaveMonotonic(record, "保存 legacy 系统服务待处理状态失败"));
    res.State = kRestartRequired;
    res.ServiceLevel = service::kLevelSystem;
    res.Previous = res.Current = r;
    return {};
  }
  res.State = kUnmanagedRunning;
  return {};
}

}  // namespace

nlohmann::ordered_json ResultToJSON(const SyncResult& r) {
  nlohmann::ordered_json j;
  j["state"] = r.State;
  // Omitted when no level was established; the three identities are written even when empty.
  if (!r.ServiceLevel.empty()) j["serviceLevel"] = r.ServiceLevel;
  j["expected"] = IdentityToJSON(r.Expected);
  j["previous"] = IdentityToJSON(r.Previous);
  j["current"] = IdentityToJSON(r.Current);
  j["restarted"] = r.Restarted;
  return j;
}

// The callbacks hold a reference to the manager, so it must outlive the returned Deps and their
// copies. Clock, directory and timings keep their defaults here.
Deps SystemDeps(service::Manager& manager) {
  Deps d;
  d.CurrentLevel = [&manager] { return manager.CurrentLevel(); };
  d.Installed = [&manager](std::string_view level) { return manager.Installed(level); };
  d.SendIPC = [](const Context& ctx, std::string_view command) {
    return ipc::SendIPCContext(ctx, command);
  };
  d.OwnsPID = [&manager](const Context& ctx, std::string_view level, long pid) {
    return manager.OwnsPID(ctx, level, pid);
  };
  d.Activate = [&manager](const Context& ctx, std::string_view level, const fs::path& target,
                          bool interactive) {
    return manager.ActivateTarget(ctx, level, target, interactive);
  };
  return d;
}

std::pair<SyncResult, Status> EnsureRunningServiceVersion(const Context& ctx,
                                                          const BinaryIdentity& caller,
                                                          std::string_view target_path,
                                                          bool interactive, const Deps& deps_in) {
  // A local copy, because defaults are filled in below and Machine refers to it throughout the
  // run.
  Deps deps = deps_in;
  // Zero and negative durations both count as unset.
  if (deps.PollInterval < std::chrono::nanoseconds(1))
    deps.PollInterval = std::chrono::milliseconds(250);
  if (deps.WaitLimit < std::chrono::nanoseconds(1)) deps.WaitLimit = std::chrono::seconds(15);

  SyncResult res;
  Context run_ctx = ctx;
  Context::Canceller cancel;
  // A caller's own deadline is respected; otherwise 30 seconds cover the lock wait and the run
  // together.
  if (!ctx.Deadline()) std::tie(run_ctx, cancel) = ctx.WithTimeout(std::chrono::seconds(30));

  fs::path dir = deps.DataDir;
  if (dir.empty()) {
    auto found = runtime::DataDir();
    if (!found) return {res, Wrap("定位 daemon 版本同步目录失败", found.error())};
    dir = *found;
  }
  // Held from the first record read to the last write, so two callers using the same directory
  // cannot restart the daemon at once. The record's own lock is taken inside this one.
  auto lock =
      flock::Acquire(run_ctx, dir / "version-sync.lock",
                     std::chrono::duration_cast<std::chrono::milliseconds>(kTransactionWait));
  if (!lock) return {res, Wrap("获取 daemon 版本同步事务锁失败", lock.error())};

  Machine machine(deps, RecordStore(dir), interactive);
  Status result = machine.Run(run_ctx, caller, target_path, res);
  // Released whether or not the run succeeded. A failed release is reported even after a
  // successful run, and res is returned with it so the outcome is not lost.
  Status released = lock->Release();
  cancel.Cancel();
  if (!released) {
    if (!result)
      return {res, Fail(result.error().message() +
                        "; 释放 daemon 版本同步事务锁失败: " + released.error().message())};
    return {res, Wrap("释放 daemon 版本同步事务锁失败", released.error())};
  }
  return {res, result};
}

}  // namespace hivekit::daemon::versionsync
