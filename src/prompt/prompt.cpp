#include "prompt/prompt.hpp"

#include <charconv>

#include "base/strings.hpp"
#include "platform/file.hpp"
#include "platform/syserror.hpp"
#include "platform/terminal.hpp"

namespace hivekit::prompt {

namespace {

// What ends a wait for an answer: an interrupt of the command.
Context g_interrupt;

}  // namespace

namespace internal {

constexpr char kEndOfInput[] = "读取输入失败: EOF";

// A buffered reader over one descriptor. Every prompt of a run reads through
// the same one, so input typed ahead (or piped in) is never lost between
// questions.
class LineReader {
 public:
  explicit LineReader(int fd) : fd_(fd) {}

  int fd() const { return fd_; }

  // Up to and including the next line feed; a last line without one is
  // returned as is. End of input with nothing read is an error.
  Result<std::string> ReadLine() {
    std::string line;
    while (true) {
      std::string_view pending(buf_ + start_, end_ - start_);
      if (size_t nl = pending.find('\n'); nl != std::string_view::npos) {
        line.append(pending.substr(0, nl + 1));
        start_ += nl + 1;
        return line;
      }
      line.append(pending);
      start_ = end_ = 0;
      auto n = platform::ReadSome(fd_, buf_, sizeof buf_, g_interrupt);
      if (!n && g_interrupt.Done()) return Fail("读取输入失败: 已中断");
      if (!n)
        return Wrap("读取输入失败",
                    platform::PathError("read", "/dev/stdin", platform::ErrnoOf(n.error())));
      if (*n > 0) {
        end_ = *n;
        continue;
      }
      if (line.empty()) return Fail(kEndOfInput);
      return line;
    }
  }

 private:
  int fd_;
  char buf_[4096];
  size_t start_ = 0;
  size_t end_ = 0;
};

}  // namespace internal

namespace {

using internal::LineReader;

// Set before any command runs; prompts run on the command's one thread, so
// neither needs a lock.
LineReader* g_reader = nullptr;
int g_out_fd = platform::kStderrFd;

LineReader& Reader() {
  if (g_reader == nullptr) {
    static LineReader stdin_reader(platform::kStdinFd);
    g_reader = &stdin_reader;
  }
  return *g_reader;
}

Status WritePrompt(std::string_view text) {
  if (auto written = platform::WriteAll(g_out_fd, text); !written)
    return Wrap("写入提示失败",
                platform::PathError("write", "/dev/stderr", platform::ErrnoOf(written.error())));
  return {};
}

// A secret is kept as typed: only the line break goes.
std::string WithoutLineBreak(std::string line) {
  if (line.ends_with('\n')) line.pop_back();
  if (line.ends_with('\r')) line.pop_back();
  return line;
}

// One line of answer. An interrupt leaves the question's line unended: the
// error that follows starts a line of its own.
Result<std::string> ReadAnswer() {
  Result<std::string> line = Reader().ReadLine();
  if (!line && g_interrupt.Done()) (void)WritePrompt("\n");
  return line;
}

Result<std::string> ReadTrimmedLine() {
  HK_TRY_ASSIGN(auto line, ReadAnswer());
  return std::string(TrimSpace(line));
}

// A decimal integer as Go's strconv.Atoi reads it: optional sign, digits only.
std::optional<long long> ParseDecimal(std::string_view s) {
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return std::nullopt;
  unsigned long long magnitude = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), magnitude);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  if (magnitude > static_cast<unsigned long long>(INT64_MAX)) return std::nullopt;
  long long v = static_cast<long long>(magnitude);
  return negative ? -v : v;
}

}  // namespace

bool HasTerminal() { return platform::IsTerminal(Reader().fd()); }

Result<bool> Confirm(std::string_view question, bool default_yes) {
  std::string text = std::string(question) + " (" + (default_yes ? "Y/n" : "y/N") + ") ";
  HK_TRY(WritePrompt(text));
  HK_TRY_ASSIGN(auto answer, ReadTrimmedLine());
  std::string a = ToLowerAscii(answer);
  if (a == "y" || a == "yes") return true;
  if (a == "n" || a == "no") return false;
  return default_yes;
}

Result<std::string> Input(std::string_view question, std::string_view default_text) {
  std::string text(question);
  if (!default_text.empty()) text += " (" + std::string(default_text) + ")";
  text += " ";
  HK_TRY(WritePrompt(text));
  HK_TRY_ASSIGN(auto answer, ReadTrimmedLine());
  if (answer.empty()) return std::string(default_text);
  return answer;
}

Result<std::string> Password(std::string_view question) {
  HK_TRY(WritePrompt(std::string(question) + " "));
  constexpr std::string_view kFailed = "终端安全密码输入失败";
  Result<std::string> line;
  bool hidden = false;
  {
    auto echo_off = platform::DisableEcho(Reader().fd());
    if (!echo_off) return Wrap(kFailed, echo_off.error());
    hidden = echo_off->Active();
    line = ReadAnswer();
  }
  // The user's Enter was not echoed either; end the prompt's line for them.
  if (hidden && !g_interrupt.Done()) (void)WritePrompt("\n");
  if (!line) return Wrap(kFailed, line.error());
  return WithoutLineBreak(std::move(*line));
}

Result<std::string> Secret(std::string_view question) {
  if (platform::IsTerminal(Reader().fd())) return Password(question);
  auto line = Reader().ReadLine();
  if (!line && line.error().message() == internal::kEndOfInput) return std::string();
  HK_TRY(line);
  return WithoutLineBreak(std::move(*line));
}

Result<std::string> Select(std::string_view question, const std::vector<SelectChoice>& choices) {
  if (choices.empty()) return Fail("select 候选列表为空: " + std::string(question));
  std::string menu = std::string(question) + "\n";
  for (size_t i = 0; i < choices.size(); ++i)
    menu += Sprintf("  %zu) ", i + 1) + choices[i].Name + "\n";
  menu += Sprintf("请输入序号 (1-%zu): ", choices.size());
  while (true) {
    HK_TRY(WritePrompt(menu));
    // Read in place rather than moved out: GCC 12 at -O3 takes the moved-to
    // string for uninitialised once ParseDecimal is inlined.
    auto answer = ReadTrimmedLine();
    if (!answer) return std::unexpected(std::move(answer).error());
    auto n = ParseDecimal(*answer);
    if (n && *n >= 1 && static_cast<unsigned long long>(*n) <= choices.size())
      return choices[static_cast<size_t>(*n - 1)].Value;
    HK_TRY(WritePrompt("无效的选择,请重新输入\n"));
  }
}

Result<std::string> PromptOrFail(bool asks, const std::function<Result<std::string>()>& ask,
                                 std::string_view known, std::string_view name) {
  if (!asks) {
    if (!known.empty()) return std::string(known);
    return Fail("非交互模式下缺少必填值: " + std::string(name) + "。请通过环境变量或命令参数提供");
  }
  return ask();
}

ScopedInterrupt::ScopedInterrupt(const Context& ctx) : previous_(g_interrupt) { g_interrupt = ctx; }
ScopedInterrupt::~ScopedInterrupt() { g_interrupt = previous_; }

ScopedStreams::ScopedStreams(int in_fd, int out_fd)
    : reader_(std::make_unique<LineReader>(in_fd)),
      previous_reader_(g_reader),
      previous_out_(g_out_fd) {
  g_reader = reader_.get();
  g_out_fd = out_fd;
}

ScopedStreams::~ScopedStreams() {
  g_reader = previous_reader_;
  g_out_fd = previous_out_;
}

}  // namespace hivekit::prompt
