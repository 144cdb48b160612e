// Opening a web address in the user's browser.
#pragma once

#include <string_view>

#include "base/error.hpp"

namespace hivekit::platform {

// Starts the user's browser on `url` and does not wait for it: the first
// program of $BROWSER (a colon-separated list of programs) that can be
// started, else xdg-open. The URL is its single argument; no shell is
// involved. The browser runs detached, in a session of its own with standard
// streams on /dev/null. Fails when no program could be started; a missing
// one is named (MissingProgram) with what to do about it.
Status OpenBrowser(std::string_view url);

}  // namespace hivekit::platform
