#include <algorithm>
#include <chrono>

#include "base/strings.hpp"
#include "daemon/device/device.hpp"
#include "httpx/httpx.hpp"

namespace hivekit::daemon::device {

namespace {

using std::chrono::milliseconds;

std::int64_t NowMillis() {
  return std::chrono::duration_cast<milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

double Seconds(milliseconds d) { return std::chrono::duration<double>(d).count(); }

// The refresh token exchanged at the server and the rotated one saved; the
// caller holds the exchange lock.
Result<serverapi::DeviceCredentialsVo> Exchange(const Context& ctx, const CredStore& creds,
                                                std::string_view base_url,
                                                std::string_view refresh_token) {
  runtime::RegisterSecret(refresh_token);
  serverapi::Client anonymous(httpx::New(base_url, ""));
  auto fresh = anonymous.RefreshDeviceToken(ctx, refresh_token);
  if (!fresh) {
    if (IsRefreshDead(fresh.error()))
      return Wrap("设备凭证已失效或绑定用户失权,请重新登录或到 Web 端确认账号权限", fresh.error());
    return std::unexpected(std::move(fresh).error());
  }
  runtime::RegisterSecret(fresh->AccessToken);
  // The server has already rotated the refresh token: unless the new one is
  // on disk, the next start would present a spent one. A server that does not
  // rotate on every call sends none, and the stored one stays the credential.
  if (!TrimSpace(fresh->RefreshToken).empty()) {
    runtime::RegisterSecret(fresh->RefreshToken);
    HK_TRY(creds.SaveRefresh(fresh->RefreshToken));
  }
  return fresh;
}

}  // namespace

Result<std::string> ExchangeStoredToken(const Context& ctx, const CredStore& creds,
                                        std::string_view base_url) {
  HK_TRY_ASSIGN(auto held, creds.LockExchange(ctx));
  HK_TRY_ASSIGN(auto token, creds.LoadRefresh());
  if (token.empty()) return Fail(kNotRegistered);
  HK_TRY_ASSIGN(auto fresh, Exchange(ctx, creds, base_url, token));
  return fresh.AccessToken;
}

Session::Session(CredStore creds, runtime::Logger& log, runtime::StatusWriter& status,
                 Settings settings)
    : creds_(std::move(creds)), log_(log), status_(status), settings_(std::move(settings)) {}

std::string Session::BaseURL() const {
  return settings_.BaseURL ? settings_.BaseURL() : httpx::ResolveAPIBaseURL();
}

Result<serverapi::DeviceCredentialsVo> Session::RefreshAccess(const Context& ctx,
                                                              std::string_view refresh_token) {
  HK_TRY_ASSIGN(auto creds, Exchange(ctx, creds_, BaseURL(), refresh_token));
  {
    std::unique_lock lock(mu_);
    access_ = creds.AccessToken;
    access_exp_ = creds.AccessTokenExpireAt;
    device_id_ = creds.DeviceID;
  }
  return creds;
}

Status Session::InitAuth(const Context& ctx) {
  HK_TRY_ASSIGN(auto held, creds_.LockExchange(ctx));
  HK_TRY_ASSIGN(auto token, creds_.LoadRefresh());
  if (token.empty()) return Fail(kNotRegistered);
  HK_TRY(RefreshAccess(ctx, token));
  return {};
}

bool Session::AuthWithRetry(const Context& ctx) {
  milliseconds delay = settings_.FirstRetry;
  while (!ctx.Done()) {
    auto done = InitAuth(ctx);
    if (done) return true;
    if (ctx.Done()) return false;
    const std::string& why = done.error().message();
    if (IsRefreshDead(done.error())) {
      log_.Warnf("设备凭证暂不可用(保持在线,将持续重试,%.0fs 后): %s", Seconds(delay), why.c_str());
      status_.Write("credential_expired", why);
    } else {
      log_.Warnf("鉴权暂时失败(将重试,%.0fs 后): %s", Seconds(delay), why.c_str());
    }
    // A refresh asked for meanwhile (a token just registered) tries again at once.
    const bool ended =
        settings_.Wait ? settings_.Wait(ctx, delay) : WaitTickOrSignal(ctx, delay) == Wake::kDone;
    if (ended) return false;
    delay = std::min(delay * 2, settings_.MaxRetry);
  }
  return false;
}

void Session::SignalRefresh() {
  {
    std::lock_guard lock(signal_mu_);
    // The flag outlives the notification, so a signal sent while the worker is busy refreshing is
    // found at its next wait; several such signals merge into one.
    refresh_pending_ = true;
  }
  signal_cv_.notify_all();
}

Session::Wake Session::WaitTickOrSignal(const Context& ctx, milliseconds period) {
  // The context has no hook to wake this wait, so it is looked at every
  // slice; a forced refresh wakes the wait at once.
  constexpr milliseconds kSlice{50};
  auto deadline = std::chrono::steady_clock::now() + period;
  std::unique_lock lock(signal_mu_);
  while (true) {
    if (ctx.Done()) return Wake::kDone;
    if (refresh_pending_) {
      refresh_pending_ = false;
      return Wake::kForced;
    }
    auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return Wake::kTick;
    signal_cv_.wait_for(lock,
                        std::min<std::chrono::steady_clock::duration>(deadline - now, kSlice));
  }
}

void Session::TokenWorker(const Context& ctx) {
  while (true) {
    Wake wake = WaitTickOrSignal(ctx, settings_.TokenTick);
    if (wake == Wake::kDone) return;
    if (wake == Wake::kForced) {
      DoRefresh(ctx);
    } else {
      std::int64_t exp = AccessExpiry();
      if (exp != 0 && exp - NowMillis() <= settings_.RefreshAhead.count()) DoRefresh(ctx);
    }
    if (settings_.OnTokenWake) settings_.OnTokenWake();
  }
}

void Session::DoRefresh(const Context& ctx) {
  auto refreshed = [&]() -> Result<std::optional<serverapi::DeviceCredentialsVo>> {
    HK_TRY_ASSIGN(auto held, creds_.LockExchange(ctx));
    auto token = creds_.LoadRefresh();
    if (!token || token->empty()) return std::nullopt;
    HK_TRY_ASSIGN(auto fresh, RefreshAccess(ctx, *token));
    return std::optional(std::move(fresh));
  }();
  if (refreshed && !*refreshed) return;
  if (refreshed) {
    status_.Write("running", "");
    return;
  }
  const std::string& why = refreshed.error().message();
  if (IsRefreshDead(refreshed.error())) {
    log_.Warnf("设备凭证暂不可用(保持在线,将持续重试): %s", why.c_str());
    status_.Write("credential_expired", why);
  } else {
    log_.Warnf("access 续期暂时失败(将重试): %s", why.c_str());
  }
}

serverapi::Client Session::APIClient() const {
  // The access token is read at this call, so ask for a new client after a refresh.
  return serverapi::Client(httpx::New(BaseURL(), "", {httpx::WithDeviceToken(CurrentAccess())}));
}

std::string Session::CurrentAccess() const {
  std::shared_lock lock(mu_);
  return access_;
}

std::string Session::CurrentDeviceID() const {
  std::shared_lock lock(mu_);
  return device_id_;
}

std::int64_t Session::AccessExpiry() const {
  std::shared_lock lock(mu_);
  return access_exp_;
}

}  // namespace hivekit::daemon::device
