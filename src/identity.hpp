// The build's identity: version, build number and artifact. They are defined in
// identity.cpp alone, so a second copy of the executable with another version
// (the "newer release" of the self-update tests) costs one tiny compile and a
// link. Nothing at run time can change them.
#pragma once

#include <string_view>

namespace hivekit::build {

std::string_view Version();
std::string_view BuildNumber();
std::string_view Artifact();

}  // namespace hivekit::build
