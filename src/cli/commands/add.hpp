// Reading add's own arguments.
#pragma once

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
};

// Reads "--type <v>", "--type=<v>", "--plugin <v>", "--plugin=<v>" and "--force";
// every other word is positional. Errors: "--type 缺少参数值", "--plugin 缺少参数值"
// when the option is the last word.
Result<AddArgs> ParseAddArgs(const std::vector<std::string>& args);

}  // namespace hivekit::cli
