#include "cli/cli.hpp"
#include "cli/commands/commands.hpp"

namespace hivekit::cli {

namespace {

Command Leaf(std::string name, std::string desc, Handler run,
             std::span<const Option> options = {}) {
  return Command{std::move(name), std::move(desc), std::move(run), {}, options};
}

}  // namespace

Command Root(const BuildIdentity& build) {
  return Command{
      "hivekit",
      "团队内部 AI Agent 资源的统一包管理器",
      nullptr,
      {
          Leaf("find", "搜索资源", RunFind, FindOptions()),
          Leaf("add", "安装资源 / 从锁文件恢复", RunAdd, AddOptions()),
          Leaf("list", "列出已安装资源 / 查看详情", RunList, ListOptions()),
          Leaf("remove", "卸载资源", RunRemove, RemoveOptions()),
          Leaf("disable", "停用资源(摘链/删注入,保留记录)", RunDisable),
          Leaf("enable", "激活已停用的资源(重建链/注回配置)", RunEnable),
          Leaf("login", "登录 MAV(飞书授权,凭证写入共享加密文件)", RunLogin, LoginOptions()),
          Leaf("logout", "登出并清除本地凭证", RunLogout),
          Leaf("doctor", "环境诊断", RunDoctor),
          Leaf("init", "初始化资源模板", RunInit, InitOptions()),
          Leaf("publish", "发布资源到服务器", RunPublish, PublishOptions()),
          Leaf("updateall", "更新所有已安装资源到最新版本（强制重拉源，忽略锁里 ref）",
               RunUpdateAll, UpdateAllOptions()),
          Leaf("outdated", "列出已安装资源的当前版本与可用的最新版本（不下载）", RunOutdated),
          Leaf("completion", "输出 shell 补全脚本(bash|zsh|fish)", RunCompletion),
          Leaf("__bootstrap", "首次引导：配置默认索引并安装 hivekit skill（隐藏命令）",
               RunBootstrap),
          DaemonCommand(build),
      },
      {}};
}

}  // namespace hivekit::cli
