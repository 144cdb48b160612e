/*
 * Turns the byte counts of a running transfer into one status line and decides when to redraw it.
 * Meter::Start ties a meter to the shared live line or returns one without an output; Update
 * filters by time and by text before drawing, and Finish wipes what was drawn. A null out_ marks a
 * meter as inert, whether never started, finished or moved from.
 */
#include "progress/progress.hpp"

#include <atomic>
#include <cstdio>
#include <utility>

#include "logx/live.hpp"

namespace hivekit::progress {

namespace {

std::atomic<bool> g_enabled{false};

class LiveLine final : public Output {
 public:
  void Show(std::string_view line) override { logx::ShowLive(line); }
  void Clear() override { logx::ClearLive(); }
};

LiveLine& TheLiveLine() {
  static LiveLine line;
  return line;
}

std::string FormatDuration(std::int64_t seconds) {
  char buf[32];
  if (seconds < 60) {
    std::snprintf(buf, sizeof buf, "%llds", static_cast<long long>(seconds));
  } else if (seconds < 3600) {
    std::snprintf(buf, sizeof buf, "%lldm%02llds", static_cast<long long>(seconds / 60),
                  static_cast<long long>(seconds % 60));
  } else {
    // Seconds are dropped from an hour up: 3725 gives "1h02m", while 125 gives "2m05s" above.
    std::snprintf(buf, sizeof buf, "%lldh%02lldm", static_cast<long long>(seconds / 3600),
                  static_cast<long long>(seconds / 60 % 60));
  }
  return buf;
}

}  // namespace

// Relaxed order is enough because the flag publishes no other data. Start reads it once, so a
// change leaves existing meters as they are.
void SetEnabled(bool on) { g_enabled.store(on, std::memory_order_relaxed); }
bool Enabled() { return g_enabled.load(std::memory_order_relaxed); }

std::string FormatBytes(std::int64_t bytes) {
  if (bytes < 1024) return std::to_string(bytes) + " B";
  static constexpr const char* kUnits[] = {"KiB", "MiB", "GiB", "TiB"};
  double value = static_cast<double>(bytes) / 1024;
  std::size_t unit = 0;
  // The last unit takes whatever is larger, so 2048 TiB stays "2048.0 TiB".
  while (value >= 1024 && unit + 1 < std::size(kUnits)) {
    value /= 1024;
    ++unit;
  }
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.1f %s", value, kUnits[unit]);
  return buf;
}

std::string FormatLine(std::string_view label, std::int64_t done, std::int64_t total,
                       Clock::duration elapsed) {
  std::string line(label);
  line += ' ';
  line += FormatBytes(done);
  if (total >= 0) line += " / " + FormatBytes(total);
  const double seconds = std::chrono::duration<double>(elapsed).count();
  if (seconds <= 0 || done <= 0) return line;
  const double rate = static_cast<double>(done) / seconds;
  line += "  " + FormatBytes(static_cast<std::int64_t>(rate)) + "/s";
  // `done` is positive here, so an unknown total of -1 fails this test, as does a count past its
  // total.
  if (total >= done) {
    // Adding 0.999 before truncation rounds up: 1000 bytes left at 400 B/s is 2.5 s, shown as 3s.
    const auto left = static_cast<std::int64_t>(static_cast<double>(total - done) / rate + 0.999);
    line += "  剩余 " + FormatDuration(left);
  }
  return line;
}

Meter::Meter(std::string label, std::int64_t total, std::function<Clock::time_point()> now,
             Output* out)
    : label_(std::move(label)), total_(total), now_(std::move(now)), out_(out) {
  if (out_) start_ = now_();
}

Meter Meter::Start(std::string label, std::int64_t total) {
  if (!Enabled()) return Meter();
  return Meter(
      std::move(label), total, [] { return Clock::now(); }, &TheLiveLine());
}

Meter::~Meter() { Finish(); }

Meter::Meter(Meter&& other) noexcept
    : label_(std::move(other.label_)),
      total_(other.total_),
      now_(std::move(other.now_)),
      out_(std::exchange(other.out_, nullptr)),
      start_(other.start_),
      last_(other.last_),
      shown_(std::exchange(other.shown_, false)),
      last_line_(std::move(other.last_line_)) {}

Meter& Meter::operator=(Meter&& other) noexcept {
  if (this != &other) {
    // Wipes this meter's own line while out_ still points to where it was drawn.
    Finish();
    label_ = std::move(other.label_);
    total_ = other.total_;
    now_ = std::move(other.now_);
    out_ = std::exchange(other.out_, nullptr);
    start_ = other.start_;
    last_ = other.last_;
    shown_ = std::exchange(other.shown_, false);
    last_line_ = std::move(other.last_line_);
  }
  return *this;
}

void Meter::Update(std::int64_t done) {
  if (!out_) return;
  const Clock::time_point now = now_();
  if (now - start_ < kStartDelay) return;
  if (shown_ && now - last_ < kMinInterval) return;
  std::string line = FormatLine(label_, done, total_, now - start_);
  // Stamped even when the text turns out unchanged, so formatting is throttled along with drawing.
  last_ = now;
  // An unchanged line is not redrawn.
  if (shown_ && line == last_line_) return;
  out_->Show(line);
  shown_ = true;
  last_line_ = std::move(line);
}

void Meter::Finish() {
  if (out_ && shown_) out_->Clear();
  out_ = nullptr;
  shown_ = false;
}

}  // namespace hivekit::progress
