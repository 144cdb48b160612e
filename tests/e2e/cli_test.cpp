// The front end as a user meets it: help, version, identity, option errors,
// unknown commands and the two special entry modes.
#include <gtest/gtest.h>

#include <algorithm>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "e2e/e2e.hpp"
#include "support/resource_fixture.hpp"

namespace hivekit::e2e {
namespace {

using Args = std::vector<std::string>;

// Both help texts below embed this block, and the per-command help test searches for it whole. It
// opens with a newline so that a blank line separates it from the text before. Every comparison is
// byte for byte, so column spacing and the mix of ASCII and full-width punctuation matter.
constexpr char kGlobalOptions[] =
    "\n全局选项:\n"
    "  --json              JSON 格式输出\n"
    "  -y, --yes           非交互式模式\n"
    "  -a, --agent <a>     指定目标 Agent\n"
    "  --scope <s>         安装范围 (user|project, 默认 user)\n"
    "  --verbose           打印 debug 日志\n";

// The whole of standard output is compared with this, both for plain help and for unknown
// commands, so adding or rewording a command means changing it here too. The explicit std::string
// is needed because two character arrays cannot be joined with +.
const std::string kMainHelp =
    std::string(
        "hivekit - 团队内部 AI Agent 资源的统一包管理器\n"
        "\n"
        "用法: hivekit <命令> [参数] [全局选项]\n"
        "\n"
        "命令:\n"
        "  find         搜索资源\n"
        "  add          安装资源 / 从锁文件恢复\n"
        "  list         列出已安装资源 / 查看详情\n"
        "  remove       卸载资源\n"
        "  disable      停用资源(摘链/删注入,保留记录)\n"
        "  enable       激活已停用的资源(重建链/注回配置)\n"
        "  login        登录 MAV(飞书授权,凭证写入共享加密文件)\n"
        "  logout       登出并清除本地凭证\n"
        "  doctor       环境诊断\n"
        "  init         初始化资源模板\n"
        "  publish      发布资源到服务器\n"
        "  updateall    更新所有已安装资源到最新版本（强制重拉源，忽略锁里 ref）\n"
        "  outdated     列出已安装资源的当前版本与可用的最新版本（不下载）\n"
        "  completion   输出 shell 补全脚本(bash|zsh|fish)\n"
        "  daemon       设备订阅常驻服务(SSE 订阅 / 自动同步安装)\n") +
    kGlobalOptions + "\n运行 hivekit help <命令> 查看命令的用法和选项;hivekit --version 显示版本\n";

// Unlike the main help, this ends right after the global options, with no closing hint line.
const std::string kDaemonHelp =
    std::string(
        "daemon - 设备订阅常驻服务(SSE 订阅 / 自动同步安装)\n"
        "\n"
        "子命令:\n"
        "  run          前台运行订阅主循环(阻塞至退出)\n"
        "  status       查看 daemon 运行态\n"
        "  restart-if-outdated 仅在运行中的 daemon 版本过旧时安全重启\n"
        "  install      安装并启动常驻服务(默认用户级;加 --system 装系统级,需管理员)\n"
        "  start        启动常驻服务(默认用户级;加 --system 作用于系统级)\n"
        "  stop         停止常驻服务但保留安装(默认用户级;加 --system 作用于系统级)\n"
        "  restart      重启常驻服务(默认用户级;加 --system 作用于系统级)\n"
        "  uninstall    停止并卸载常驻服务(默认用户级;加 --system 卸载系统级)\n"
        "  register     登记组织为本设备签发的 refresh token(无需 GUI 注册设备)\n") +
    kGlobalOptions;

// The emptiness check matters because all_of is true for an empty range. Without it a missing JSON
// field, read as "", would pass as a number.
bool AllOf(std::string_view s, std::string_view allowed) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [&](char c) {
    return allowed.find(c) != std::string_view::npos;
  });
}

