// device: the daemon acts for a registered device, not a logged-in user. This
// package owns the device's two identity files in ~/.hivekit (the installation
// id and the rotating refresh token), the exchange of the refresh token for a
// short-lived access token with retries, the worker that keeps that token
// fresh, and the recognition of a credential the server has given up on.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "base/context.hpp"
#include "base/error.hpp"
#include "daemon/runtime/runtime.hpp"
#include "flock/flock.hpp"
#include "serverapi/serverapi.hpp"

namespace hivekit::daemon::device {

// ---- Installation id ----

// The id in ~/.hivekit/installation_id: used when its trimmed content is
// longer than 7 characters, else replaced by 32 fresh lowercase hex digits
// (file 0600, folder 0755). Errors: "生成 installationId 失败: ...", write failures.
Result<std::string> LoadOrCreateInstallationID();
// The same for the file `path`.
Result<std::string> LoadOrCreateInstallationID(const std::filesystem::path& path);

// ---- Refresh token ----

// "device_refresh_token", or "device_refresh_token.test" while the test server
// is selected (MAV_CLI_TEST), so test and production registrations never mix.
std::string RefreshTokenFileName();

// The stored device refresh token. The file is private: it is read and
// replaced without following a link at its path, and always left 0600.
class CredStore {
 public:
  explicit CredStore(std::filesystem::path path) : path_(std::move(path)) {}

  // The token, blanks trimmed; empty when there is no file.
  Result<std::string> LoadRefresh() const;
  // Replaces the file atomically. Error: "write <path>: ...".
  Status SaveRefresh(std::string_view token) const;
  // Held from loading the token until the rotated one is saved: the server
  // spends a token once, so two processes of the user (the daemon, a command
  // that needs the device) must never present the same one. Waits at most
  // 15 s. Errors: flock::Acquire's.
  Result<flock::Lock> LockExchange(const Context& ctx) const;
  const std::filesystem::path& Path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// The store for ~/.hivekit/<RefreshTokenFileName()>, the folder made (0755).
Result<CredStore> NewCredStore();

// "设备未注册(无 refresh token)": no stored token when authenticating.
inline constexpr char kNotRegistered[] = "设备未注册(无 refresh token)";
// What to do about it on a machine without the graphical client.
inline constexpr char kRegisterHint[] =
    "运行 hivekit daemon register 登记组织为本设备签发的 refresh token";

// What the daemon's local start-up establishes before it goes online.
struct LocalIdentity {
  std::string InstallID;
  CredStore Creds;
};
// Installation id, credential store, and a stored refresh token, in this
// order. No token: "设备未注册(无 refresh token);请在 GUI 登录后注册设备".
Result<LocalIdentity> InitLocal();

// A device access token for one command of this process, for what the daemon
// installed (the daemon keeps its own): the stored refresh token exchanged at
// `base_url` under the exchange lock, the rotated one saved. Errors:
// kNotRegistered, the lock's, the server's (a dead credential as RefreshAccess
// words it).
Result<std::string> ExchangeStoredToken(const Context& ctx, const CredStore& creds,
                                        std::string_view base_url);

// A failure that retrying with the same refresh token will not mend: a server
// error with code 20002 (device auth expired) or 96521 (credential invalid),
// through any wrapping.
bool IsRefreshDead(const Error& err);

// ---- Access token ----

struct Settings {
  // The token worker's period.
  std::chrono::milliseconds TokenTick{std::chrono::seconds(60)};
  // A tick refreshes once the access token expires within this time.
  std::chrono::milliseconds RefreshAhead{std::chrono::minutes(5)};
  // Start-up retry delays: the first, doubled up to the most.
  std::chrono::milliseconds FirstRetry{std::chrono::seconds(2)};
  std::chrono::milliseconds MaxRetry{std::chrono::seconds(30)};
  // Waits `delay` between start-up attempts; true when `ctx` ended first.
  // Unset: the delay, cut short by SignalRefresh.
  std::function<bool(const Context& ctx, std::chrono::milliseconds delay)> Wait;
  // Called after each wake-up of the token worker has been handled.
  std::function<void()> OnTokenWake;
  // The server's API base URL. Unset: the current environment's (httpx).
  std::function<std::string()> BaseURL;
};

// The device's access token and the work that keeps it. Thread-safe: the
// current token is read from any thread; refreshes run on one thread at a time
// (the start-up task, then only the token worker), so a rotated refresh token
// is never used twice.
class Session {
 public:
  // `log` and `status` must outlive the session.
  Session(CredStore creds, runtime::Logger& log, runtime::StatusWriter& status,
          Settings settings = {});

  // Exchanges `refresh_token` for an access token, saves the rotated refresh
  // token (a reply without a non-blank one keeps the stored token), then
  // adopts the new access token, expiry and device id. A dead
  // credential: "设备凭证已失效或绑定用户失权,请重新登录或到 Web 端确认账号权限: ...";
  // a save failure is returned and the new access token is not adopted.
  Result<serverapi::DeviceCredentialsVo> RefreshAccess(const Context& ctx,
                                                       std::string_view refresh_token);
  // One authentication with the stored token (kNotRegistered when none).
  Status InitAuth(const Context& ctx);
  // Authenticates, retrying after 2, 4, 8, 16, 30, 30 ... s (a SignalRefresh
  // meanwhile retries at once); a dead credential also writes status
  // "credential_expired". True once authenticated, false when the context
  // ended first.
  bool AuthWithRetry(const Context& ctx);
  // Until the context ends: refreshes on every SignalRefresh, and on each tick
  // whose access token expires within RefreshAhead (never for expiry 0).
  void TokenWorker(const Context& ctx);
  // One refresh with the stored token; success writes status "running", a dead
  // credential "credential_expired"; failures are logged, never returned.
  void DoRefresh(const Context& ctx);
  // Asks for a refresh with the stored token now: the token worker's, or the
  // next start-up attempt's; a request already waiting absorbs it.
  void SignalRefresh();

  // A new server client carrying the current access token (empty before the
  // first authentication); build one per operation.
  serverapi::Client APIClient() const;
  std::string CurrentAccess() const;
  std::string CurrentDeviceID() const;
  // ms since 1970-01-01 UTC; 0 when unknown.
  std::int64_t AccessExpiry() const;

 private:
  enum class Wake { kTick, kForced, kDone };
  Wake WaitTickOrSignal(const Context& ctx, std::chrono::milliseconds period);
  std::string BaseURL() const;

  CredStore creds_;
  runtime::Logger& log_;
  runtime::StatusWriter& status_;
  Settings settings_;

  mutable std::shared_mutex mu_;
  std::string access_;
  std::int64_t access_exp_ = 0;
  std::string device_id_;

  std::mutex signal_mu_;
  std::condition_variable signal_cv_;
  bool refresh_pending_ = false;
};

}  // namespace hivekit::daemon::device
