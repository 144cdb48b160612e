// The one result of every command handler and the parsed global options that
// every handler receives.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "base/error.hpp"

namespace hivekit::model {

using ordered_json = nlohmann::ordered_json;

// Parsed once from the command line and passed by value to every handler.
struct GlobalOptions {
  bool JSON = false;
  bool Yes = false;  // non-interactive: never prompt (implied by JSON)
  std::string Agent;
  std::string Scope = "user";
  bool Verbose = false;
  // The command line names a scope itself ("--scope" or "--scope=..."), as
  // opposed to the default scope.
  bool ScopeGiven = false;
};

struct CommandError {
  std::string Message;
  std::string Suggestion;  // optional hint printed after the error
};

struct CommandResult {
  bool Success = false;
  // Any JSON value; null means "no data" and is left out of JSON output.
  ordered_json Data;
  std::string Message;
  std::optional<CommandError> Error;

  static CommandResult Ok(std::string message = {}, ordered_json data = nullptr) {
    return CommandResult{true, std::move(data), std::move(message), std::nullopt};
  }
  static CommandResult Failure(std::string message, std::string suggestion = {}) {
    return CommandResult{
        false, nullptr, {}, CommandError{std::move(message), std::move(suggestion)}};
  }
  static CommandResult Failure(const Problem& problem) {
    return Failure(problem.message(), problem.Suggestion);
  }
};

}  // namespace hivekit::model
