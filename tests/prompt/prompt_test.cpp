/*
 * Drives the console prompts with scripted input and checks both the value returned and the exact
 * text written. The scripted tests put the input bytes in a FakeConsole, call a prompt and then
 * compare the console's Output(). The hidden-entry tests replace the standard streams with a
 * pseudo-terminal instead, because echo is a property of a terminal device. Failures come back as
 * Result errors whose messages are compared literally, so rewording one in the prompt code breaks
 * a test here.
 */
#include "prompt/prompt.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <thread>

#include "support/fake_console.hpp"

namespace hivekit::prompt {
namespace {

using hivekit::testing::FakeConsole;

// Blanks around the answer and its case are ignored, so "  YES \n" beats a default of no. An
// answer that is neither yes nor no, such as "yep", takes the default, which is why it appears
// under both. "n" shows that a last line without a break still counts as an answer.
TEST(ConfirmTest, AnswersAndDefaults) {
  struct Case {
    const char* input;
    bool default_yes;
    bool want;
  } cases[] = {
      {"\n", true, true},      {"\n", false, false},  {"  YES \n", false, true},
      {"y\n", false, true},    {"No\n", true, false}, {"n", true, false},
      {"yep\n", false, false}, {"yep\n", true, true}, {"是\n", true, true},
  };
  for (const auto& c : cases) {
    FakeConsole console(c.input);
    auto r = Confirm("删除?", c.default_yes);
    ASSERT_TRUE(r) << c.input;
    EXPECT_EQ(*r, c.want) << c.input;
    EXPECT_EQ(console.Output(), c.default_yes ? "删除? (Y/n) " : "删除? (y/N) ");
  }
}

// Input trims its line, so "  value \r\n" gives "value" and a blank line gives the default. The
// default is shown in parentheses, and left out when it is empty.
TEST(InputTest, DefaultsAndEndOfInput) {
  struct Case {
    const char* input;
    const char* default_text;
    const char* prompt;
    Result<std::string> want;
  } cases[] = {
      {"  value \r\n", "d", "Token (d) ", "value"},
      {" \n", "d", "Token (d) ", "d"},
      {"last line without break", "", "Token ", "last line without break"},
      // End of input is a failure, not an empty answer that picks the default.
      {"", "d", "Token (d) ", Fail("读取输入失败: EOF")},
  };
  for (const auto& c : cases) {
    FakeConsole console(c.input);
    auto r = Input("Token", c.default_text);
    EXPECT_EQ(console.Output(), c.prompt);
    // Both sides must agree on success before either is dereferenced below.
    ASSERT_EQ(r.has_value(), c.want.has_value()) << c.input;
    if (r) {
      EXPECT_EQ(*r, *c.want);
    } else {
      EXPECT_EQ(r.error().message(), c.want.error().message());
    }
  }
}

// Three kinds of prompt take consecutive lines of one input. A prompt that buffered input for
// itself could swallow the lines meant for the next: Confirm has to see "n", which overrides its
// default of yes, and Password has to see "second".
TEST(PromptTest, ReaderIsSharedAcrossPrompts) {
  FakeConsole console("first\nn\nsecond\n");
  EXPECT_EQ(Input("a", ""), "first");
  EXPECT_EQ(Confirm("b", true), false);
  EXPECT_EQ(Password("c"), "second");
}

TEST(PromptTest, WriteFailureFailsThePrompt) {
  // With descriptors of -1 the question cannot be written, and Confirm has to report that instead
  // of settling for its default.
  ScopedStreams closed_output(-1, -1);
  auto r = Confirm("q", true);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "写入提示失败: write /dev/stderr: bad file descriptor");
}

// Choices count from 1, so "0" and "4" lie just outside a list of three and "x" is no number. " 2
// " is trimmed and picks the second choice, whose value is returned and not its label.
TEST(SelectTest, RepeatsUntilANumberInRange) {
  FakeConsole console("0\n4\nx\n 2 \n");
  std::vector<SelectChoice> choices = {{"技能", "skill"}, {"插件", "plugin"}, {"MCP", "mcp"}};
  EXPECT_EQ(Select("资源类型?", choices), "plugin");
  std::string menu = "资源类型?\n  1) 技能\n  2) 插件\n  3) MCP\n请输入序号 (1-3): ";
  std::string invalid = "无效的选择,请重新输入\n";
  EXPECT_EQ(console.Output(), menu + invalid + menu + invalid + menu + invalid + menu);
}

// An empty list fails before anything is written. After a refused "9" the menu is asked again, and
// end of input then ends the loop with a failure.
TEST(SelectTest, Failures) {
  {
    FakeConsole console("1\n");
    auto r = Select("类型?", {});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "select 候选列表为空: 类型?");
    EXPECT_EQ(console.Output(), "");
  }
  {
    FakeConsole console("9\n");
    auto r = Select("类型?", {{"a", "a"}});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "读取输入失败: EOF");
  }
}

// Ctrl-C while a question waits: the wait ends at once, and the question's
// line is ended so that the error starts a line of its own.
TEST(ScopedInterruptTest, AnInterruptEndsTheWaitForAnAnswer) {
  // An answer is ready to be read, yet the context cancelled before the question wins over it.
  FakeConsole console("y\n");
  auto [ctx, cancel] = Context().WithCancel();
  ScopedInterrupt interrupt(ctx);
  cancel.Cancel();
  auto r = Confirm("确认?", true);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "读取输入失败: 已中断");
  EXPECT_EQ(console.Output(), "确认? (Y/n) \n");
}

