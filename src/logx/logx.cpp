#include "logx/logx.hpp"

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <ostream>
#include <shared_mutex>

#include "base/printable.hpp"
#include "base/stdstreams.hpp"
#include "base/strings.hpp"
#include "logx/live.hpp"
#include "platform/terminal.hpp"

namespace hivekit::logx {

namespace internal {

bool VerboseFromEnv(const char* hivekit_debug) {
  if (hivekit_debug == nullptr) return false;
  std::string v = ToLowerAscii(hivekit_debug);
  return !(v.empty() || v == "0" || v == "false" || v == "no");
}

bool ColorFromEnv(const char* no_color, bool stderr_is_terminal) {
  return no_color == nullptr && stderr_is_terminal;
}

}  // namespace internal

namespace {

struct State {
  // Verbose is the one setting that changes while commands run (--verbose,
  // and daemon threads read it), hence the reader-writer lock.
  std::shared_mutex verbose_mu;
  bool verbose = internal::VerboseFromEnv(std::getenv("HIVEKIT_DEBUG"));
  // Fixed at start; atomic only so the test seam may swap it.
  std::atomic<bool> color{
      internal::ColorFromEnv(std::getenv("NO_COLOR"), platform::StderrIsTerminal())};
  // Keeps lines from different threads whole.
  std::mutex write_mu;
  std::ostream* err = &StderrStream();
  // A status line is on screen, cursor at its end (guarded by write_mu).
  bool live = false;
};

// Carriage return, then erase to the end of the line.
constexpr std::string_view kWipe = "\r\x1b[K";

State& S() {
  static State state;
  return state;
}

// `shown` is already fit for a terminal.
void WriteLine(std::string_view symbol_code, std::string_view symbol, std::string_view shown,
               const std::vector<std::string>& more = {}) {
  std::string line = Colorize(symbol_code, symbol);
  line += ' ';
  line += shown;
  line += '\n';
  for (const std::string& next : more) line.append(EscapeControls(next)).push_back('\n');
  State& s = S();
  std::lock_guard lock(s.write_mu);
  if (s.live) {
    *s.err << kWipe;
    s.live = false;
  }
  *s.err << line << std::flush;
  s.err->clear();  // logging never fails its caller, nor stops later lines
}

}  // namespace

void Info(std::string_view message) { WriteLine(kBlue, "ℹ", EscapeControls(message)); }
void Warn(std::string_view message) { WriteLine(kYellow, "⚠", EscapeControls(message)); }
void Warn(std::string_view message, const std::vector<std::string>& more) {
  WriteLine(kYellow, "⚠", EscapeControls(message), more);
}
void Success(std::string_view message) { WriteLine(kGreen, "✔", EscapeControls(message)); }

void ShowLive(std::string_view text) {
  State& s = S();
  std::lock_guard lock(s.write_mu);
  // The new text overwrites the old from the line's start; the erase removes
  // what a longer old text leaves behind, without blanking the line first
  // (which would flicker).
  *s.err << '\r' << text << "\x1b[K" << std::flush;
  s.err->clear();
  s.live = true;
}

void ClearLive() {
  State& s = S();
  std::lock_guard lock(s.write_mu);
  if (!s.live) return;
  *s.err << kWipe << std::flush;
  s.err->clear();
  s.live = false;
}

void Debug(std::string_view message) {
  if (!IsVerbose()) return;
  WriteLine(kGrey, "›",
            Colorize(kGrey, "[debug]") + " " + Colorize(kGrey, EscapeControls(message)));
}

void DebugFunc(const std::function<std::string()>& build) {
  if (!IsVerbose()) return;
  Debug(build());
}

bool IsVerbose() {
  State& s = S();
  std::shared_lock lock(s.verbose_mu);
  return s.verbose;
}

void SetVerbose(bool on) {
  if (!on) return;
  State& s = S();
  std::unique_lock lock(s.verbose_mu);
  s.verbose = true;
}

bool ColorEnabled() { return S().color.load(std::memory_order_relaxed); }

std::string Colorize(std::string_view code, std::string_view text) {
  if (!ColorEnabled()) return std::string(text);
  std::string out = "\x1b[";
  out += code;
  out += 'm';
  out += text;
  out += "\x1b[0m";
  return out;
}

ScopedCapture::ScopedCapture(std::ostream& err, bool color) {
  State& s = S();
  {
    std::lock_guard lock(s.write_mu);
    previous_err_ = s.err;
    s.err = &err;
    s.live = false;
  }
  previous_color_ = s.color.exchange(color);
  std::unique_lock lock(s.verbose_mu);
  previous_verbose_ = s.verbose;
  s.verbose = false;
}

ScopedCapture::~ScopedCapture() {
  State& s = S();
  {
    std::lock_guard lock(s.write_mu);
    s.err = previous_err_;
    s.live = false;
  }
  s.color.store(previous_color_);
  std::unique_lock lock(s.verbose_mu);
  s.verbose = previous_verbose_;
}

}  // namespace hivekit::logx
