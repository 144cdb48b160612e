// The wall-clock time of the machine's time zone, for lines people read.
#pragma once

#include <chrono>

namespace hivekit::platform {

struct LocalTime {
  int Year = 1970, Month = 1, Day = 1, Hour = 0, Minute = 0, Second = 0;
};

// `t` in the local time zone, whole seconds.
LocalTime ToLocalTime(std::chrono::system_clock::time_point t);

}  // namespace hivekit::platform
