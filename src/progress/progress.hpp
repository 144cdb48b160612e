// progress: the one self-rewriting line that long downloads, unpacks and
// uploads show on a terminal (bytes done, total when known, rate, time left).
// Quiet work stays quiet: nothing shows before half a second, the line changes
// at most ten times a second, and it is wiped when the work ends or a log
// message is written.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace hivekit::progress {

using Clock = std::chrono::steady_clock;

// Nothing shows before the work has run this long.
inline constexpr Clock::duration kStartDelay = std::chrono::milliseconds(500);
// At most ten updates a second.
inline constexpr Clock::duration kMinInterval = std::chrono::milliseconds(100);

// Whether meters show at all; off until the front end turns it on (standard
// error is a terminal and the output is not JSON), so library callers and the
// daemon never draw one.
void SetEnabled(bool on);
bool Enabled();

// Where a meter draws.
class Output {
 public:
  virtual ~Output() = default;
  virtual void Show(std::string_view line) = 0;
  virtual void Clear() = 0;
};

// "<label> 1.5 MiB / 4.0 MiB  1.2 MiB/s  剩余 3s"; without a total (negative)
// "<label> 1.5 MiB  1.2 MiB/s". Rate and time left are left out until some
// time has passed.
std::string FormatLine(std::string_view label, std::int64_t done, std::int64_t total,
                       Clock::duration elapsed);
// "512 B", "1.5 KiB", "3.0 MiB", "1.2 GiB".
std::string FormatBytes(std::int64_t bytes);

class Meter {
 public:
  // A meter that never draws.
  Meter() = default;
  // `total` negative when unknown. The clock and output are seams for tests.
  Meter(std::string label, std::int64_t total, std::function<Clock::time_point()> now, Output* out);
  // A meter on the terminal's status line when meters are enabled, else one
  // that never draws.
  static Meter Start(std::string label, std::int64_t total);

  ~Meter();
  Meter(Meter&& other) noexcept;
  Meter& operator=(Meter&& other) noexcept;
  Meter(const Meter&) = delete;
  Meter& operator=(const Meter&) = delete;

  // `done` bytes so far (cumulative).
  void Update(std::int64_t done);
  // Wipes the line if one is shown; later updates draw nothing.
  void Finish();

 private:
  std::string label_;
  std::int64_t total_ = -1;
  std::function<Clock::time_point()> now_;
  Output* out_ = nullptr;
  Clock::time_point start_{};
  Clock::time_point last_{};
  bool shown_ = false;
  std::string last_line_;
};

}  // namespace hivekit::progress