// Three dot-separated numbers.
bool IsVersion(const std::string& v) {
  std::vector<std::string> parts;
  size_t start = 0;
  // For "1.2.3" the loop pushes "1" and "2" and leaves start at 4; the last piece has no dot after
  // it, so it is pushed after the loop.
  for (size_t dot; (dot = v.find('.', start)) != std::string::npos; start = dot + 1)
    parts.push_back(v.substr(start, dot - start));
  parts.push_back(v.substr(start));
  // "1.2" fails on the count, "1..3" on its empty middle piece, and "1.2.3-rc" because "3-rc" is
  // not all digits.
  return parts.size() == 3 &&
         std::all_of(parts.begin(), parts.end(), [](auto& p) { return AllOf(p, "0123456789"); });
}

// Adds no members; it only gives these tests their own suite name.
class CliTest : public HivekitTest {};

TEST_F(CliTest, MainHelpWithoutCommandWords) {
  // Options alone do not make a command, so all four spellings print the same help; --json does
  // not turn it into JSON.
  for (const Args& args : {Args{}, Args{"--json"}, Args{"--help"}, Args{"-y", "--verbose"}}) {
    // The loop's checks share the same source lines, so the trace is what tells which arguments
    // failed.
    SCOPED_TRACE(::testing::PrintToString(args));
    auto r = Run(args);
    EXPECT_EQ(r.ExitCode, 0);
    EXPECT_EQ(r.Out, kMainHelp);
    EXPECT_EQ(r.Err, "");
  }
}

TEST_F(CliTest, GroupHelpListsItsSubcommands) {
  // The switch is what makes this succeed: "daemon" alone is treated as an unknown command and
  // exits with 1.
  auto r = Run({"daemon", "-h"});
  EXPECT_EQ(r.ExitCode, 0);
  EXPECT_EQ(r.Out, kDaemonHelp);
  EXPECT_EQ(r.Err, "");
}

// Each command's help names every option its handler reads, under "命令选项:"
// and before the global options; "help <words>" prints the same bytes as
// "<words> -h".
TEST_F(CliTest, EveryCommandsHelpListsItsOwnOptions) {
  struct Case {
    Args words;
    // Empty means that the command's help must have no section of its own at all.
    std::vector<std::string> options;
  };
  // For a command with options the check runs one way: each option listed here must appear in the
  // help, but an extra one in the help does not fail.
  const Case cases[] = {
      {{"find"}, {"--type", "--category", "--tag", "--author"}},
      {{"add"}, {"--type", "--force"}},
      {{"list"}, {"--remote", "--type"}},
      {{"remove"}, {"--purge-data"}},
      {{"disable"}, {}},
      {{"enable"}, {}},
      {{"login"}, {"-y", "--json"}},
      {{"logout"}, {}},
      {{"doctor"}, {}},
      {{"init"}, {"--type"}},
      {{"publish"},
       {"--type", "--dry-run", "--release-note", "--release-note-file", "--set-version"}},
      {{"updateall"}, {"--type"}},
      {{"completion"}, {}},
      {{"daemon", "run"}, {"--home", "--managed-service", "--user-sid"}},
      {{"daemon", "status"}, {}},
      {{"daemon", "restart-if-outdated"}, {"--non-interactive", "--home"}},
      {{"daemon", "install"}, {"--system", "--home", "--user-sid"}},
      {{"daemon", "start"}, {"--system", "--home"}},
      {{"daemon", "stop"}, {"--system", "--home"}},
      {{"daemon", "restart"}, {"--system", "--home"}},
      {{"daemon", "uninstall"}, {"--system", "--home"}},
      {{"daemon", "register"}, {"--token-file"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.words));
    Args asked = c.words;
    asked.push_back("-h");
    auto r = Run(asked);
    EXPECT_EQ(r.ExitCode, 0);
    EXPECT_EQ(r.Err, "");
    size_t own = r.Out.find("\n命令选项:\n");
    size_t global = r.Out.find(kGlobalOptions);
    // A fatal check, because the offset is used in arithmetic below and npos would make it
    // meaningless. It ends the whole test, so later commands are not tried.
    ASSERT_NE(global, std::string::npos) << r.Out;
    if (c.options.empty()) {
      EXPECT_EQ(own, std::string::npos) << r.Out;
    } else {
      ASSERT_NE(own, std::string::npos) << r.Out;
      // With the section ahead of the global options, the block stops where they begin. So the
      // --json expected of login has to stand in login's own section; the one in the global list
      // does not count.
      const std::string block = r.Out.substr(own, global - own);
      // The space or comma required after the name keeps a longer option from standing in for a
      // shorter one: "--release-note-file" does not satisfy "--release-note".
      for (const std::string& option : c.options) {
        // Listed at the start of a line, or after another spelling of itself ("-y, --json").
        bool listed = block.find("\n  " + option + " ") != std::string::npos ||
                      block.find("\n  " + option + ",") != std::string::npos ||
                      block.find(", " + option + " ") != std::string::npos;
        EXPECT_TRUE(listed) << option << " missing from\n" << r.Out;
      }
    }

    // The same words go after "help" with no switch added, and the output is compared with the run
    // above, not with a fixed text.
    Args via_help{"help"};
    via_help.insert(via_help.end(), c.words.begin(), c.words.end());
    auto h = Run(via_help);
    EXPECT_EQ(h.ExitCode, 0);
    EXPECT_EQ(h.Out, r.Out);
    EXPECT_EQ(h.Err, "");
  }
}

