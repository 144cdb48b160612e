// daemon: the background subscriber. It keeps the resources on one device in
// step with what the registry server assigns to the device: it authenticates
// the device, pulls the desired configuration, replays missed events, follows
// the live event stream, beats every 30 s, scans the installed resources for
// newer versions every 15 min, and runs the planned installs, updates and
// removals one at a time through the install and remove functions its options
// carry (the command layer's, which never ask anything). It answers the
// IPC endpoint for other processes of the user. The state files, the planner,
// the credentials, the runtime files and the endpoint are its sub-packages';
// this one owns the Daemon record, its start-up and shutdown, and its tasks.
//
//   daemon::RunDaemon(ctx, {.Version = "2.4.10", .Install = ..., .Remove = ...});
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"
#include "daemon/device/device.hpp"
#include "daemon/ipc/ipc.hpp"
#include "daemon/reconcile/reconcile.hpp"
#include "daemon/runtime/runtime.hpp"
#include "daemon/store/store.hpp"
#include "platform/netif.hpp"
#include "serverapi/serverapi.hpp"

namespace hivekit::daemon {

// ---- Actions ----

// Installs `name` at `version` into the user scope with the device's access
// token. Must never ask anything: nobody answers a daemon. A failure keeps its
// error's kind (a refusal for the device's user is recognised by it) and its
// suggestion, which the log shows with the message.
using InstallAction =
    std::function<Outcome<void>(const Context& ctx, std::string_view name, std::string_view version,
                                std::string_view device_token)>;
// Removes `name` from the user scope, never asking.
using RemoveAction = std::function<Outcome<void>(const Context& ctx, std::string_view name)>;

// An action whose function is not given fails with these.
inline constexpr char kInstallHookUnset[] = "安装钩子未接线(SetActionHooks)";
inline constexpr char kRemoveHookUnset[] = "卸载钩子未接线(SetActionHooks)";
// subscribeGroup / unsubscribeGroup before the device is authenticated, and
// after the server refused the device credential (96521).
inline constexpr char kNotAuthenticated[] =
    "设备鉴权尚未完成(设备凭证不可用),请稍候重试;"
    "若持续如此请到「订阅更新」查看凭证状态或重新注册设备";
inline constexpr char kCredentialExpired[] =
    "设备凭证已过期,已触发自动续期,请稍后重试(若持续失败请到「订阅更新」重新注册设备)";
// The status detail after an install was refused with 96505.
inline constexpr char kUserForbiddenDetail[] =
    "设备绑定用户已离职或失去 skill_access,自动安装已暂停;请到 Web 端确认账号与权限后自动恢复";

// ---- Settings ----

struct Options {
  // Identity of the running executable, reported in status and IPC replies.
  std::string Version, Build, Artifact;
  bool Verbose = false;
  // Inside the system service handler: IPC "shutdown" is refused.
  bool IsService = false;
  std::string ServiceLevel;  // "user", "system" or empty

  // What an install or remove action runs.
  InstallAction Install;
  RemoveAction Remove;

  // Periods; tests shorten them.
  std::chrono::milliseconds HeartbeatPeriod{std::chrono::seconds(30)};
  std::chrono::milliseconds InstalledScanPeriod{std::chrono::minutes(15)};
  std::chrono::milliseconds StreamFirstRetry{std::chrono::seconds(2)};
  std::chrono::milliseconds StreamMaxRetry{std::chrono::seconds(30)};
  std::chrono::milliseconds GroupCallLimit{std::chrono::seconds(20)};
  std::chrono::milliseconds AfterSubscribeLimit{std::chrono::seconds(60)};
  // Token worker period, authentication retry delays, the server's base URL.
  device::Settings Device;

