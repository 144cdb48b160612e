/*
 * Logs a user in by giving the browser a random code and polling the server with the same code
 * until it yields a login. RunLogin reports what DoLogin returns, and DoLogin runs RunLoginFlow
 * with its default settings. The order inside the flow matters: a stored login is tried before
 * non-interactive use is refused, the page is opened before polling starts, and a new login is
 * saved before it is returned.
 */
#include "cli/commands/login.hpp"

#include <openssl/rand.h>

#include <chrono>
#include <string>

#include "authstore/authstore.hpp"
#include "base/strings.hpp"
#include "cli/commands/commands.hpp"
#include "httpx/httpx.hpp"
#include "logx/logx.hpp"
#include "platform/browser.hpp"
#include "registry/registry.hpp"
#include "serverapi/serverapi.hpp"

namespace hivekit::cli {

namespace {

// login reads no words of its own; what changes it are two global options.
constexpr Option kLoginOptions[] = {
    {"-y, --json", "", "非交互:无有效登录时不打开浏览器授权,直接失败"},
};

// The login code binds the browser's authorisation to this process: whoever
// knows it can collect the login, so it comes from the cryptographic source.
Result<std::string> NewCode() {
  unsigned char bytes[16];
  // RAND_bytes returns 1 only on success; on anything else the buffer must not be used. The 16
  // bytes become 32 hex digits.
  if (RAND_bytes(bytes, sizeof bytes) != 1) return Fail("生成登录码失败: 随机数不可用");
  std::string code;
  for (unsigned char b : bytes) code += Sprintf("%02x", b);
  return code;
}

}  // namespace

std::span<const Option> LoginOptions() { return kLoginOptions; }

namespace internal {

// Larger units bring the smaller ones with them, even at zero: 3600000 ms gives "1h0m0s" and 90500
// ms gives "1m30.5s". Below one second the plain millisecond count is written.
std::string FormatDuration(std::chrono::milliseconds d) {
  long long ms = d.count();
  if (ms == 0) return "0s";
  if (ms < 1000) return std::to_string(ms) + "ms";
  std::string out;
  if (ms >= 3600000) out += std::to_string(ms / 3600000) + "h";
  if (ms >= 60000) out += std::to_string(ms / 60000 % 60) + "m";
  std::string seconds = std::to_string(ms / 1000 % 60);
  if (long long frac = ms % 1000; frac != 0) {
    // Padded to three digits so the zeros after the point survive: 1050 ms leaves 50, written
    // "050" and trimmed to "05", giving "1.05s". The trimming stops because the fraction is not
    // zero.
    std::string digits = Sprintf("%03lld", frac);
    while (digits.back() == '0') digits.pop_back();
    seconds += "." + digits;
  }
  return out + seconds + "s";
}

Result<LoginOutcome> RunLoginFlow(const Context& ctx, const model::GlobalOptions& opts,
                                  const LoginSettings& settings) {
  if (settings.ReuseExisting) {
    // A damaged file is passed over here: a successful login replaces it.
    auto current = authstore::Load();
    if (current && *current && authstore::IsValid(**current))
      return LoginOutcome{std::move(**current), true};
  }
  // Placed after the stored login is tried, so --json and -y still succeed while that login is
  // valid.
  if (opts.JSON || opts.Yes)
    return Fail("非交互模式无法登录(需浏览器授权);请在交互终端运行 hivekit login");

  HK_TRY_ASSIGN(const std::string code, NewCode());
  std::string api_url = registry::ServerURL();
  std::string url = serverapi::BuildAuthorizeURL(api_url, registry::WebURL(), code);
  logx::Info("请在浏览器完成飞书授权(未自动打开可手动访问):");
  logx::Info("  " + url);
  auto opened = settings.OpenBrowser ? settings.OpenBrowser(url) : platform::OpenBrowser(url);
  // Only a warning, because the address has been printed and the user can open it by hand while
  // polling goes on.
  if (!opened) logx::Warn("自动打开浏览器失败(请手动打开上面的链接): " + opened.error().message());
  logx::Info("等待授权完成...");

  serverapi::Client api(httpx::New(api_url, ""));
  // The steady clock keeps the limit unaffected by changes to the system time.
  auto deadline = std::chrono::steady_clock::now() + settings.Limit;
  for (;;) {
    auto polled = api.PollOIDCToken(ctx, code);
    if (!polled) return Wrap("轮询登录态失败", polled.error());
    if (*polled) {
      if (auto saved = authstore::Save(**polled); !saved)
        return Wrap("写入凭证失败", saved.error());
      return LoginOutcome{std::move(**polled), false};
    }
    // Tested after a poll, so even a zero limit gets one try, and a login granted during the last
    // wait is still collected.
    if (std::chrono::steady_clock::now() > deadline)
      return Fail("登录超时(" + FormatDuration(settings.Limit) + " 内未完成授权)");
    // A true result means the context ended during the wait, and its error is what the user sees.
    if (ctx.WaitFor(settings.PollInterval)) return Wrap("轮询登录态失败", ctx.Err());
  }
}

}  // namespace internal

Result<LoginOutcome> DoLogin(const Context& ctx, const model::GlobalOptions& opts) {
  return internal::RunLoginFlow(ctx, opts, {});
}

model::CommandResult RunLogin(const Context& ctx, const std::vector<std::string>&,
                              const model::GlobalOptions& opts) {
  auto outcome = DoLogin(ctx, opts);
  if (!outcome) return model::CommandResult::Failure(outcome.error().message());
  const auto& user = outcome->User;
  // The stored token is left out of the printed data.
  model::ordered_json data = {{"userId", user.UserID},
                              {"username", user.Username},
                              {"larkUserId", user.LarkUserID},
                              {"reused", outcome->Reused}};
  std::string message = outcome->Reused ? "已登录: " + user.Username
                                        : "Login Success!,Login UserName: " + user.Username;
  return model::CommandResult::Ok(std::move(message), std::move(data));
}

}  // namespace hivekit::cli
