#include "selfupdate/selfupdate.hpp"

namespace hivekit::selfupdate {

// Self-update is not built yet: there is no managed installation to update, so
// the check and the background run have nothing to do.
Status MaybeCheckVersion(std::string_view, const std::vector<std::string>&) { return {}; }

void RunBackgroundUpdate(std::string_view) {}

}  // namespace hivekit::selfupdate
