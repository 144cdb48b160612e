// prompt: the interactive questions (yes/no, free text, hidden password,
// numbered choice) and the rule for runs that must not ask. Questions go to
// standard error; answers come from standard input through one 4096-byte
// buffered reader shared by every prompt of the run.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"
#include "model/model.hpp"

namespace hivekit::prompt {

namespace internal {
class LineReader;
}

// One entry of a numbered choice: `Name` is shown, `Value` is returned.
struct SelectChoice {
  std::string Name;
  std::string Value;
};

// Asks "question (Y/n) " or "(y/N) "; y/yes and n/no (any case, blanks
// trimmed) decide, any other answer gives the default.
Result<bool> Confirm(std::string_view question, bool default_yes);

// Asks "question (default) " (or "question " without a default); the trimmed
// answer, or the default when the answer is empty.
Result<std::string> Input(std::string_view question, std::string_view default_text);

// Asks "question " and reads one line without echo when standard input is a
// terminal; returns it without its line break and otherwise untouched.
Result<std::string> Password(std::string_view question);

// A secret the command is handed: asked as Password when standard input is a
// terminal, else the first line of standard input (without its line break),
// read without a question; empty when standard input holds nothing.
Result<std::string> Secret(std::string_view question);

// Shows the question and the numbered choices until the answer is a number in
// range; returns that choice's `Value`. Fails on an empty list or a read error.
Result<std::string> Select(std::string_view question, const std::vector<SelectChoice>& choices);

// The non-interactive rule: when nobody `asks`, returns `known`, or fails
// naming `name` when it is empty, never calling `ask`; otherwise calls `ask`.
Result<std::string> PromptOrFail(bool asks, const std::function<Result<std::string>()>& ask,
                                 std::string_view known, std::string_view name);

// One value an MCP resource's userConfig asks for.
struct ValueQuestion {
  std::string Key;  // also the environment variable the servers receive
  std::string Description;
  std::string Default;
  bool Sensitive = false;
  bool Required = false;
  std::string Current;  // the value the caller already knows, else Default
};

// Whoever answers a run's questions: the person at the terminal, or nobody.
// Code that may need an answer takes one, so that one road serves an
// interactive command, a command run with --yes, a script and the daemon.
class Questions {
 public:
  virtual ~Questions() = default;
  // Whether to go on: `question` with its default answer.
  virtual Result<bool> Confirm(std::string_view question, bool default_yes) const = 0;
  // The value for one userConfig entry.
  virtual Result<std::string> Value(const ValueQuestion& question) const = 0;
  // The Value of one of `choices`, which `question` asks for.
  virtual Result<std::string> Choose(std::string_view question,
                                     const std::vector<SelectChoice>& choices) const = 0;
};

// The person at the terminal: Confirm and Choose (Select) as above; a value is
// asked as "<KEY> (<description>):" (", 可选" inside the brackets for an
// optional one), hidden when sensitive, an empty answer taking the default (a
// required sensitive one excepted).
class Terminal final : public Questions {
 public:
  Result<bool> Confirm(std::string_view question, bool default_yes) const override;
  Result<std::string> Value(const ValueQuestion& question) const override;
  Result<std::string> Choose(std::string_view question,
                             const std::vector<SelectChoice>& choices) const override;
};

// Nobody, as the caller decided (-y, the daemon): a confirmation stands as
// the decision to act and a choice falls to the first; a value is the one
// already known, and a required one left empty fails with
// "非交互模式下缺少必填值: <KEY>。请通过环境变量或命令参数提供".
class NeverAsk final : public Questions {
 public:
  Result<bool> Confirm(std::string_view question, bool default_yes) const override;
  Result<std::string> Value(const ValueQuestion& question) const override;
  Result<std::string> Choose(std::string_view question,
                             const std::vector<SelectChoice>& choices) const override;
};

// The payload of a question that a run without a terminal cannot have
// answered: the caller says which option answers it.
struct Unanswered {
  std::string Question;
};

// Nobody, because nobody is there (a script, a pipe) and the command was not
// told to go ahead: a value is taken as NeverAsk takes it, so that an
// optional one gets its default; a confirmation or a choice fails at once,
// reading nothing, with "标准输入不是终端，无法回答: <question>" (payload Unanswered).
class NoTerminal final : public Questions {
 public:
  Result<bool> Confirm(std::string_view question, bool default_yes) const override;
  Result<std::string> Value(const ValueQuestion& question) const override;
  Result<std::string> Choose(std::string_view question,
                             const std::vector<SelectChoice>& choices) const override;
};

// Whether the prompts' input is a terminal: only then is a person there to answer.
bool HasTerminal();

// What the caller already knows of userConfig values, by key; none when empty.
using KnownValues = std::function<std::optional<std::string>(std::string_view key)>;

// The process environment as KnownValues: a variable set, even to "", is known.
std::optional<std::string> FromEnvironment(std::string_view key);

// The values an MCP resource's userConfig asks for, keyed like the environment
// variables the servers receive, each answered by `questions` (its Current
// taken from `known`, else the entry's default). A required value is kept even
// when empty, an optional one only when not.
Result<std::map<std::string, std::string>> FillEnvSchema(
    const std::map<std::string, model::UserConfigEntry>& user_config, const KnownValues& known,
    const Questions& questions);

// While alive, a prompt waiting for its answer gives up when `ctx` ends (the
// command was interrupted), failing with "读取输入失败: 已中断".
class ScopedInterrupt {
 public:
  explicit ScopedInterrupt(const Context& ctx);
  ~ScopedInterrupt();
  ScopedInterrupt(const ScopedInterrupt&) = delete;
  ScopedInterrupt& operator=(const ScopedInterrupt&) = delete;

 private:
  Context previous_;
};

// Test seam: while alive, prompts read answers from `in_fd` through a fresh
// shared reader and write questions to `out_fd`. The descriptors stay owned by
// the caller.
class ScopedStreams {
 public:
  ScopedStreams(int in_fd, int out_fd);
  ~ScopedStreams();
  ScopedStreams(const ScopedStreams&) = delete;
  ScopedStreams& operator=(const ScopedStreams&) = delete;

 private:
  std::unique_ptr<internal::LineReader> reader_;
  internal::LineReader* previous_reader_;
  int previous_out_;
};

}  // namespace hivekit::prompt
