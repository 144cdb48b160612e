#include <ostream>

#include "base/strings.hpp"
#include "base/utf8.hpp"
#include "cli/cli.hpp"

namespace hivekit::cli {

namespace {

// Also the source of the global options that shell completion offers.
constexpr char kGlobalOptions[] =
    "\n全局选项:\n"
    "  --json              JSON 格式输出\n"
    "  -y, --yes           非交互式模式\n"
    "  -a, --agent <a>     指定目标 Agent\n"
    "  --scope <s>         安装范围 (user|project, 默认 user)\n"
    "  --verbose           打印 debug 日志\n";

// "  %-12s %s\n": the name padded to 12 characters (counted as code points, not
// bytes), a blank, the description.
void PrintEntry(std::ostream& out, const Command& cmd) {
  size_t runes = RuneCount(cmd.Name);
  out << "  " << cmd.Name;
  for (size_t i = runes; i < 12; ++i) out << ' ';
  out << ' ' << cmd.Desc << '\n';
}

void PrintVisibleChildren(std::ostream& out, const Command& cmd) {
  for (const Command& sub : cmd.Subs)
    if (!sub.Name.starts_with("__")) PrintEntry(out, sub);
}

}  // namespace

std::string_view internal::GlobalOptionsHelp() { return kGlobalOptions; }

void PrintHelp(std::ostream& out, const Command& root) {
  out << root.Name << " - " << root.Desc << "\n\n用法: hivekit <命令> [参数] [全局选项]\n\n命令:\n";
  PrintVisibleChildren(out, root);
  out << kGlobalOptions;
}

void PrintCommandHelp(std::ostream& out, const Command& cmd) {
  out << cmd.Name << " - " << cmd.Desc << '\n';
  if (!cmd.Subs.empty()) {
    out << "\n子命令:\n";
    PrintVisibleChildren(out, cmd);
  }
  if (!TrimSpace(cmd.LocalFlags).empty()) out << "\n命令选项:\n" << cmd.LocalFlags;
  out << kGlobalOptions;
}

}  // namespace hivekit::cli