// With the flag false a known value is returned and an empty one fails by name. With it true the
// callback runs even though a value is known, and its answer replaces that value.
TEST(PromptOrFailTest, NonInteractiveNeverAsks) {
  auto never = []() -> Result<std::string> {
    ADD_FAILURE() << "asked in non-interactive mode";
    return "";
  };
  EXPECT_EQ(PromptOrFail(false, never, "known", "API_KEY"), "known");
  auto missing = PromptOrFail(false, never, "", "API_KEY");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(),
            "非交互模式下缺少必填值: API_KEY。请通过环境变量或命令参数提供");

  EXPECT_EQ(PromptOrFail(
                true, [] { return Result<std::string>("typed"); }, "known", "K"),
            "typed");
}

// Without a terminal nothing is read, whatever standard input holds.
TEST(NoTerminalTest, ValuesTakeTheirDefaultsAndQuestionsFailNamingThemselves) {
  FakeConsole console("y\n2\nvalue\n");
  EXPECT_FALSE(HasTerminal());
  const NoTerminal nobody;
  EXPECT_EQ(nobody.Value({"LEVEL", "d", "info", false, false, "info"}), "info");
  auto required = nobody.Value({"API_KEY", "d", "", true, true, ""});
  ASSERT_FALSE(required);
  EXPECT_EQ(required.error().message(),
            "非交互模式下缺少必填值: API_KEY。请通过环境变量或命令参数提供");
  auto confirmed = nobody.Confirm("确认卸载 x？", true);
  ASSERT_FALSE(confirmed);
  EXPECT_EQ(confirmed.error().message(), "标准输入不是终端，无法回答: 确认卸载 x？");
  // The error's type lets a caller tell a question nobody could answer from other failures without
  // comparing text.
  ASSERT_NE(confirmed.error().As<Unanswered>(), nullptr);
  auto chosen = nobody.Choose("选择资源类型:", {{"skill", "skill"}});
  ASSERT_FALSE(chosen);
  EXPECT_NE(chosen.error().As<Unanswered>(), nullptr);
  EXPECT_EQ(console.Output(), "");
  EXPECT_EQ(Input("q", ""), "y");  // the answers are all still there
}

TEST(PasswordTest, KeepsBlanksAndStripsOnlyTheLineBreak) {
  FakeConsole console("  s3 cret \r\n");
  EXPECT_EQ(Password("密码:"), "  s3 cret ");
  EXPECT_EQ(console.Output(), "密码: ");

  FakeConsole empty("");
  auto r = Password("密码:");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "终端安全密码输入失败: 读取输入失败: EOF");
}

// A failing tcgetattr also gives false, so a descriptor that is no terminal reads as echo off.
bool EchoOn(int fd) {
  termios t{};
  return tcgetattr(fd, &t) == 0 && (t.c_lflag & ECHO);
}

// Everything the terminal has sent back up to `marker`.
std::string ReadUntil(int master, std::string_view marker) {
  std::string seen;
  char buf[256];
  // Stops at the marker, after ten seconds of silence, or when the read ends or fails. The text so
  // far is returned either way, so a timeout shows as a failed search in the caller.
  while (seen.find(marker) == std::string::npos) {
    pollfd p{master, POLLIN, 0};
    if (poll(&p, 1, 10000) <= 0) break;
    ssize_t n = read(master, buf, sizeof buf);
    if (n <= 0) break;
    seen.append(buf, static_cast<size_t>(n));
  }
  return seen;
}

// Secret takes end of input as an empty value, where Password fails.
TEST(SecretTest, PipedInputIsReadWithoutAQuestion) {
  FakeConsole console("  tok-1 \n");
  EXPECT_EQ(Secret("token:"), "  tok-1 ");
  EXPECT_EQ(console.Output(), "");
  FakeConsole empty("");
  EXPECT_EQ(Secret("token:"), "");
}

// Password always, Secret when standard input is a terminal.
class HiddenEntryTest : public ::testing::TestWithParam<Result<std::string> (*)(std::string_view)> {
};
INSTANTIATE_TEST_SUITE_P(PasswordAndSecret, HiddenEntryTest, ::testing::Values(&Password, &Secret));

TEST_P(HiddenEntryTest, TerminalDoesNotEchoTheSecret) {
  int master = -1, slave = -1;
  ASSERT_EQ(openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
  ASSERT_TRUE(EchoOn(slave));
  ScopedStreams tty(slave, slave);

  auto ask = GetParam();
  // The prompt blocks until a line arrives, so it runs on another thread while this one types on
  // the master side.
  auto answer = std::async(std::launch::async, [ask] { return ask("密码:"); });
  // Type only once echo is off: the terminal echoes at the moment input arrives.
  auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (EchoOn(slave) && std::chrono::steady_clock::now() < give_up)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_FALSE(EchoOn(slave));
  std::string typed = "hunter2\n";
  ASSERT_EQ(write(master, typed.data(), typed.size()), static_cast<ssize_t>(typed.size()));

  auto r = answer.get();
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(*r, "hunter2");
  EXPECT_TRUE(EchoOn(slave));

  // The marker is written last, so the prompt's own text and any echo of the secret come before it
  // on the screen.
  ASSERT_EQ(write(slave, "END", 3), 3);
  std::string screen = ReadUntil(master, "END");
  EXPECT_NE(screen.find("密码: "), std::string::npos) << screen;
  EXPECT_EQ(screen.find("hunter2"), std::string::npos) << screen;
  close(master);
  close(slave);
}

}  // namespace
}  // namespace hivekit::prompt
