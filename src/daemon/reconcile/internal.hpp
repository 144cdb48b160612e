// Helpers shared by the files of this package only.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace hivekit::daemon::reconcile::internal {

// The version of an exact policy ("1.2.3", "=1.2.3", blanks around allowed),
// or nullopt when the policy is of another form.
std::optional<std::string> ExactVersion(std::string_view policy);

}  // namespace hivekit::daemon::reconcile::internal
