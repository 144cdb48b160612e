/*
 * Polls a non-blocking try on an opened lock file until it succeeds, fails, times out or the
 * context ends, and hands the file over inside a Lock. Whether that file is open is the only
 * record of a hold, so explicit release, destruction and assignment all end in Release, which can
 * run repeatedly. The duration formatter serves the timeout message.
 */
#include "flock/flock.hpp"

#include <cstdint>
#include <string>

#include "base/strings.hpp"
#include "fsx/fsx.hpp"

namespace hivekit::flock {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {
constexpr auto kPollInterval = 100ms;
}  // namespace

Lock& Lock::operator=(Lock&& other) noexcept {
  if (this != &other) {
    (void)Release();
    file_ = std::move(other.file_);
  }
  return *this;
}

Lock::~Lock() { (void)Release(); }

Status Lock::Release() {
  if (!file_.IsOpen()) return {};
  auto unlocked = file_.Unlock();
  // Closing is attempted even when unlocking failed; the unlock error is then the one reported.
  auto closed = file_.Close();
  if (!unlocked) return Wrap("release lock", unlocked.error());
  if (!closed) return Wrap("close lock file", closed.error());
  return {};
}

Result<Lock> Acquire(const Context& ctx, const fs::path& path, std::chrono::milliseconds timeout) {
  if (fs::path dir = path.parent_path(); !dir.empty())
    if (auto s = fsx::MkdirAll(dir); !s) return Wrap("create lock dir", s.error());

  auto file = platform::LockFile::Open(path);
  if (!file) return Wrap(Sprintf("open lock file %s", path.c_str()), file.error());

  const auto deadline = Context::Clock::now() + timeout;
  for (;;) {
    auto taken = file->TryLock();
    if (!taken) return Wrap("acquire lock", taken.error());
    if (*taken) return Lock(std::move(*file));
    if (ctx.Done()) return Wrap("acquire lock", ctx.Err());
    // Checked only after a failed try, so the last attempt can come up to about one poll interval
    // past the deadline.
    if (Context::Clock::now() > deadline)
      return Fail(Sprintf("acquire lock on %s: timed out after %s", path.c_str(),
                          internal::FormatDuration(timeout).c_str()));
    if (ctx.WaitFor(kPollInterval)) return Wrap("acquire lock", ctx.Err());
  }
}

namespace internal {

namespace {

// Writes v / 10^prec with the fraction's trailing zeros (and a bare point) left
// out, returning the integer part.
uint64_t FormatFraction(std::string& out, uint64_t v, int prec) {
  std::string frac;
  bool significant = false;
  // Digits come lowest first, so zeros are skipped only until the first nonzero one: 1050000 with
  // prec 6 gives ".05" and returns 1.
  for (int i = 0; i < prec; ++i) {
    int digit = static_cast<int>(v % 10);
    significant = significant || digit != 0;
    if (significant) frac.insert(frac.begin(), static_cast<char>('0' + digit));
    v /= 10;
  }
  if (significant) out = "." + frac + out;
  return v;
}

}  // namespace

std::string FormatDuration(std::chrono::nanoseconds d) {
  const int64_t ns = d.count();
  if (ns == 0) return "0s";
  // Negate in unsigned arithmetic so the most negative value survives.
  uint64_t u = ns < 0 ? ~static_cast<uint64_t>(ns) + 1 : static_cast<uint64_t>(ns);
  std::string out;
  if (u < 1'000'000'000) {
    // Below a second the unit shrinks instead: 1.5ms, 20µs, 7ns.
    int prec;
    if (u < 1'000) {
      prec = 0;
      out = "ns";
    } else if (u < 1'000'000) {
      prec = 3;
      out = "\u00b5s";
    } else {
      prec = 6;
      out = "ms";
    }
    u = FormatFraction(out, u, prec);
    out = std::to_string(u) + out;
  } else {
    // Built from right to left: 90 s becomes "30s", then "1m30s"; 3600 s keeps its zero parts as
    // "1h0m0s".
    out = "s";
    u = FormatFraction(out, u, 9);
    out = std::to_string(u % 60) + out;
    u /= 60;
    if (u > 0) {
      out = std::to_string(u % 60) + "m" + out;
      u /= 60;
      if (u > 0) out = std::to_string(u) + "h" + out;
    }
  }
  return ns < 0 ? "-" + out : out;
}

}  // namespace internal

}  // namespace hivekit::flock
