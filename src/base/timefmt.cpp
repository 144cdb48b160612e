/*
 * Converts between system-clock time points and RFC 3339 text using <chrono> calendar arithmetic.
 * Formatting goes through ToUtc for the whole-second fields and adds the milliseconds itself.
 * Parsing checks the fixed-width fields first, then the optional fraction, then the required zone,
 * and yields nullopt at the first mismatch.
 */
#include "base/timefmt.hpp"

#include <cstdio>

#include "base/strings.hpp"

namespace hivekit {

UtcTime ToUtc(SystemTime t) {
  // The calendar arithmetic of <chrono>: no C library time functions, which
  // differ between systems and are not all thread-safe.
  using namespace std::chrono;
  // floor rounds towards the past, so times before 1970 work too: one second before the epoch
  // falls on day -1, leaving 86399 seconds, which is 1969-12-31 23:59:59.
  const auto secs = floor<seconds>(t);
  const auto day = floor<days>(secs);
  const year_month_day ymd{day};
  const hh_mm_ss<seconds> clock{secs - day};
  return UtcTime{static_cast<int>(ymd.year()),
                 static_cast<int>(unsigned(ymd.month())),
                 static_cast<int>(unsigned(ymd.day())),
                 static_cast<int>(clock.hours().count()),
                 static_cast<int>(clock.minutes().count()),
                 static_cast<int>(clock.seconds().count())};
}

std::string FormatRFC3339Milli(SystemTime t) {
  using namespace std::chrono;
  auto ms = floor<milliseconds>(t);
  // Both floors round the same way, keeping this in 0..999 and in step with ToUtc: -1 ms gives
  // second -1 and 999 ms.
  int milli = static_cast<int>((ms - floor<seconds>(ms)).count());
  const UtcTime u = ToUtc(t);
  return Sprintf("%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", u.Year, u.Month, u.Day, u.Hour, u.Minute,
                 u.Second, milli);
}

std::string NowRFC3339Milli() { return FormatRFC3339Milli(std::chrono::system_clock::now()); }

namespace {
// Reads exactly `n` digits and checks the bounds itself, so callers may pass a position near or
// past the end.
bool Digits(std::string_view s, size_t pos, size_t n, int& out) {
  if (pos + n > s.size()) return false;
  out = 0;
  for (size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    out = out * 10 + (s[i] - '0');
  }
  return true;
}
}  // namespace

std::optional<SystemTime> ParseRFC3339(std::string_view s) {
  using namespace std::chrono;
  int y, mo, d, h, mi, sec;
  // The length test comes before the direct indexing. Twenty characters is the shortest form,
  // "2025-03-04T05:06:07Z".
  if (!Digits(s, 0, 4, y) || s.size() < 20 || s[4] != '-' || !Digits(s, 5, 2, mo) || s[7] != '-' ||
      !Digits(s, 8, 2, d) || (s[10] != 'T' && s[10] != 't') || !Digits(s, 11, 2, h) ||
      s[13] != ':' || !Digits(s, 14, 2, mi) || s[16] != ':' || !Digits(s, 17, 2, sec))
    return std::nullopt;
  if (mo < 1 || mo > 12 || d < 1 || d > 31 || h > 23 || mi > 59 || sec > 59) return std::nullopt;
  size_t pos = 19;
  nanoseconds frac{0};
  if (pos < s.size() && s[pos] == '.') {
    ++pos;
    size_t start = pos;
    long long value = 0;
    int digits = 0;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      // Digits after the ninth are consumed but dropped, which also keeps `value` from
      // overflowing.
      if (digits < 9) {
        value = value * 10 + (s[pos] - '0');
        ++digits;
      }
      ++pos;
    }
    if (pos == start) return std::nullopt;
    // Scales to nanoseconds: ".089" reads as 89 with three digits, and six more tens make
    // 89000000.
    while (digits < 9) {
      value *= 10;
      ++digits;
    }
    frac = nanoseconds(value);
  }
  if (pos >= s.size()) return std::nullopt;
  minutes offset{0};
  if (s[pos] == 'Z' || s[pos] == 'z') {
    ++pos;
  } else if (s[pos] == '+' || s[pos] == '-') {
    int oh, om;
    if (!Digits(s, pos + 1, 2, oh) || pos + 3 >= s.size() || s[pos + 3] != ':' ||
        !Digits(s, pos + 4, 2, om) || oh > 23 || om > 59)
      return std::nullopt;
    offset = minutes(oh * 60 + om);
    if (s[pos] == '-') offset = -offset;
    pos += 6;
  } else {
    return std::nullopt;
  }
  if (pos != s.size()) return std::nullopt;
  year_month_day ymd{year(y), month(static_cast<unsigned>(mo)), day(static_cast<unsigned>(d))};
  // Catches days that passed the 1..31 test but are not in that month, such as February 30.
  if (!ymd.ok()) return std::nullopt;
  // Local time is UTC plus the offset, so the offset is subtracted: 08:00+08:00 becomes 00:00Z.
  auto tp = sys_days(ymd) + hours(h) + minutes(mi) + seconds(sec) + frac - offset;
  return time_point_cast<system_clock::duration>(tp);
}

}  // namespace hivekit
