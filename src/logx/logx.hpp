// logx: one-line progress and diagnostic messages on standard error, each led
// by a symbol (ℹ, ⚠, ✔, › [debug]) that is coloured when colour is on, and the
// process-wide colour and verbose settings other packages colour labels with.
// A message often quotes others' text (a server's reply, a name from a file):
// it is written with its control characters escaped (EscapeControls), line
// feeds too, so one message is one line and cannot fake another or steer the
// terminal.
#pragma once

#include <functional>
#include <iosfwd>
#include <string>
#include <string_view>
#include <vector>

namespace hivekit::logx {

// ANSI colour codes for Colorize.
inline constexpr std::string_view kRed = "31";
inline constexpr std::string_view kGreen = "32";
inline constexpr std::string_view kYellow = "33";
inline constexpr std::string_view kBlue = "34";
inline constexpr std::string_view kGrey = "90";

// "ℹ message" (blue symbol). Write errors are ignored, as for every line here.
void Info(std::string_view message);
// "⚠ message" (yellow symbol).
void Warn(std::string_view message);
// The same, followed by further lines of the program's own as given (the
// caller indents them), each escaped like the first; no line comes between.
void Warn(std::string_view message, const std::vector<std::string>& more);
// "✔ message" (green symbol).
void Success(std::string_view message);
// "› [debug] message", all grey; only when verbose.
void Debug(std::string_view message);
// Debug with a message built only when verbose.
void DebugFunc(const std::function<std::string()>& build);

// The verbose flag: on from the start when HIVEKIT_DEBUG holds anything but
// empty, 0, false or no (any case); SetVerbose(true) turns it on later and
// SetVerbose(false) changes nothing.
bool IsVerbose();
void SetVerbose(bool on);

// Whether colour is on: never when NO_COLOR is present (even empty),
// otherwise exactly when standard error is a terminal. Decided once.
bool ColorEnabled();
// "\x1b[<code>m" + text + "\x1b[0m" when colour is on, else the text unchanged.
std::string Colorize(std::string_view code, std::string_view text);

namespace internal {
// The start-up decisions, from the raw environment values (null = unset).
bool VerboseFromEnv(const char* hivekit_debug);
bool ColorFromEnv(const char* no_color, bool stderr_is_terminal);
}  // namespace internal

// Test seam: while alive, log lines go to `err`, colour is `color` and verbose
// starts off; everything is put back on destruction.
class ScopedCapture {
 public:
  ScopedCapture(std::ostream& err, bool color);
  ~ScopedCapture();
  ScopedCapture(const ScopedCapture&) = delete;
  ScopedCapture& operator=(const ScopedCapture&) = delete;

 private:
  std::ostream* previous_err_;
  bool previous_color_;
  bool previous_verbose_;
};

}  // namespace hivekit::logx
