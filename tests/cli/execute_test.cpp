// Execute end to end over a small command tree, and the help layouts.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "cli/cli.hpp"
#include "logx/logx.hpp"

namespace hivekit::cli {
namespace {

using Args = std::vector<std::string>;
using model::CommandResult;
using ::testing::HasSubstr;

// The block expected after the command's own part in CommandLayouts. It begins with the blank line
// that separates the two, so the expected texts there end with a single newline.
constexpr char kGlobalOptions[] =
    "\n全局选项:\n"
    "  --json              JSON 格式输出\n"
    "  -y, --yes           非交互式模式\n"
    "  -a, --agent <a>     指定目标 Agent\n"
    "  --scope <s>         安装范围 (user|project, 默认 user)\n"
    "  --verbose           打印 debug 日志\n";

// The result points into root's tree, so the tests keep root in a local variable for as long as
// they use the pointer.
const Command* Find(const Command& root, const Args& words) { return Walk(root, words).Node; }

// An option without a help line is read but never shown.
constexpr Option kUnlisted[] = {{"--quiet-one", "", ""}};

TEST(HelpTest, CommandLayouts) {
  const Command root = Root();
  // "ü" is one character but two bytes in UTF-8, so padding by bytes would put its summary one
  // column too far left. As the sole option has no help line, the options heading must disappear
  // along with it.
  const Command odd{"odd",
                    "奇",
                    nullptr,
                    {Command{"ü", "短", nullptr, {}, {}}, Command{"__x", "隐", nullptr, {}, {}}},
                    kUnlisted};
  struct Case {
    const Command* cmd;
    std::string want;
  };
  const Case cases[] = {
      {Find(root, {"remove"}),
       "remove - 卸载资源\n"
       "\n命令选项:\n"
       "  --purge-data                  一并清理 Claude Plugin 的数据目录(默认保留)\n"},
      {Find(root, {"publish"}),
       "publish - 发布资源到服务器\n"
       "\n命令选项:\n"
       "  --type <skill|plugin|mcp>     显式声明资源类型(不传则按包内组件结构推断)\n"
       "  --dry-run                     仅校验与预览,不实际发布\n"
       "  --release-note <文本>         本次更新说明(可重复,每条一行;不传则无更新说明)\n"
       "  --release-note-file <path>    读文件全文作为一条更新说明(换行保留;可与 --release-note "
       "并用合并)\n"
       "  --set-version <版本>          只有 SKILL.md 的目录要发布的版本(不传则取 front matter 的 "
       "metadata.version)\n"},
      {Find(root, {"list"}),
       "list - 列出已安装资源 / 查看详情\n"
       "\n命令选项:\n"
       "  --remote [<source>]           列出服务器上可安装的资源(按类型分组),而非本机已安装的;"
       "给出目录或 git 地址时列出该 Claude Code Marketplace 提供的 plugin\n"
       "  --type <skill|plugin|mcp>     只列出该类型的资源\n"},
      {Find(root, {"logout"}), "logout - 登出并清除本地凭证\n"},
      // Names pad by characters, hidden children and unlisted options are left out.
      {&odd, "odd - 奇\n\n子命令:\n  ü            短\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.cmd->Name);
    std::ostringstream out;
    PrintCommandHelp(out, *c.cmd);
    // An exact comparison, so column widths, blank lines and the order of the sections are all
    // fixed here.
    EXPECT_EQ(out.str(), c.want + kGlobalOptions);
  }
}

TEST(HelpTest, RootInCommandLayoutHidesBootstrap) {
  std::ostringstream out;
  PrintCommandHelp(out, Root());
  EXPECT_THAT(out.str(),
              ::testing::StartsWith("hivekit - 团队内部 AI Agent 资源的统一包管理器\n\n子命令:\n"
                                    "  find         搜索资源\n"));
  EXPECT_THAT(out.str(), ::testing::Not(HasSubstr("__bootstrap")));
}

// One switch that takes no value and one option that does. The option tests need both: "--x=1" is
// refused, while "--value" swallows the word after it.
constexpr Option kLeafOptions[] = {{"--x", "", "某选项"}, {"--value", "<v>", "某值"}};

// An interrupt that came while the handler ran, as the signal watcher reports it.
class Heard final : public internal::Interrupts {
 public:
  // Reports a fixed signal number. The context it hands out is a plain one that nothing here
  // cancels, so a handler's "canceled" result has to be scripted by the test.
  explicit Heard(int signo) : signo_(signo) {}
  const Context& Run() const override { return ctx_; }
  int Signal() const override { return signo_; }

 private:
  Context ctx_;
  int signo_;
};

// A tree whose one leaf replays scripted results and records its calls.
class ExecuteTest : public ::testing::Test {
 protected:
  struct Call {
    Args args;
    model::GlobalOptions opts;
  };

  Command Tree() {
    // Both "leaf" and "sub" run this handler. It captures the fixture, so a tree must not be used
    // after the fixture is gone.
    Handler leaf = [this](const Context&, const Args& args, const model::GlobalOptions& opts) {
      // Recorded before the throw, so a call that faults is counted as well.
      calls_.push_back({args, opts});
      if (throws_) throw std::runtime_error("handler fault");
      // The nth call gets the nth result, and further calls repeat the last one: with two results,
      // calls 1, 2 and 3 get indexes 0, 1 and 1. results_ must hold at least one entry, or the
      // subtraction wraps around.
      size_t i = std::min(calls_.size(), results_.size()) - 1;
      return results_[i];
    };
    return Command{"hivekit",
                   "根",
                   nullptr,
                   {Command{"leaf", "叶", leaf, {}, kLeafOptions},
                    Command{"grp", "组", nullptr, {Command{"sub", "子", leaf, {}, {}}}, {}}},
                   {}};
  }

  // Clears the streams, so each holds the output of the latest run. calls_ and logins_ keep
  // growing across runs, and a test that loops over cases has to reset them itself if it counts
  // per case.
  int Execute(const Args& args) {
    out_.str("");
    err_.str("");
    logs_.str("");
    logx::ScopedCapture capture(logs_, false);
    internal::Runtime rt{out_, err_, [this] { return Tree(); },
                         [this](const Context&, const model::GlobalOptions&) -> Status {
                           // Counted before the outcome is decided, so failed logins are included.
                           ++logins_;
                           if (login_ok_) return {};
                           return Fail("boom");
                         }};
    // Left unset when the test wants no interrupt, so those runs use the runtime's own default.
    if (signal_ != 0) rt.Listen = [this] { return std::make_unique<Heard>(signal_); };
    return internal::Execute(rt, "9.9.9", "", "", args);
  }

  std::vector<CommandResult> results_{CommandResult::Ok("done")};
  bool throws_ = false;
  bool login_ok_ = true;
  int signal_ = 0;  // the interrupt the run hears
  std::vector<Call> calls_;
  int logins_ = 0;
  std::ostringstream out_, err_, logs_;
};

TEST_F(ExecuteTest, HelpShowsTheDeepestMatchWithoutRunning) {
  const Command tree = Tree();
  struct Case {
    Args args;
    Args help_of;
  };
  // Help goes to the deepest command the words reach. The "x" after "leaf" is an argument, since
  // "leaf" has no subcommands, and does not change the answer.
  const Case cases[] = {
      {{"-h", "leaf", "x"}, {"leaf"}},
      {{"grp", "--help"}, {"grp"}},
      {{"grp", "sub", "-h"}, {"grp", "sub"}},
      {{"--scope=bad", "leaf", "-h"}, {"leaf"}},  // help comes before option checks
      {{"leaf", "--nope", "-h"}, {"leaf"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    std::ostringstream want;
    PrintCommandHelp(want, *Find(tree, c.help_of));
    EXPECT_EQ(Execute(c.args), 0);
    EXPECT_EQ(out_.str(), want.str());
    EXPECT_EQ(err_.str(), "");
  }
  EXPECT_TRUE(calls_.empty());
}

TEST_F(ExecuteTest, HelpWordPrintsWhatTheSwitchPrints) {
  const Args cases[] = {{},      {"leaf"},       {"leaf", "x"},
                        {"grp"}, {"grp", "sub"}, {"--scope=bad", "leaf"}};
  for (const Args& words : cases) {
    SCOPED_TRACE(::testing::PrintToString(words));
    Args switched = words;
    switched.push_back("-h");
    EXPECT_EQ(Execute(switched), 0);
    // Copied now, because the next Execute empties out_.
    const std::string want = out_.str();
    Args asked{"help"};
    asked.insert(asked.end(), words.begin(), words.end());
    EXPECT_EQ(Execute(asked), 0);
    EXPECT_EQ(out_.str(), want);
    EXPECT_EQ(err_.str(), "");
  }
  EXPECT_TRUE(calls_.empty());
}

// Help for words that name no command would answer a question nobody asked:
// it is the unknown command, as a run would meet it.
TEST_F(ExecuteTest, HelpForWordsThatNameNoCommandIsTheUnknownCommand) {
  std::ostringstream main_help;
  PrintHelp(main_help, Tree());
  // The message gives the path from the first word on, so a bad subcommand reads "grp nope" and
  // not just "nope".
  const std::pair<Args, std::string> cases[] = {
      {{"nope", "-h"}, "nope"},
      {{"help", "nope"}, "nope"},
      {{"grp", "nope", "-h"}, "grp nope"},
      {{"help", "grp", "nope"}, "grp nope"},
  };
  for (const auto& [args, words] : cases) {
    SCOPED_TRACE(::testing::PrintToString(args));
    EXPECT_EQ(Execute(args), 1);
    // The main help goes to standard output and the error to standard error, and the exit code is
    // 1 although help was asked for.
    EXPECT_EQ(out_.str(), main_help.str());
    EXPECT_EQ(err_.str(), "未知命令: " + words + "\n");
  }
  EXPECT_TRUE(calls_.empty());
}

// A word that looks like an option and is none fails before the handler
// runs; a value an option takes and whatever follows "--" are not checked.
TEST_F(ExecuteTest, UnknownOptionsFailBeforeTheHandlerRuns) {
  // The advice depends on the case: a near miss gets the closest option, a switch given a value is
  // told to drop it, and a word close to nothing is sent to the help of the command it was used
  // with. "--verbos" shows that global options are matched too.
  const std::pair<Args, std::string> refused[] = {
      {{"leaf", "--valeu"}, "错误: 未知选项: --valeu\n建议: 是否想用 --value？\n"},
      {{"leaf", "a", "--x=1"}, "错误: 未知选项: --x=1\n建议: --x 不接受取值,请只写 --x\n"},
      {{"grp", "sub", "-q"}, "错误: 未知选项: -q\n建议: 使用 hivekit help grp sub 查看可用选项\n"},
      {{"--verbos"}, "错误: 未知选项: --verbos\n建议: 是否想用 --verbose？\n"},
  };
  for (const auto& [args, err] : refused) {
    SCOPED_TRACE(::testing::PrintToString(args));
    EXPECT_EQ(Execute(args), 1);
    EXPECT_EQ(err_.str(), err);
  }
  EXPECT_TRUE(calls_.empty());

  // In the first line "--xx" is the value of "--value" and so is not checked. In the second, "-q"
  // appears once as a value and once after "--".
  const Args runs[] = {{"leaf", "--value", "--xx"}, {"leaf", "--value=-q", "--", "-q", "--json"}};
  for (const Args& args : runs) {
    SCOPED_TRACE(::testing::PrintToString(args));
    EXPECT_EQ(Execute(args), 0) << err_.str();
  }
  // Refused lines record no call, so the two entries are exactly these runs.
  ASSERT_EQ(calls_.size(), 2u);
  // The "--" is passed on to the handler together with what follows it. The later "--json" is
  // therefore an ordinary word, and the JSON option stays off.
  EXPECT_EQ(calls_[1].args, (Args{"--value=-q", "--", "-q", "--json"}));
  EXPECT_FALSE(calls_[1].opts.JSON);
}

TEST_F(ExecuteTest, AnInterruptedRunSaysSoAndExitsWithTheSignalsCode) {
  signal_ = 15;
  results_ = {CommandResult::Failure("context canceled")};
  // 128 plus the signal number: 128 + 15 = 143, and 128 + 2 = 130 in the second run. The interrupt
  // message takes the place of the handler's own error.
  EXPECT_EQ(Execute({"leaf"}), 143);
  EXPECT_EQ(err_.str(), "错误: 已中断\n");
  // What finished regardless is shown as it finished.
  signal_ = 2;
  // calls_ is not cleared in between, but with a single scripted result the second call still gets
  // index 0.
  results_ = {CommandResult::Ok("done")};
  EXPECT_EQ(Execute({"leaf"}), 130);
  EXPECT_EQ(out_.str(), "done\n");
}

TEST_F(ExecuteTest, HandlerGetsItsOwnWordsAndTheOptions) {
  results_ = {CommandResult::Ok("done", {{"k", "<v>"}})};
  // Options may stand between a command and its subcommand without ending the walk. Those with
  // values take their next word along, which leaves "a" and "b" as arguments.
  EXPECT_EQ(Execute({"grp", "--json", "sub", "a", "-a", "x", "--scope", "project", "b"}), 0);
  ASSERT_EQ(calls_.size(), 1u);
  EXPECT_EQ(calls_[0].args, (Args{"a", "b"}));
  EXPECT_TRUE(calls_[0].opts.JSON);
  EXPECT_TRUE(calls_[0].opts.Yes);  // JSON output is never interactive
  EXPECT_EQ(calls_[0].opts.Agent, "x");
  EXPECT_EQ(calls_[0].opts.Scope, "project");
  // Angle brackets come out as Unicode escapes, and the data is printed in place of the text
  // "done".
  EXPECT_EQ(out_.str(), "{\n  \"k\": \"\\u003cv\\u003e\"\n}\n");
}

TEST_F(ExecuteTest, AutomaticLoginRetriesOnceInInteractiveTextMode) {
  // The login is triggered by the failure's text; RetriedResultReplacesTheFirst shows that
  // "http=401" alone is enough.
  const CommandResult refused = CommandResult::Failure("server 请求失败 (http=401 code=0): no");
  struct Case {
    std::string name;
    Args args;
    std::vector<CommandResult> results;
    bool login_ok;
    size_t calls;
    int logins, exit;
    std::string logs;
  };
  const std::string warn = "⚠ 登录态无效或缺失,尝试重新登录...\n";
  // A failed login means no second call. In "only one retry" the third result would succeed, but
  // the run stops after two calls and exits with 1.
  const Case cases[] = {
      {"retry succeeds", {"leaf"}, {refused, CommandResult::Ok("ok")}, true, 2, 1, 0, warn},
      {"login fails", {"leaf"}, {refused}, false, 1, 1, 1, warn + "⚠ 自动登录未完成: boom\n"},
      {"only one retry", {"leaf"}, {refused, refused, CommandResult::Ok()}, true, 2, 1, 1, warn},
      {"non-interactive", {"leaf", "-y"}, {refused}, true, 1, 0, 1, ""},
      {"json", {"leaf", "--json"}, {refused}, true, 1, 0, 1, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The handler picks its result by the number of calls so far, so without this reset a case
    // would start partway through its script.
    calls_.clear();
    logins_ = 0;
    results_ = c.results;
    login_ok_ = c.login_ok;
    EXPECT_EQ(Execute(c.args), c.exit);
    EXPECT_EQ(calls_.size(), c.calls);
    EXPECT_EQ(logins_, c.logins);
    EXPECT_EQ(logs_.str(), c.logs);
  }
}

TEST_F(ExecuteTest, RetriedResultReplacesTheFirst) {
  results_ = {CommandResult::Failure("http=401"), CommandResult::Ok("第二次")};
  EXPECT_EQ(Execute({"leaf"}), 0);
  EXPECT_EQ(out_.str(), "第二次\n");
  // The first refusal must leave no trace here once the retry has succeeded.
  EXPECT_EQ(err_.str(), "");
}

// The exception does not escape Execute: it becomes exit code 1, with its text in the error
// output.
TEST_F(ExecuteTest, AFaultingHandlerStillEndsAsAFailedResult) {
  throws_ = true;
  EXPECT_EQ(Execute({"leaf"}), 1);
  EXPECT_THAT(err_.str(), HasSubstr("handler fault"));
}

TEST_F(ExecuteTest, IdentityLeavesOutEmptyValues) {
  EXPECT_EQ(Execute({"leaf", "--binary-identity-json"}), 0);
  // Compact and on one line, unlike the indented output of "--json". The handler does not run,
  // even though the line names a command.
  EXPECT_EQ(out_.str(), "{\"version\":\"9.9.9\"}\n");
  EXPECT_TRUE(calls_.empty());
}

}  // namespace
}  // namespace hivekit::cli