  // Where log lines go; empty: standard error plus ~/.hivekit/logs/daemon.log.
  std::shared_ptr<runtime::LogOutput> LogOutput;
  // The LAN address sent with heartbeats; empty: LocalLanIP().
  std::function<std::string()> LanIP;
  // The user allowed on the endpoint besides this one and root (--user-sid).
  std::optional<platform::Uid> TargetUid;
  // Where the endpoint listens; empty: ipc::DefaultEndpoint().
  std::optional<ipc::Endpoint> Where;
  // Reports each reconnect delay of the event stream before it is waited out.
  std::function<void(std::chrono::milliseconds)> OnStreamRetry;
};

// ---- LAN address ----

// The first private IPv4 address (10/8, 172.16/12, 192.168/16) of the
// interfaces that are up, not loopback and not named utun*, awdl*, llw* or
// bridge* (any case), else their first other IPv4 address, else "". An
// IPv4-mapped IPv6 address counts as IPv4.
std::string PickLanIP(const std::vector<platform::InterfaceAddress>& addresses);
// PickLanIP over this machine's interfaces ("" when they cannot be listed).
std::string LocalLanIP();

// ---- Records as JSON (IPC data) ----

// AgentMeVo with the server's keys in its order.
nlohmann::ordered_json MeToJSON(const serverapi::AgentMeVo& me);
// PendingAction with the state file's keys in its order.
nlohmann::ordered_json ActionToJSON(const store::PendingAction& a);

// ---- The daemon ----

// A wake-up queue of capacity 1 carrying no data: a signal sent while one
// waits is dropped.
class WakeQueue {
 public:
  void Signal();
  // True once a signal was taken; false when `ctx` ended first.
  bool Wait(const Context& ctx);

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool pending_ = false;
};

class Daemon : public ipc::Handler {
 public:
  explicit Daemon(Options options);
  ~Daemon() override;
  Daemon(const Daemon&) = delete;
  Daemon& operator=(const Daemon&) = delete;

  // The whole life: single-instance lock, pid file, local initialisation,
  // endpoint, then authentication, start-up sync, the workers and the event
  // stream until `ctx` ends or Cancel is called. Never fails; every failure
  // is logged (and a failed initialisation leaves status "stopped").
  void Run(const Context& ctx);

  // State store, installation id, credential store with a stored refresh
  // token, then the planner, processor and bindings. Run does this; tests may
  // call it (and Authenticate) to drive single operations without the tasks.
  Status InitLocal();
  // Authentication with retries; false when `ctx` ended first.
  bool Authenticate(const Context& ctx);

  // -- Operations (the IPC handler and the tasks use them) --

  // Pulls the desired configuration and queues what it calls for. The
  // planned actions are queued before the configuration and the revision
  // are saved, so a queue that cannot be written fails the pull and leaves
  // the revision for the next pull to retry.
  Status PullAndReconcileConfig(const Context& ctx);
  // One page of missed events from the cursor; an expired cursor falls back
  // to a full reconcile.
  Status ReplayEvents(const Context& ctx);
  // Subscribes the device to the group (unsubscribes it), updates the cached
  // device record and requests one more configuration pass in the background.
  Status Subscribe(const Context& ctx, std::string_view group);
  Status Unsubscribe(const Context& ctx, std::string_view group);
  // A copy of the last device record from the server, or none.
  std::optional<serverapi::AgentMeVo> CachedMe() const;
  void SignalWork();
  // Stops the daemon (cancels its run context).
  void Cancel();

  // -- Single steps (tasks and tests) --

  // Subscription switch, stale configuration, replay, start-up reconcile,
  // then a work signal; failures are logged.
  void StartupSync(const Context& ctx);
  // Plans and queues updates for installed resources with a newer version.
  void ScanInstalledUpdates(const Context& ctx);
  // One skill event; the cursor advances only when the event was dealt with
  // (false: it was not, and must be seen again).
  bool HandleSkillEvent(const Context& ctx, const serverapi::SkillEventVo& event);
  // One event of the live stream, by its event name.
  void DispatchStreamEvent(const Context& ctx, const serverapi::SSEEvent& event);

