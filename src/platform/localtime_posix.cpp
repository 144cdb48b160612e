/*
 * Splits a time point into local calendar fields; if the conversion fails, the result is
 * LocalTime's defaults.
 */
#include <time.h>

#include "platform/localtime.hpp"

namespace hivekit::platform {

LocalTime ToLocalTime(std::chrono::system_clock::time_point t) {
  time_t secs = std::chrono::system_clock::to_time_t(t);
  struct tm tm {};
  if (::localtime_r(&secs, &tm) == nullptr) return {};
  // tm counts years from 1900 and months from 0, so 124 and 0 become 2024 and 1.
  return LocalTime{tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec};
}

}  // namespace hivekit::platform
