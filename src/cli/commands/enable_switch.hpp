// What disable and enable share: finding the installations to switch under the
// scope lock, and turning the collected lines into the command's result.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.hpp"
#include "flock/flock.hpp"
#include "model/model.hpp"
#include "model/result.hpp"

namespace hivekit::cli::internal {

// The resource to switch, with the scope lock held for as long as this lives.
struct SwitchTarget {
  flock::Lock Held;
  std::filesystem::path LockPath;
  model::LockFile Lock;
  std::string Name;
  std::vector<size_t> Selected;  // indexes into Entry().Installations, in entry order

  model::LockEntry& Entry() { return Lock.Resources.at(Name); }
};

// The common start of `command` ("disable" or "enable"): the name argument, the
// scope lock, the lock file, the entry and its installations selected by
// --agent. A failure is the result to return as it is.
std::expected<SwitchTarget, model::CommandResult> StartSwitch(const Context& ctx,
                                                              std::string_view command,
                                                              const std::vector<std::string>& args,
                                                              const model::GlobalOptions& opts);

// Marks the installations `switched` `disabled` (clearing their disabled
// sub-skills), recomputes the entry's flag and stamp, and writes the lock file;
// the line "<done> <name>" or the lock-update failure goes to `lines`/`errors`.
// True when the lock file was written.
bool RecordSwitch(SwitchTarget& target, const std::vector<size_t>& switched, bool disabled,
                  std::string_view done, std::vector<std::string>& lines,
                  std::vector<std::string>& errors);

// Success with {"disabled", "name"} and the lines, or failure with
// {"errors", "name"}, the lines then the errors, and the errors joined by "; ".
model::CommandResult SwitchResult(const std::string& name, bool disabled,
                                  const std::vector<std::string>& lines,
                                  const std::vector<std::string>& errors);

}  // namespace hivekit::cli::internal
