#include <ostream>

#include "base/utf8.hpp"
#include "cli/cli.hpp"

namespace hivekit::cli {

namespace {

// The explanations of a command's own options start at column 32, the global
// options' at column 22.
constexpr std::size_t kCommandOptionWidth = 30;
constexpr std::size_t kGlobalOptionWidth = 20;

void PrintGlobalOptions(std::ostream& out) {
  out << "\n全局选项:\n" << OptionsHelp(GlobalOptions(), kGlobalOptionWidth);
}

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

void PrintHelp(std::ostream& out, const Command& root) {
  out << root.Name << " - " << root.Desc << "\n\n用法: hivekit <命令> [参数] [全局选项]\n\n命令:\n";
  PrintVisibleChildren(out, root);
  PrintGlobalOptions(out);
  out << "\n运行 hivekit help <命令> 查看命令的用法和选项;hivekit --version 显示版本\n";
}

void PrintCommandHelp(std::ostream& out, const Command& cmd) {
  out << cmd.Name << " - " << cmd.Desc << '\n';
  if (!cmd.Subs.empty()) {
    out << "\n子命令:\n";
    PrintVisibleChildren(out, cmd);
  }
  if (std::string own = OptionsHelp(cmd.Options, kCommandOptionWidth); !own.empty())
    out << "\n命令选项:\n" << own;
  PrintGlobalOptions(out);
}

}  // namespace hivekit::cli