TEST_F(CliTest, HelpWordAloneOrOnAGroupMatchesTheSwitch) {
  const std::pair<Args, Args> pairs[] = {
      {{"help"}, {"-h"}},
      {{"help", "daemon"}, {"daemon", "-h"}},
  };
  for (const auto& [help, switched] : pairs) {
    SCOPED_TRACE(::testing::PrintToString(help));
    auto h = Run(help);
    auto s = Run(switched);
    EXPECT_EQ(h.ExitCode, 0);
    EXPECT_EQ(h.Out, s.Out);
    EXPECT_EQ(h.Err, "");
  }
  // The loop only shows that the two spellings agree; these two checks pin down what they agree
  // on.
  EXPECT_EQ(Run({"help"}).Out, kMainHelp);
  EXPECT_EQ(Run({"help", "daemon"}).Out, kDaemonHelp);
}

TEST_F(CliTest, IdentityIsOneCompactJsonLine) {
  // The identity wins over the version and over any command words.
  for (const Args& args :
       {Args{"--binary-identity-json"}, Args{"--version", "add", "--binary-identity-json"}}) {
    SCOPED_TRACE(::testing::PrintToString(args));
    auto r = Run(args);
    EXPECT_EQ(r.ExitCode, 0);
    ASSERT_TRUE(r.Out.ends_with("}\n")) << r.Out;
    // The first newline is also the last character, so the output is exactly one line.
    EXPECT_EQ(r.Out.find('\n'), r.Out.size() - 1);
    // Compared as text because parsing would hide the spacing and the key order: version comes
    // first, with no space after the colon.
    EXPECT_TRUE(r.Out.starts_with("{\"version\":\"")) << r.Out;
    auto identity = nlohmann::ordered_json::parse(r.Out);
    // A missing key reads as "", which IsVersion and AllOf both reject, so this also checks that
    // the key is there.
    EXPECT_TRUE(IsVersion(identity.value("version", "")));
    EXPECT_TRUE(AllOf(identity.value("build", ""), "0123456789"));
    // A build outside a git tree has no artifact; inside one it is the commit.
    if (identity.contains("artifact")) {
      std::string artifact = identity["artifact"].get<std::string>();
      // "-dirty" is six characters, so a 46-character value is cut to the 40 hex digits checked
      // next.
      if (artifact.ends_with("-dirty")) artifact.resize(artifact.size() - 6);
      EXPECT_EQ(artifact.size(), 40u);
      EXPECT_TRUE(AllOf(artifact, "0123456789abcdef")) << artifact;
    }
  }
}

TEST_F(CliTest, VersionWinsOverHelpAndCommands) {
  // The expected version is taken from the program's own identity output, so the test needs no
  // edit when the version changes.
  auto identity = nlohmann::json::parse(Run({"--binary-identity-json"}).Out);
  const std::string expected = identity["version"].get<std::string>() + "\n";
  // Position does not matter: the version wins even when a help switch or a command comes before
  // it.
  for (const Args& args : {Args{"--version"}, Args{"-V", "list"}, Args{"--help", "--version"},
                           Args{"daemon", "-h", "-V"}}) {
    SCOPED_TRACE(::testing::PrintToString(args));
    auto r = Run(args);
    EXPECT_EQ(r.ExitCode, 0);
    EXPECT_EQ(r.Out, expected);
    EXPECT_EQ(r.Err, "");
  }
}

