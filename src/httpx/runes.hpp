// Cutting text by Unicode code points, the way the server's limits
// are stated. Bytes that are not valid UTF-8 count as one code point each and
// become U+FFFD where the text is cut.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "base/utf8.hpp"

namespace hivekit::httpx::internal {

// The first `n` code points of `s` (all of `s`, unchanged, when it has no more).
std::string FirstRunes(std::string_view s, std::size_t n);

}  // namespace hivekit::httpx::internal
