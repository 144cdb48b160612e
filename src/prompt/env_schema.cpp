// The values an MCP resource asks its user for, collected before it is installed:
// the installer takes them ready-made and never asks itself.
#include <cstdlib>

#include "base/strings.hpp"
#include "prompt/prompt.hpp"

namespace hivekit::prompt {

Result<std::map<std::string, std::string>> FillEnvSchema(
    const std::map<std::string, model::UserConfigEntry>& user_config,
    const model::GlobalOptions& options) {
  std::map<std::string, std::string> values;
  for (const auto& [key, entry] : user_config) {
    // Set counts, even to the empty string; only then does the default apply.
    const char* env = std::getenv(key.c_str());
    std::string current = env != nullptr ? std::string(env) : entry.Default;
    bool sensitive = entry.Sensitive.value_or(false);

    if (entry.Required.value_or(false)) {
      auto ask = [&]() -> Result<std::string> {
        std::string question = Sprintf("%s (%s):", key.c_str(), entry.Description.c_str());
        if (sensitive) return Password(question);
        return Input(question, entry.Default);
      };
      HK_TRY_ASSIGN(auto value, PromptOrFail(options, ask, current, key));
      values[key] = value;
      continue;
    }

    std::string value;
    if (options.Yes) {
      value = current;
    } else {
      std::string question = Sprintf("%s (%s, 可选):", key.c_str(), entry.Description.c_str());
      HK_TRY_ASSIGN(auto answer, sensitive ? Password(question) : Input(question, entry.Default));
      value = answer.empty() ? entry.Default : answer;
    }
    if (!value.empty()) values[key] = value;
  }
  return values;
}

}  // namespace hivekit::prompt