TEST_F(CliTest, InvalidScopeFailsBeforeAnyCommandRuns) {
  struct Case {
    Args args;
    std::string value;
  };
  // "--scope=" counts as an empty value and is refused; it does not fall back to the default. In
  // the last case the scope error is reported instead of the unknown command that "daemon" alone
  // would give.
  for (const Case& c :
       {Case{{"add", "foo", "--scope=global"}, "global"}, Case{{"add", "foo", "--scope="}, ""},
        Case{{"--scope", "nope", "daemon"}, "nope"}}) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    auto r = Run(c.args);
    EXPECT_EQ(r.ExitCode, 1);
    EXPECT_EQ(r.Out, "");
    EXPECT_EQ(r.Err,
              "错误: --scope 的取值无效: " + c.value + "\n建议: 允许的取值: user, project\n");
  }
}

TEST_F(CliTest, InvalidScopeInJsonIsAnEscapedErrorObject) {
  auto r = Run({"--json", "add", "foo", "--scope=<a>&b"});
  EXPECT_EQ(r.ExitCode, 1);
  EXPECT_EQ(r.Out,
            "{\n"
            "  \"error\": {\n"
            "    \"message\": \"--scope 的取值无效: \\u003ca\\u003e\\u0026b\",\n"
            "    \"suggestion\": \"允许的取值: user, project\"\n"
            "  }\n"
            "}\n");
  EXPECT_EQ(r.Err, "");
}

TEST_F(CliTest, UnknownCommandPrintsMainHelpAndFails) {
  struct Case {
    Args args;
    std::string words;
  };
  // Options are left out of the reported words, so "nope x --json" is named as "nope x", and
  // --json does not change the form of this error. "__selfupdate-apply" is unknown here because it
  // has no argument; with a version after it, it is accepted.
  for (const Case& c : {Case{{"daemon"}, "daemon"}, Case{{"nope", "x", "--json"}, "nope x"},
                        Case{{"__selfupdate-apply"}, "__selfupdate-apply"}}) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    auto r = Run(c.args);
    EXPECT_EQ(r.ExitCode, 1);
    EXPECT_EQ(r.Err, "未知命令: " + c.words + "\n");
    EXPECT_EQ(r.Out, kMainHelp);
  }
}

