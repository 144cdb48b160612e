// prompt: the interactive questions (yes/no, free text, hidden password,
// numbered choice) and the rule for runs that must not ask. Questions go to
// standard error; answers come from standard input through one 4096-byte
// buffered reader shared by every prompt of the run.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "model/model.hpp"
#include "model/result.hpp"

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

// The non-interactive rule: with `Yes` (implied by --json) returns `known`, or
// fails naming `name` when it is empty, never asking; otherwise calls `ask`.
Result<std::string> PromptOrFail(const model::GlobalOptions& options,
                                 const std::function<Result<std::string>()>& ask,
                                 std::string_view known, std::string_view name);

// The values an MCP resource's userConfig asks for, keyed like the environment
// variables the servers receive. Non-interactive (`options.Yes`) takes each from
// the environment (set, even empty) or the entry's default, and fails on a
// missing required value; otherwise asks "<KEY> (<description>):" (hidden for a
// sensitive entry; ", 可选" for an optional one). Optional empty values are left out.
Result<std::map<std::string, std::string>> FillEnvSchema(
    const std::map<std::string, model::UserConfigEntry>& user_config,
    const model::GlobalOptions& options);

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
