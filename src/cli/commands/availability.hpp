// How outdated and updateall --dry-run show how far a recorded resource can
// move: the same words and the same JSON for both.
#pragma once

#include <string>

#include "model/model.hpp"
#include "model/result.hpp"
#include "workflow/update.hpp"

namespace hivekit::cli {

// What is installed: the version, with the commit for a git source ("1.0.0 @4e1f0c2").
std::string InstalledText(const workflow::Availability& a);

// What is available: the registry's newest version (and, under a group's
// policy, how far the policy lets it go), the remote's commit, "不适用" for a
// folder, or why it is not known.
std::string AvailableText(const workflow::Availability& a);

// {"name", "type", "source", "installed", "latest", "policy", "target",
// "commit", "outdated", "error"}: the members that apply, in that order
// ("latest" the registry's newest version, the remote's commit for git, null
// for a folder or when not known).
model::ordered_json AvailabilityJSON(const std::string& name, const model::LockEntry& entry,
                                     const workflow::Availability& a);

}  // namespace hivekit::cli
