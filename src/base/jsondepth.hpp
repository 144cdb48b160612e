// base: the nesting limit for JSON that becomes a tree, checked on the raw
// text before any parser sees it.
#pragma once

#include <cstddef>
#include <string_view>

#include "base/error.hpp"

namespace hivekit::jsonraw {

// The deepest nesting allowed in text that becomes a tree (nlohmann's, or a
// recursive copy of tokens). The scanner alone accepts Go's 10000 levels, but
// copying, comparing and writing a tree recurse once per level, and a few
// thousand levels already overflow a thread's stack in an instrumented build.
// No configuration, manifest or reply nests anywhere near this.
inline constexpr std::size_t kMaxTreeDepth = 512;

// Fails with the scanner's "exceeded max depth" text when objects and lists in
// `text` nest deeper than `limit`, counting brackets outside strings only.
// Nothing else is checked: it runs before a tree parser, which reports the
// text's other faults in its own words.
Status CheckDepth(std::string_view text, std::size_t limit = kMaxTreeDepth);

}  // namespace hivekit::jsonraw
