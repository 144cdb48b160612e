#include <cstdarg>
#include <cstdio>

#include "base/printable.hpp"
#include "base/strings.hpp"
#include "daemon/runtime/runtime.hpp"
#include "platform/appendfile.hpp"
#include "platform/fd.hpp"
#include "platform/file.hpp"
#include "platform/localtime.hpp"

namespace hivekit::daemon::runtime {

namespace fs = std::filesystem;

namespace {

class StderrOutput : public LogOutput {
 public:
  void Write(std::string_view line) override {
    (void)platform::WriteAll(platform::kStderrFd, line);
  }
};

// Standard error first, so a line is seen even when the disk is full.
class TeeOutput : public LogOutput {
 public:
  explicit TeeOutput(platform::Fd file) : file_(std::move(file)) {}
  void Write(std::string_view line) override {
    (void)platform::WriteAll(platform::kStderrFd, line);
    (void)platform::WriteAll(file_, line);
  }

 private:
  platform::Fd file_;
};

// Formats in two passes, one to measure and one to write. The first pass uses up the list it is
// given, so it works on a copy.
std::string VFormat(const char* format, va_list args) {
  va_list copy;
  va_copy(copy, args);
  int n = std::vsnprintf(nullptr, 0, format, copy);
  va_end(copy);
  if (n <= 0) return {};
  // The extra byte is for the terminator vsnprintf writes: "abc" gives n = 3, a buffer of 4, and
  // the resize cuts it back to 3.
  std::string out(static_cast<size_t>(n) + 1, '\0');
  std::vsnprintf(out.data(), out.size(), format, args);
  out.resize(static_cast<size_t>(n));
  return out;
}

}  // namespace

std::unique_ptr<LogOutput> BuildLogWriter(const fs::path& log_file) {
  auto info = platform::StatPath(log_file);
  // The size is checked once, on opening, and not as the file grows. A file of exactly
  // kMaxLogBytes, or one that cannot be examined, does not count as too big.
  bool too_big = info && info->Size > kMaxLogBytes;
  auto fd = platform::OpenAppend(log_file, too_big, 0600);
  if (!fd) return std::make_unique<StderrOutput>();
  return std::make_unique<TeeOutput>(std::move(*fd));
}

std::unique_ptr<LogOutput> BuildLogWriter() {
  auto dir = LogsDir();
  if (!dir) return std::make_unique<StderrOutput>();
  return BuildLogWriter(*dir / "daemon.log");
}

Logger::Logger(std::shared_ptr<LogOutput> out, bool verbose, Clock now)
    : out_(std::move(out)), verbose_(verbose), now_(std::move(now)) {
  // Calling an empty std::function throws, so a missing clock is replaced before Line can use it.
  if (!now_) now_ = [] { return std::chrono::system_clock::now(); };
}

void Logger::Line(std::string_view level, std::string_view message) {
  platform::LocalTime t = platform::ToLocalTime(now_());
  std::string line = Sprintf("%04d-%02d-%02dT%02d:%02d:%02d [", t.Year, t.Month, t.Day, t.Hour,
                             t.Minute, t.Second);
  // One entry, one line: a server's text in the message can neither start a
  // line of its own (a forged entry) nor reach the terminal as controls.
  line.append(level).append("] ").append(EscapeControls(MaskSecrets(message))).push_back('\n');
  std::lock_guard lock(mu_);
  if (out_) out_->Write(line);
}

#define HK_LOG_LEVEL(method, level)              \
  void Logger::method(const char* format, ...) { \
    va_list args;                                \
    va_start(args, format);                      \
    std::string message = VFormat(format, args); \
    va_end(args);                                \
    Line(level, message);                        \
  }

HK_LOG_LEVEL(Infof, "INFO")
HK_LOG_LEVEL(Warnf, "WARN")
HK_LOG_LEVEL(Errorf, "ERROR")

#undef HK_LOG_LEVEL

void Logger::Debugf(const char* format, ...) {
  // Returns before formatting, so a suppressed message costs little.
  if (!verbose_) return;
  va_list args;
  va_start(args, format);
  std::string message = VFormat(format, args);
  va_end(args);
  Line("DEBUG", message);
}

}  // namespace hivekit::daemon::runtime
