#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <iterator>
#include <mutex>

#include "platform/syserror.hpp"
#include "platform/terminal.hpp"

namespace hivekit::platform {

namespace {

// Signals whose default action ends the process: each must put the terminal
// back first, or the user's shell stays without echo.
constexpr int kRestoreSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};
constexpr size_t kSignalCount = std::size(kRestoreSignals);

// The one active guard's saved state. Read by the signal handler, so it is
// written completely before `g_armed` is set and only cleared after.
struct Saved {
  int fd = -1;
  termios settings{};
  struct sigaction previous[kSignalCount]{};
  bool replaced[kSignalCount]{};
};
Saved g_saved;
volatile sig_atomic_t g_armed = 0;

std::mutex g_mu;
bool g_in_use = false;  // guarded by g_mu

extern "C" void RestoreTerminalAndReraise(int sig) {
  int saved_errno = errno;
  if (g_armed) tcsetattr(g_saved.fd, TCSANOW, &g_saved.settings);
  for (size_t i = 0; i < kSignalCount; ++i)
    if (kRestoreSignals[i] == sig) sigaction(sig, &g_saved.previous[i], nullptr);
  // The signal is blocked while this handler runs: it stays pending and is
  // delivered to the previous disposition as soon as the handler returns.
  raise(sig);
  errno = saved_errno;
}

void InstallHandlers() {
  for (size_t i = 0; i < kSignalCount; ++i) {
    g_saved.replaced[i] = false;
    if (sigaction(kRestoreSignals[i], nullptr, &g_saved.previous[i]) != 0) continue;
    // A signal the process ignores cannot end it; leave it ignored.
    if (!(g_saved.previous[i].sa_flags & SA_SIGINFO) && g_saved.previous[i].sa_handler == SIG_IGN)
      continue;
    struct sigaction action {};
    action.sa_handler = RestoreTerminalAndReraise;
    sigemptyset(&action.sa_mask);
    if (sigaction(kRestoreSignals[i], &action, nullptr) == 0) g_saved.replaced[i] = true;
  }
}

void RemoveHandlers() {
  for (size_t i = 0; i < kSignalCount; ++i)
    if (g_saved.replaced[i]) sigaction(kRestoreSignals[i], &g_saved.previous[i], nullptr);
}

}  // namespace

bool IsTerminal(int fd) { return isatty(fd) == 1; }

bool StderrIsTerminal() { return IsTerminal(STDERR_FILENO); }

Result<EchoOff> DisableEcho(int fd) {
  if (!IsTerminal(fd)) return EchoOff(false);
  std::lock_guard lock(g_mu);
  if (g_in_use) return Fail("terminal echo is already turned off");
  termios current{};
  if (tcgetattr(fd, &current) != 0) return Fail(SysError(errno).Wrap("tcgetattr"));
  g_saved.fd = fd;
  g_saved.settings = current;
  InstallHandlers();
  g_armed = 1;
  termios hidden = current;
  hidden.c_lflag &= ~static_cast<tcflag_t>(ECHO);
  hidden.c_lflag |= ICANON | ISIG;
  hidden.c_iflag |= ICRNL;
  if (tcsetattr(fd, TCSANOW, &hidden) != 0) {
    int err = errno;
    g_armed = 0;
    RemoveHandlers();
    return Fail(SysError(err).Wrap("tcsetattr"));
  }
  g_in_use = true;
  return EchoOff(true);
}

EchoOff::EchoOff(EchoOff&& other) noexcept : active_(other.active_) { other.active_ = false; }

EchoOff& EchoOff::operator=(EchoOff&& other) noexcept {
  if (this != &other) {
    this->~EchoOff();
    active_ = other.active_;
    other.active_ = false;
  }
  return *this;
}

EchoOff::~EchoOff() {
  if (!active_) return;
  active_ = false;
  std::lock_guard lock(g_mu);
  tcsetattr(g_saved.fd, TCSANOW, &g_saved.settings);
  g_armed = 0;
  RemoveHandlers();
  g_in_use = false;
}

}  // namespace hivekit::platform
