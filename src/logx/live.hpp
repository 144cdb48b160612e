// The one self-rewriting status line (a progress meter) on standard error,
// kept apart from the messages of logx.hpp so that every message wipes a live
// line before it is written and never lands in the middle of one.
#pragma once

#include <string_view>

namespace hivekit::logx {

// Replaces the status line shown with `text`. Callers decide whether standard
// error is a terminal; this only writes.
void ShowLive(std::string_view text);
// Wipes the status line if one is shown.
void ClearLive();

}  // namespace hivekit::logx
