// daemon register: the device refresh token the organisation issued for this
// machine goes to the file the daemon reads, so a device is enrolled without
// any graphical client; a daemon already running takes it up at once.
#include <algorithm>
#include <chrono>

#include "base/strings.hpp"
#include "cli/commands/daemon/service_commands.hpp"
#include "daemon/device/device.hpp"
#include "daemon/ipc/ipc.hpp"
#include "fsx/fsx.hpp"
#include "platform/fd.hpp"
#include "platform/terminal.hpp"
#include "prompt/prompt.hpp"

namespace hivekit::cli {

namespace {

constexpr char kTokenFileFlag[] = "--token-file";

// A running daemon pulls its configuration while answering "reconnect".
constexpr std::chrono::seconds kReconnectLimit{10};

Result<std::string> ReadToken(const std::vector<std::string>& args,
                              const model::GlobalOptions& opts) {
  if (auto file = OptionArg(args, kTokenFileFlag)) {
    auto text = fsx::ReadFile(*file);
    if (!text)
      return Fail(Sprintf("读取 %s 失败: %s", file->c_str(), text.error().message().c_str()));
    return std::move(*text);
  }
  if (std::ranges::find(args, kTokenFileFlag) != args.end())
    return Fail(std::string(kTokenFileFlag) + " 缺少参数值");
  if (opts.Yes && platform::IsTerminal(platform::kStdinFd))
    return Fail(
        "非交互模式无法输入 refresh token;请用 --token-file <path> 指定文件,或从标准输入传入");
  return prompt::Secret("请粘贴管理员为本设备签发的 refresh token(输入不回显):");
}

// A token travels in a request header: nothing in it may end the header.
bool PlainToken(std::string_view token) {
  return std::ranges::none_of(token, [](char c) {
    auto u = static_cast<unsigned char>(c);
    return u <= 0x20 || u == 0x7f;
  });
}

}  // namespace

model::CommandResult RunDaemonRegister(const Context& ctx, const std::vector<std::string>& args,
                                       const model::GlobalOptions& opts) {
  auto read = ReadToken(args, opts);
  if (!read) return model::CommandResult::Failure(read.error().message());
  const std::string token(TrimSpace(*read));
  if (token.empty())
    return model::CommandResult::Failure("refresh token 为空,未登记",
                                         "向管理员索取本设备的 refresh token 后重试");
  if (!PlainToken(token))
    return model::CommandResult::Failure("refresh token 含空白或控制字符,未登记");

  auto creds = daemon::device::NewCredStore();
  if (!creds) return model::CommandResult::Failure(creds.error().message());
  {
    // Never between a running daemon's reading of the old token and its
    // saving of the rotated one, which would put the old device back.
    auto held = creds->LockExchange(ctx);
    if (!held) return model::CommandResult::Failure(held.error().message());
    if (auto saved = creds->SaveRefresh(token + "\n"); !saved)
      return model::CommandResult::Failure(saved.error().message());
  }

  const bool notified =
      daemon::ipc::SendIPCArgTimeout(daemon::ipc::kCmdReconnect, "", kReconnectLimit).has_value();
  std::string message = "已登记设备 refresh token: " + creds->Path().string();
  message += notified ? "\n已通知运行中的 daemon 重新连接"
                      : "\n下一步: hivekit daemon install 安装并启动常驻服务";
  return model::CommandResult::Ok(
      std::move(message),
      model::ordered_json{{"tokenFile", creds->Path().string()}, {"daemonNotified", notified}});
}

}  // namespace hivekit::cli