// What a user mistypes fails before anything runs, naming the mistake and,
// when one is close, what was meant. Options that are no command's option,
// command words that name no command, and help for such words.
TEST_F(CliTest, TypedMistakesAreNamedWithWhatWasMeant) {
  // A near miss gets a suggestion, while an option that belongs to another command, such as
  // --dry-run on add, gets a pointer to the command's help. A command word with nothing close,
  // such as "nosuch", gets no suggestion line.
  struct Case {
    Args args;
    std::string err;
    bool main_help;  // the unknown command's form: the main help follows
  } cases[] = {
      {{"list", "--jsn"}, "错误: 未知选项: --jsn\n建议: 是否想用 --json？\n", false},
      {{"add", "--agnet", "claude-code", "./x"},
       "错误: 未知选项: --agnet\n建议: 是否想用 --agent？\n",
       false},
      {{"add", "./x", "--dry-run"},
       "错误: 未知选项: --dry-run\n建议: 使用 hivekit help add 查看可用选项\n",
       false},
      {{"publish", "--dryrun"}, "错误: 未知选项: --dryrun\n建议: 是否想用 --dry-run？\n", false},
      {{"remove", "x", "--purge"},
       "错误: 未知选项: --purge\n建议: 是否想用 --purge-data？\n",
       false},
      {{"list", "--json=1"},
       "错误: 未知选项: --json=1\n建议: --json 不接受取值,请只写 --json\n",
       false},
      {{"--verison"}, "错误: 未知选项: --verison\n建议: 是否想用 --version？\n", false},
      {{"daemon", "status", "--system"},
       "错误: 未知选项: --system\n建议: 使用 hivekit help daemon status 查看可用选项\n",
       false},
      {{"daemon", "run", "--homee", "/x"},
       "错误: 未知选项: --homee\n建议: 是否想用 --home？\n",
       false},
      {{"ad", "foo"}, "未知命令: ad foo\n建议: 是否想运行 hivekit add？\n", true},
      {{"daemon", "instal"},
       "未知命令: daemon instal\n建议: 是否想运行 hivekit daemon install？\n",
       true},
      {{"help", "nosuch"}, "未知命令: nosuch\n", true},
      {{"nosuch", "-h"}, "未知命令: nosuch\n", true},
      {{"help", "lsit"}, "未知命令: lsit\n建议: 是否想运行 hivekit list？\n", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    auto r = Run(c.args);
    EXPECT_EQ(r.ExitCode, 1);
    EXPECT_EQ(r.Err, c.err);
    EXPECT_EQ(r.Out, c.main_help ? kMainHelp : "");
  }
  // Checked once after the loop, which covers every case above, including the add and remove ones:
  // none of them left a lock file behind.
  EXPECT_FALSE(std::filesystem::exists(home() / ".hivekit" / "lock.json"));

  auto json = Run({"--json", "list", "--jsn"});
  EXPECT_EQ(json.ExitCode, 1);
  // The JSON fields carry the same texts without the "错误: " and "建议: " prefixes. Comparing the
  // whole object also rules out extra keys.
  EXPECT_EQ(nlohmann::json::parse(json.Out)["error"],
            (nlohmann::json{{"message", "未知选项: --jsn"}, {"suggestion", "是否想用 --json？"}}));
}

// A word an option takes as its value, and whatever follows "--", are the
// command's words, however they look.
TEST_F(CliTest, OptionValuesAndWordsAfterTheEndOfOptionsAreNotChecked) {
  // In the second case -a takes "--purge" as its value, so the error names "nosuch"; the previous
  // test shows --purge refused when it stands as an option. In the third, --type takes "--remote",
  // and "--json" after "--" is a resource name, so the error stays plain text.
  const std::pair<Args, std::string> cases[] = {
      {{"remove", "--", "-x"}, "错误: 资源未找到: -x\n"},
      {{"remove", "-a", "--purge", "nosuch"}, "错误: 资源未找到: nosuch\n"},
      {{"list", "--type", "--remote", "--", "--json"}, "错误: 资源未找到: --json\n"},
  };
  for (const auto& [args, err] : cases) {
    SCOPED_TRACE(::testing::PrintToString(args));
    // Written again before each run so that every case starts from the same lock, which holds one
    // resource that none of the cases names.
    testsupport::WriteFile(home() / ".hivekit" / "lock.json",
                           "{\"version\": 1, \"resources\": {\"a\": {}}}\n");
    auto r = Run(args);
    EXPECT_EQ(r.ExitCode, 1);
    // Only the start is compared, so further text after the error line is allowed.
    EXPECT_TRUE(r.Err.starts_with(err)) << r.Err;
  }
}

TEST_F(CliTest, AppIsRefusedByThisBuild) {
  // "app" asks for the GUI even when the CLI is forced.
  for (std::string force : {"HIVEKIT_FORCE_CLI=", "HIVEKIT_FORCE_CLI=1"}) {
    SCOPED_TRACE(force);
    // Even with --json the refusal is plain text on standard error, and standard output stays
    // empty.
    auto r = Run({"app", "--json"}, {force});
    EXPECT_EQ(r.ExitCode, 1);
    EXPECT_EQ(r.Out, "");
    EXPECT_EQ(r.Err, "此二进制未编入 GUI(需 -tags gui 构建);图形界面请通过 hivekit.app 启动。\n");
  }
}

TEST_F(CliTest, SelfUpdateApplyRunsNothingElse) {
  // The version argument is what selects this mode. Success is silent: exit code 0 and nothing on
  // either stream.
  auto r = Run({"__selfupdate-apply", "1.0.0"});
  EXPECT_EQ(r.ExitCode, 0);
  EXPECT_EQ(r.Out, "");
  EXPECT_EQ(r.Err, "");
}

}  // namespace
}  // namespace hivekit::e2e
