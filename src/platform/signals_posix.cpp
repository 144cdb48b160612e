#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <thread>

#include "platform/signals.hpp"
#include "platform/syserror.hpp"

namespace hivekit::platform {

struct SignalWatcher::State {
  sigset_t watched{};
  sigset_t previous{};
  std::atomic<bool> stopping{false};
  std::function<void(int)> on_signal;
  std::thread thread;
};

Result<std::unique_ptr<SignalWatcher>> SignalWatcher::Start(std::function<void(int)> on_signal) {
  auto state = std::make_unique<State>();
  state->on_signal = std::move(on_signal);
  sigemptyset(&state->watched);
  sigaddset(&state->watched, SIGINT);
  sigaddset(&state->watched, SIGTERM);
  if (int err = ::pthread_sigmask(SIG_BLOCK, &state->watched, &state->previous); err != 0)
    return Fail(SysError(err).Wrap("block signals"));
  State* s = state.get();
  state->thread = std::thread([s] {
    for (;;) {
      int signo = 0;
      if (::sigwait(&s->watched, &signo) != 0) continue;
      // The destructor wakes this thread with a signal aimed at it alone.
      if (s->stopping.load()) return;
      if (s->on_signal) s->on_signal(signo);
    }
  });
  return std::unique_ptr<SignalWatcher>(new SignalWatcher(std::move(state)));
}

SignalWatcher::SignalWatcher(std::unique_ptr<State> state) : state_(std::move(state)) {}

SignalWatcher::~SignalWatcher() {
  state_->stopping.store(true);
  // The waiting thread has SIGTERM blocked and takes it through sigwait: this
  // wakes it to see `stopping`, it does not end it.
  // NOLINTNEXTLINE(bugprone-bad-signal-to-kill-thread)
  ::pthread_kill(state_->thread.native_handle(), SIGTERM);
  state_->thread.join();
  ::pthread_sigmask(SIG_SETMASK, &state_->previous, nullptr);
}

}  // namespace hivekit::platform
