// Timestamps as the program writes them into its files.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace hivekit {

using SystemTime = std::chrono::system_clock::time_point;

// The calendar date and time of day of `t` in UTC, whole seconds.
struct UtcTime {
  int Year = 1970, Month = 1, Day = 1, Hour = 0, Minute = 0, Second = 0;
};
UtcTime ToUtc(SystemTime t);

// UTC RFC 3339 with exactly three fractional digits and "Z": 2025-03-04T05:06:07.089Z.
std::string FormatRFC3339Milli(SystemTime t);
std::string NowRFC3339Milli();
// RFC 3339 with optional fractional seconds and a "Z" or ±hh:mm zone.
std::optional<SystemTime> ParseRFC3339(std::string_view text);

}  // namespace hivekit
