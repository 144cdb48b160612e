// Who answers a run's questions, and the values an MCP resource asks its user
// for, collected before it is installed: the installer takes them ready-made
// and never asks itself.
#include <cstdlib>

#include "base/strings.hpp"
#include "prompt/prompt.hpp"

namespace hivekit::prompt {

Result<bool> Terminal::Confirm(std::string_view question, bool default_yes) const {
  // The qualifier matters: a plain `Confirm` would find this member first and recurse.
  return prompt::Confirm(question, default_yes);
}

// In interactive use what the caller knows plays no part: the person answers.
Result<std::string> Terminal::Value(const ValueQuestion& q) const {
  if (q.Required) {
    std::string question = Sprintf("%s (%s):", q.Key.c_str(), q.Description.c_str());
    // Password takes no default, so an empty answer to a required secret is returned empty.
    if (q.Sensitive) return Password(question);
    return Input(question, q.Default);
  }
  std::string question = Sprintf("%s (%s, 可选):", q.Key.c_str(), q.Description.c_str());
  HK_TRY_ASSIGN(auto answer, q.Sensitive ? Password(question) : Input(question, q.Default));
  // Needed for the hidden case, since Input has already put its default in place of an empty
  // answer.
  return answer.empty() ? q.Default : answer;
}

Result<std::string> Terminal::Choose(std::string_view question,
                                     const std::vector<SelectChoice>& choices) const {
  return Select(question, choices);
}

Result<bool> NeverAsk::Confirm(std::string_view, bool) const { return true; }

Result<std::string> NeverAsk::Value(const ValueQuestion& q) const {
  if (!q.Required) return q.Current;
  // With `asks` false the null function is never called: a non-empty Current is returned, an empty
  // one fails naming the key.
  return PromptOrFail(false, nullptr, q.Current, q.Key);
}

Result<std::string> NeverAsk::Choose(std::string_view question,
                                     const std::vector<SelectChoice>& choices) const {
  // Checked first because front() on an empty vector is undefined; the message matches Select's.
  if (choices.empty()) return Fail("select 候选列表为空: " + std::string(question));
  return choices.front().Value;
}

namespace {

std::unexpected<Error> NobodyToAnswer(std::string_view question) {
  return Fail(Error("标准输入不是终端，无法回答: " + std::string(question),
                    Unanswered{std::string(question)}));
}

}  // namespace

Result<bool> NoTerminal::Confirm(std::string_view question, bool) const {
  return NobodyToAnswer(question);
}

// Needs no terminal check, as NeverAsk reads no input.
Result<std::string> NoTerminal::Value(const ValueQuestion& q) const { return NeverAsk().Value(q); }

Result<std::string> NoTerminal::Choose(std::string_view question,
                                       const std::vector<SelectChoice>&) const {
  return NobodyToAnswer(question);
}

std::optional<std::string> FromEnvironment(std::string_view key) {
  // getenv needs a terminated string, which a string_view doesn't promise, hence the copy.
  const char* value = std::getenv(std::string(key).c_str());
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

Result<std::map<std::string, std::string>> FillEnvSchema(
    const std::map<std::string, model::UserConfigEntry>& user_config, const KnownValues& known,
    const Questions& questions) {
  std::map<std::string, std::string> values;
  // The map is sorted, so questions come in key order.
  for (const auto& [key, entry] : user_config) {
    // Filled by position, in ValueQuestion's field order; the second Default seeds Current.
    ValueQuestion q{key,
                    entry.Description,
                    entry.Default,
                    entry.Sensitive.value_or(false),
                    entry.Required.value_or(false),
                    entry.Default};
    // Set counts, even to the empty string; only then does the default apply.
    if (known) {
      if (std::optional<std::string> value = known(key)) q.Current = std::move(*value);
    }
    // The first failed answer ends the whole call, and values collected so far are dropped.
    HK_TRY_ASSIGN(auto value, questions.Value(q));
    // Example: an optional entry with default "a" whose variable is set to "" gets an empty
    // Current; NeverAsk returns that, and the key is left out. Unset, it would be stored as "a".
    if (q.Required || !value.empty()) values[key] = std::move(value);
  }
  return values;
}

}  // namespace hivekit::prompt
