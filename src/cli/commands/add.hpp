// Reading add's own arguments.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/error.hpp"

namespace hivekit::cli {

// add's own arguments: the resource (first positional word) and --type (the
// last one wins). An empty word is still a resource given: `add "$NAME"` with
// NAME unset must not turn into a restore of everything.
struct AddArgs {
  std::string Resource;
  bool ResourceGiven = false;
  std::string Type;
  bool TypeGiven = false;
  bool Force = false;  // --force
  std::string Plugin;  // --plugin: the plugin to take from a Claude Code marketplace

  // One MCP server from the command line: --mcp <name>, then either the words
  // after "--" (a command and its arguments) with --env K=V, or --url with
  // --header K=V.
  std::optional<std::string> Mcp;
  std::vector<std::string> Command;
  std::optional<std::string> URL;
  std::vector<std::string> Env, Headers;
};

// Reads "--type <v>", "--plugin <v>", "--mcp <v>", "--url <v>", "--env <v>",
// "--header <v>" (each also "--name=<v>") and "--force"; the first other word
// before "--" is the resource, the words after it a server's command. Errors:
// "<option> 缺少参数值" when an option that takes a value is the last word.
Result<AddArgs> ParseAddArgs(const std::vector<std::string>& args);

}  // namespace hivekit::cli
