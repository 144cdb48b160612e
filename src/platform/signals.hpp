// Interrupt and terminate requests (SIGINT, SIGTERM) taken on a thread of
// their own, so that a signal never lands in the middle of another thread's
// work: the thread waits for them and calls back.
#pragma once

#include <functional>
#include <memory>

#include "base/error.hpp"

namespace hivekit::platform {

class SignalWatcher {
 public:
  // Blocks SIGINT and SIGTERM in the calling thread (threads it starts later
  // inherit that) and starts the waiting thread, which calls `on_signal` with
  // the signal's number for each request. Start it before any other thread
  // of the process exists, or those threads may still take the signals.
  static Result<std::unique_ptr<SignalWatcher>> Start(std::function<void(int)> on_signal);

  // Stops the waiting thread and restores the calling thread's signal mask.
  ~SignalWatcher();
  SignalWatcher(const SignalWatcher&) = delete;
  SignalWatcher& operator=(const SignalWatcher&) = delete;

  struct State;

 private:
  explicit SignalWatcher(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace hivekit::platform
