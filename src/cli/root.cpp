#include "cli/cli.hpp"
#include "cli/commands/commands.hpp"

namespace hivekit::cli {

namespace {

Command Leaf(std::string name, std::string desc, Handler run, std::string local_flags = {}) {
  return Command{std::move(name), std::move(desc), std::move(run), {}, std::move(local_flags)};
}

constexpr char kAddFlags[] =
    "  --type <skill|plugin|mcp>     显式声明资源类型(不传则按包内组件结构推断)\n"
    "  --force                       安装目标处已有不属于 hivekit 的同名目录或 MCP server 时,"
    "先将其备份到 ~/.hivekit/backup/ 下\n"
    "  --plugin <name>               从 Claude Code Marketplace(含 .claude-plugin/marketplace.json "
    "的目录或 git 仓库)安装其中名为 name 的 plugin\n";

constexpr char kRemoveFlags[] =
    "  --purge-data                  一并清理 Claude Plugin 的数据目录(默认保留)\n";

constexpr char kPublishFlags[] =
    "  --type <skill|plugin|mcp>     显式声明资源类型(不传则按包内组件结构推断)\n"
    "  --dry-run                     仅校验与预览,不实际发布\n"
    "  --release-note <文本>         本次更新说明(可重复,每条一行;不传则无更新说明)\n"
    "  --release-note-file <path>    读文件全文作为一条更新说明(换行保留;可与 --release-note "
    "并用合并)\n"
    "  --set-version <版本>          只有 SKILL.md 的目录要发布的版本(不传则取 front matter 的 "
    "metadata.version)\n";

constexpr char kFindFlags[] =
    "  --type <skill|plugin|mcp>     只搜索该类型的资源\n"
    "  --category <category>         只搜索该分类的资源\n"
    "  --tag <tag>                   只搜索带该标签的资源\n"
    "  --author <author>             只搜索该作者的资源\n";

constexpr char kListFlags[] =
    "  --remote [<source>]           列出服务器上可安装的资源(按类型分组),而非本机已安装的;"
    "给出目录或 git 地址时列出该 Claude Code Marketplace 提供的 plugin\n"
    "  --type <skill|plugin|mcp>     只列出该类型的资源\n";

// login reads no words of its own; what changes it are two global options.
constexpr char kLoginFlags[] =
    "  -y, --json                    非交互:无有效登录时不打开浏览器授权,直接失败\n";

constexpr char kInitFlags[] =
    "  --type <skill|mcp>            资源类型(不传则交互选择;-y 时默认 skill)\n";

constexpr char kUpdateAllFlags[] =
    "  --type <skill|plugin|mcp>     只更新该类型的资源(不传则更新全部)\n";

}  // namespace

Command Root(const BuildIdentity& build) {
  return Command{
      "hivekit",
      "团队内部 AI Agent 资源的统一包管理器",
      nullptr,
      {
          Leaf("find", "搜索资源", RunFind, kFindFlags),
          Leaf("add", "安装资源 / 从锁文件恢复", RunAdd, kAddFlags),
          Leaf("list", "列出已安装资源 / 查看详情", RunList, kListFlags),
          Leaf("remove", "卸载资源", RunRemove, kRemoveFlags),
          Leaf("disable", "停用资源(摘链/删注入,保留记录)", RunDisable),
          Leaf("enable", "激活已停用的资源(重建链/注回配置)", RunEnable),
          Leaf("login", "登录 MAV(飞书授权,凭证写入共享加密文件)", RunLogin, kLoginFlags),
          Leaf("logout", "登出并清除本地凭证", RunLogout),
          Leaf("doctor", "环境诊断", RunDoctor),
          Leaf("init", "初始化资源模板", RunInit, kInitFlags),
          Leaf("publish", "发布资源到服务器", RunPublish, kPublishFlags),
          Leaf("updateall", "更新所有已安装资源到最新版本（强制重拉源，忽略锁里 ref）",
               RunUpdateAll, kUpdateAllFlags),
          Leaf("completion", "输出 shell 补全脚本(bash|zsh|fish)", RunCompletion),
          Leaf("__bootstrap", "首次引导：配置默认索引并安装 hivekit skill（隐藏命令）",
               RunBootstrap),
          DaemonCommand(build),
      },
      {}};
}

}  // namespace hivekit::cli
