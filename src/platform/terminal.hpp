// The console: whether standard error is one (colour decisions), and keeping
// the terminal from echoing what the user types (password entry).
#pragma once

#include "base/error.hpp"

namespace hivekit::platform {

// True when standard error is a terminal.
bool StderrIsTerminal();
// True when `fd` refers to a terminal.
bool IsTerminal(int fd);

// While alive, the terminal behind the descriptor does not echo typed input.
// The destructor restores the terminal's previous settings; an interrupt,
// termination or hang-up signal that ends the process meanwhile restores them
// too, so a user who presses Ctrl-C is not left with a silent shell.
class EchoOff {
 public:
  EchoOff(EchoOff&& other) noexcept;
  EchoOff& operator=(EchoOff&& other) noexcept;
  EchoOff(const EchoOff&) = delete;
  EchoOff& operator=(const EchoOff&) = delete;
  ~EchoOff();

  // False when the descriptor is not a terminal: there was nothing to hide.
  bool Active() const { return active_; }

 private:
  friend Result<EchoOff> DisableEcho(int fd);
  explicit EchoOff(bool active) : active_(active) {}
  bool active_;
};

// Turns echo off on `fd` when it is a terminal (an inactive guard otherwise).
// One guard at a time per process; fails when the terminal cannot be set.
[[nodiscard]] Result<EchoOff> DisableEcho(int fd);

}  // namespace hivekit::platform
