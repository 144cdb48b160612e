/*
 * Returns views of constants from build_identity.hpp, so callers need not include that header.
 */
#include "identity.hpp"

#include <build_identity.hpp>

namespace hivekit::build {

std::string_view Version() { return kVersion; }
std::string_view BuildNumber() { return kBuildNumber; }
std::string_view Artifact() { return kArtifact; }

}  // namespace hivekit::build