  // The current access token ("" before authentication) and device id.
  std::string CurrentAccess() const;
  std::string CurrentDeviceID() const;
  // Asks the token worker for an immediate refresh.
  void SignalRefresh();
  // The state store (after InitLocal).
  const store::Store& Store() const { return *st_; }

  // -- ipc::Handler --
  Result<nlohmann::ordered_json> GetStatus(const Context& ctx) override;
  Result<nlohmann::ordered_json> GetMe(const Context& ctx) override;
  Status Shutdown(const Context& ctx) override;
  Status SyncConfiguration(const Context& ctx) override;
  Status Reconnect(const Context& ctx) override;
  Status CheckUpdates(const Context& ctx) override;
  Result<nlohmann::ordered_json> GetPendingActions(const Context& ctx) override;
  Result<nlohmann::ordered_json> SubscribeGroup(const Context& ctx,
                                                std::string_view group) override;
  Result<nlohmann::ordered_json> UnsubscribeGroup(const Context& ctx,
                                                  std::string_view group) override;

 private:
  void RunLocked(const Context& ctx);
  Status EnsureStatusWriter();
  void MainTask();
  void ActionWorker();
  void HeartbeatWorker();
  void Heartbeat(const Context& ctx);
  void InstalledScanWorker();
  void StreamLoop();
  // Whether a connection was established, and why it ended.
  std::pair<bool, Error> StreamOnce(const Context& ctx);

  void RefreshSubEnabled(const Context& ctx);
  Status SyncConfigIfStale(const Context& ctx);
  Status StartupReconcile(const Context& ctx);
  void HandleConfigRevision(const Context& ctx, std::string_view data, const char* failure);
  // Upserts `actions` into the queue under the queue lock, saved once;
  // `never_below_pending` skips an install or update whose resource already
  // waits for a higher version.
  Status EnqueueActions(const std::vector<store::PendingAction>& actions,
                        bool never_below_pending = false);
  // The same, logging a failure instead of returning it.
  bool EnqueueOrWarn(const std::vector<store::PendingAction>& actions,
                     bool never_below_pending = false);
  Result<store::ClientState> LoadClientState();
  Status UpdateClientState(const std::function<void(store::ClientState&)>& change);
  Status GroupChange(const Context& ctx, std::string_view group, bool subscribe);
  void UpdateCachedGroup(std::string_view group_id, bool subscribe);
  void AsyncReconcileConfig();
  void AsyncReconcileLoop();
  void NoteUserForbidden(std::string_view name, const Error& err);
  void WriteStatus(std::string_view state, std::string_view detail);
  bool Paused() const;
  std::string LanIP() const;
  Context RunContext() const;

  class RegistryAdapter;
  class ExecAdapter;
  class LogNotifier;
  class LoggerAdapter;

  Options opts_;
  runtime::Logger log_;
  std::optional<store::Store> st_;
  std::string executable_;
  std::string install_id_;
  std::unique_ptr<runtime::StatusWriter> status_;
  std::unique_ptr<device::Session> session_;

  // Guards sub_enabled_ and me_; never held across a server call.
  mutable std::shared_mutex mu_;
  bool sub_enabled_ = false;
  std::optional<serverapi::AgentMeVo> me_;

  std::mutex config_sync_mu_;
  std::mutex async_config_mu_;
  bool async_running_ = false;
  bool async_pending_ = false;
  std::thread async_thread_;
  std::mutex client_state_mu_;

  mutable std::mutex run_mu_;  // guards run_ctx_ and cancel_
  std::optional<Context> run_ctx_;
  Context::Canceller cancel_;
  std::atomic<bool> cancel_requested_{false};

  std::optional<reconcile::Reconciler> rec_;
  std::unique_ptr<reconcile::Processor> proc_;
  WakeQueue work_;
};

// The entry of `daemon run` and the service handler: builds a Daemon from
// `options` and runs it until `ctx` ends or it is told to stop. Always
// succeeds.
Status RunDaemon(const Context& ctx, Options options);

}  // namespace hivekit::daemon
