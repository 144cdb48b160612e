// The daemon's life: start-up and shutdown, its tasks, group subscription.

#include "daemon/daemon.hpp"

#include <algorithm>
#include <utility>

#include "base/strings.hpp"
#include "httpx/httpx.hpp"
#include "platform/self.hpp"

namespace hivekit::daemon {

namespace {

using std::chrono::milliseconds;

// The duration converts through double, so fractions survive: 1500 ms gives 1.5.
double Seconds(milliseconds d) { return std::chrono::duration<double>(d).count(); }

std::shared_ptr<runtime::LogOutput> LogOutputOf(const Options& opts) {
  if (opts.LogOutput) return opts.LogOutput;
  return runtime::BuildLogWriter();
}

// Errors that carry no server reply give a null `api` and count as "not 401", so a network failure
// does not trigger a token refresh.
bool IsHTTP401(const Error& err) {
  const auto* api = httpx::AsAPIError(err);
  return api != nullptr && api->HTTPStatus == 401;
}

}  // namespace

// ---- Wake-up queue ----

void WakeQueue::Signal() {
  {
    std::lock_guard lock(mu_);
    // Signals collapse into one flag: three sent before a Wait wake it once. The flag also keeps a
    // signal sent before anyone waits.
    pending_ = true;
  }
  cv_.notify_all();
}

bool WakeQueue::Wait(const Context& ctx) {
  // The context cannot wake this wait itself, so it is looked at every slice.
  constexpr milliseconds kSlice{50};
  std::unique_lock lock(mu_);
  while (true) {
    // The context is tested before the flag, so once it has ended a pending signal is left untaken
    // and the worker stops.
    if (ctx.Done()) return false;
    if (pending_) {
      pending_ = false;
      return true;
    }
    // The mutex is released during the wait. A spurious or timed-out wake-up is harmless, because
    // the loop tests both conditions again.
    cv_.wait_for(lock, kSlice);
  }
}

// ---- Record ----

Daemon::Daemon(Options options)
    : opts_(std::move(options)), log_(LogOutputOf(opts_), opts_.Verbose) {
  if (auto exe = platform::ExecutablePath()) executable_ = exe->string();
}

Daemon::~Daemon() {
  Cancel();
  std::thread last;
  {
    std::lock_guard lock(async_config_mu_);
    // The thread is moved out under the lock but joined outside it: AsyncReconcileLoop needs this
    // mutex for its last step, so joining while holding it would deadlock.
    last = std::move(async_thread_);
  }
  if (last.joinable()) last.join();
}

Status Daemon::EnsureStatusWriter() {
  if (status_) return {};
  HK_TRY_ASSIGN(auto run_dir, runtime::RunDir());
  // The device id goes in as a callback because the session may not exist yet; until it does, the
  // callback yields an empty string.
  status_ = std::make_unique<runtime::StatusWriter>(
      run_dir / "status.json",
      runtime::AgentIdentity{opts_.Version, opts_.Build, opts_.Artifact, opts_.ServiceLevel},
      [this] { return CurrentDeviceID(); });
  return {};
}

void Daemon::WriteStatus(std::string_view state, std::string_view detail) {
  if (status_) status_->Write(state, detail);
}

std::string Daemon::CurrentAccess() const {
  return session_ ? session_->CurrentAccess() : std::string();
}

std::string Daemon::CurrentDeviceID() const {
  return session_ ? session_->CurrentDeviceID() : std::string();
}

void Daemon::SignalRefresh() {
  if (session_) session_->SignalRefresh();
}

void Daemon::SignalWork() { work_.Signal(); }

// Besides cancelling, this records the request, so a Cancel that arrives before RunLocked has
// created its context still takes effect there.
void Daemon::Cancel() {
  std::lock_guard lock(run_mu_);
  cancel_requested_ = true;
  cancel_.Cancel();
}

Context Daemon::RunContext() const {
  std::lock_guard lock(run_mu_);
  // Before RunLocked has set a context, operations run under the background one, which never ends.
  return run_ctx_.value_or(Context::Background());
}

std::string Daemon::LanIP() const { return opts_.LanIP ? opts_.LanIP() : LocalLanIP(); }

bool Daemon::Paused() const {
  // Before the device id is known the switch has never been read.
  if (CurrentDeviceID().empty()) return false;
  std::shared_lock lock(mu_);
  // The switch starts as false, so once the device id is known the daemon counts as paused until
  // RefreshSubEnabled has succeeded once.
  return !sub_enabled_;
}

std::optional<serverapi::AgentMeVo> Daemon::CachedMe() const {
  std::shared_lock lock(mu_);
  return me_;
}

bool Daemon::Authenticate(const Context& ctx) { return session_ && session_->AuthWithRetry(ctx); }

void Daemon::NoteUserForbidden(std::string_view name, const Error& err) {
  // The name is a string_view and need not end in a null character, hence the explicit length.
  log_.Errorf("设备绑定用户失权(96505),已停止自动安装 %.*s:%s", static_cast<int>(name.size()),
              name.data(), err.message().c_str());
  WriteStatus("running", kUserForbiddenDetail);
}

// ---- Start-up and shutdown ----

Status RunDaemon(const Context& ctx, Options options) {
  Daemon d(std::move(options));
  d.Run(ctx);
  return {};
}

void Daemon::Run(const Context& ctx) {
  auto lock = runtime::AcquireSingleInstance();
  if (!lock) {
    if (runtime::IsAlreadyRunning(lock.error())) {
      log_.Infof("已有 daemon 实例在运行,退出");
    } else {
      log_.Errorf("获取单实例锁失败: %s", lock.error().message().c_str());
    }
    return;
  }
  auto run_dir = runtime::RunDir();
  if (!run_dir) {
    log_.Errorf("初始化失败,停止并等待人工介入: %s", run_dir.error().message().c_str());
    return;
  }
  // Stale files are cleaned and the pid written only while the instance lock is held, so a second
  // process that fails to get the lock leaves the running daemon's files alone.
  runtime::CleanupStale(*run_dir);
  runtime::WritePID(*run_dir);
  RunLocked(ctx);
  // The pid file goes before the lock is released; in the other order, the next instance could
  // have its new pid file deleted.
  runtime::RemovePID(*run_dir);
  lock->Release();
}

void Daemon::RunLocked(const Context& ctx) {
  if (auto init = InitLocal(); !init) {
    log_.Errorf("初始化失败,停止并等待人工介入: %s", init.error().message().c_str());
    if (StartsWith(init.error().message(), device::kNotRegistered))
      log_.Infof("%s", device::kRegisterHint);
    WriteStatus("stopped", init.error().message());
    return;
  }
  Context run_ctx;
  {
    std::lock_guard lock(run_mu_);
    auto [child, cancel] = ctx.WithCancel();
    run_ctx = child;
    run_ctx_ = child;
    cancel_ = cancel;
    if (cancel_requested_) cancel_.Cancel();
  }

  ipc::ServerOptions server_opts;
  server_opts.Id = {opts_.Version, opts_.Build, opts_.Artifact, executable_, opts_.ServiceLevel};
  server_opts.TargetUid = opts_.TargetUid;
  server_opts.Where = opts_.Where;
  server_opts.Warn = [this](const std::string& line) { log_.Line("WARN", line); };
  auto server = ipc::Server::Start(run_ctx, *this, std::move(server_opts));

  WriteStatus("starting", "");
  log_.Infof("daemon IPC 上线,后台鉴权中");

  std::thread main([this] { MainTask(); });
  while (!run_ctx.WaitFor(std::chrono::hours(1))) {
  }
  main.join();
  server->Close();
  std::thread last;
  {
    std::lock_guard lock(async_config_mu_);
    last = std::move(async_thread_);
  }
  if (last.joinable()) last.join();

  auto status = runtime::ReadStatus(status_->Path());
  if (status && status->State == "credential_expired") {
    log_.Infof("daemon 退出(保留 credential_expired 状态)");
    return;
  }
  WriteStatus("stopped", "");
  log_.Infof("daemon 退出");
}

void Daemon::MainTask() {
  Context ctx = RunContext();
  if (!Authenticate(ctx)) return;
  WriteStatus("running", "");
  log_.Infof("daemon 就绪(设备鉴权完成),开始对账与同步");
  // This runs before the workers exist. A work signal it sends stays in the queue until
  // ActionWorker starts waiting.
  StartupSync(ctx);

  std::vector<std::thread> workers;
  workers.emplace_back([this] { ActionWorker(); });
  workers.emplace_back([this, ctx] { session_->TokenWorker(ctx); });
  workers.emplace_back([this] { HeartbeatWorker(); });
  workers.emplace_back([this] { InstalledScanWorker(); });
  // The stream uses this thread and returns only when the context has ended; the workers watch the
  // same context, so the joins below can finish.
  StreamLoop();
  for (auto& w : workers) w.join();
}

// ---- Workers ----

void Daemon::ActionWorker() {
  Context ctx = RunContext();
  while (work_.Wait(ctx)) {
    if (Paused()) {
      log_.Infof("订阅软开关关闭,暂停自动执行");
      // The signal is used up but the queued actions stay. Heartbeat signals again after a
      // successful beat, so they resume once the switch is on.
      continue;
    }
    if (auto done = proc_->ProcessPending(ctx, /*notify=*/true); !done) {
      log_.Warnf("处理动作失败: %s", done.error().message().c_str());
    }
  }
}

void Daemon::HeartbeatWorker() {
  Context ctx = RunContext();
  while (!ctx.WaitFor(opts_.HeartbeatPeriod)) Heartbeat(ctx);
}

void Daemon::Heartbeat(const Context& ctx) {
  status_->Touch();
  auto beat = session_->APIClient().Heartbeat(ctx, LanIP());
  if (!beat) {
    if (IsHTTP401(beat.error())) SignalRefresh();
    log_.Debugf("心跳失败: %s", beat.error().message().c_str());
    return;
  }
  // The switch is read before SignalWork below, so the woken ActionWorker decides on its fresh
  // value.
  RefreshSubEnabled(ctx);
  auto state = LoadClientState();
  // An unreadable state counts as revision 0, so any positive server revision causes a pull. With
  // 7 saved, a beat reporting 9 pulls and one reporting 7 does not.
  const std::int64_t known = state ? state->DeviceRevision : 0;
  if (beat->DeviceRevision > known) {
    if (auto pulled = PullAndReconcileConfig(ctx); !pulled) {
      log_.Warnf("心跳兜底拉配置失败: %s", pulled.error().message().c_str());
    }
  }
  // Sent even when nothing changed or the pull failed, which gives actions left in the queue
  // another try.
  SignalWork();
}

void Daemon::InstalledScanWorker() {
  Context ctx = RunContext();
  // One scan runs at once; later ones follow at each period.
  ScanInstalledUpdates(ctx);
  while (!ctx.WaitFor(opts_.InstalledScanPeriod)) ScanInstalledUpdates(ctx);
}

void Daemon::StreamLoop() {
  Context ctx = RunContext();
  milliseconds delay = opts_.StreamFirstRetry;
  while (true) {
    auto [connected, why] = StreamOnce(ctx);
    if (ctx.Done()) return;
    // A connection that was established resets the back-off. With the default settings, repeated
    // failures wait 2, 4, 8, 16, 30, 30 s, while a drop after a connection waits 2 s again.
    if (connected) delay = opts_.StreamFirstRetry;
    if (IsHTTP401(why)) SignalRefresh();
    log_.Infof("SSE 断开,%.0fs 后重连: %s", Seconds(delay), why.message().c_str());
    if (opts_.OnStreamRetry) opts_.OnStreamRetry(delay);
    if (ctx.WaitFor(delay)) return;
    delay = std::min(delay * 2, opts_.StreamMaxRetry);
  }
}

std::pair<bool, Error> Daemon::StreamOnce(const Context& ctx) {
  auto state = LoadClientState();
  const std::string cursor = state ? state->LastEventID : std::string();
  auto stream = session_->APIClient().StreamEvents(ctx, cursor);
  if (!stream) return {false, stream.error()};
  log_.Infof("SSE 已连接,监听实时事件(from=%s)", cursor.c_str());
  while (!ctx.Done()) {
    auto event = stream->Next();
    if (!event) {
      if (event.error().As<serverapi::EventTooLarge>() != nullptr)
        log_.Warnf("丢弃超过 %zu 字节的 SSE 事件,断开重连", serverapi::kMaxEventBytes);
      stream->Close();
      return {true, event.error()};
    }
    DispatchStreamEvent(ctx, *event);
  }
  stream->Close();
  return {true, ctx.Err()};
}

// ---- Subscription switch and groups ----

void Daemon::RefreshSubEnabled(const Context& ctx) {
  auto me = session_->APIClient().AgentMe(ctx);
  // On failure the previous switch and record stay in force. The request is made before the lock
  // is taken, so readers of the cache never wait for the server.
  if (!me) return;
  std::unique_lock lock(mu_);
  sub_enabled_ = me->SubscriptionEnabled;
  me_ = std::move(*me);
}

Status Daemon::Subscribe(const Context& ctx, std::string_view group) {
  return GroupChange(ctx, group, true);
}

Status Daemon::Unsubscribe(const Context& ctx, std::string_view group) {
  return GroupChange(ctx, group, false);
}

Status Daemon::GroupChange(const Context& ctx, std::string_view group, bool subscribe) {
  if (CurrentAccess().empty()) return Fail(kNotAuthenticated);
  auto [limited, cancel] = ctx.WithTimeout(opts_.GroupCallLimit);
  auto client = session_->APIClient();
  auto reply =
      subscribe ? client.SubscribeGroup(limited, group) : client.UnsubscribeGroup(limited, group);
  cancel.Cancel();
  if (!reply) {
    const auto* api = httpx::AsAPIError(reply.error());
    if (api != nullptr && api->IsDeviceCredInvalid()) {
      // The call is not repeated here: the token worker renews the token in the background and the
      // caller has to try again.
      SignalRefresh();
      return Fail(kCredentialExpired);
    }
    return std::unexpected(std::move(reply).error());
  }
  UpdateCachedGroup(reply->GroupID, subscribe);
  AsyncReconcileConfig();
  return {};
}

void Daemon::UpdateCachedGroup(std::string_view group_id, bool subscribe) {
  if (group_id.empty()) return;
  std::string device_id = CurrentDeviceID();
  std::unique_lock lock(mu_);
  // Without a record from the server, a minimal one is created to hold the group; the next
  // successful RefreshSubEnabled replaces it whole.
  if (!me_) {
    me_.emplace();
    me_->DeviceID = std::move(device_id);
  }
  auto& groups = me_->SubscribedGroups;
  auto it = std::ranges::find(groups, group_id);
  // Repeats change nothing: subscribing to a group already listed adds no duplicate, and removing
  // an absent one is a no-op.
  if (subscribe && it == groups.end()) groups.emplace_back(group_id);
  if (!subscribe && it != groups.end()) groups.erase(it);
}

void Daemon::AsyncReconcileConfig() {
  std::thread finished;
  {
    std::lock_guard lock(async_config_mu_);
    if (async_running_) {
      // A request made during a pass only sets this flag, so three requests in one pass lead to a
      // single further pass.
      async_pending_ = true;
      return;
    }
    async_running_ = true;
    // The previous task cleared the flags as its last step; it is ending.
    finished = std::move(async_thread_);
    // The move above must come first: assigning to a std::thread that is still joinable terminates
    // the process.
    async_thread_ = std::thread([this] { AsyncReconcileLoop(); });
  }
  if (finished.joinable()) finished.join();
}

void Daemon::AsyncReconcileLoop() {
  while (true) {
    Context base = RunContext();
    {
      // Each pass gets a fresh limit, shared by the switch refresh and the configuration pull.
      auto [limited, cancel] = base.WithTimeout(opts_.AfterSubscribeLimit);
      RefreshSubEnabled(limited);
      if (auto pulled = PullAndReconcileConfig(limited); !pulled) {
        log_.Warnf("订阅后异步对账失败(将由心跳/SSE 兜底): %s", pulled.error().message().c_str());
      }
      cancel.Cancel();
    }
    std::lock_guard lock(async_config_mu_);
    // This decision and the one in AsyncReconcileConfig use the same lock, so no request is lost
    // between them: it is either seen here as pending or finds the running flag cleared and starts
    // a new thread. Once the run context has ended, a pending request is dropped so that shutdown
    // can join this thread.
    if (async_pending_ && !base.Done()) {
      async_pending_ = false;
      continue;
    }
    async_running_ = false;
    async_pending_ = false;
    return;
  }
}

}  // namespace hivekit::daemon
