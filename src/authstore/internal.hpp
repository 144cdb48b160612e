// Shared inside authstore only.
#pragma once

#include <string_view>

#include "base/error.hpp"

namespace hivekit::authstore {

// "authstore: <detail>": every error of this package begins with its name.
Error StoreError(std::string_view detail);

}  // namespace hivekit::authstore
