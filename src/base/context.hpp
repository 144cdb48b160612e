// Cancellation for long waits: file locks, child processes, HTTP transfers and
// the daemon's workers all stop when their context is cancelled or expires.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

#include "base/error.hpp"

namespace hivekit {

// A copyable handle on a cancellation state. The default (background) context is
// never cancelled. Children see their parent's cancellation; cancelling a child
// leaves the parent alone.
class Context {
 public:
  using Clock = std::chrono::steady_clock;

  Context() = default;
  static Context Background() { return Context(); }

  // A child that the returned Canceller cancels (also on destruction of nothing:
  // the child only ends when cancelled, the parent ends, or the deadline passes).
  class Canceller;
  std::pair<Context, Canceller> WithCancel() const;
  std::pair<Context, Canceller> WithTimeout(Clock::duration timeout) const;

  // True once cancelled or past the deadline (own or inherited).
  bool Done() const;
  // "context canceled" or "context deadline exceeded"; empty error text before Done().
  Error Err() const;
  // Sleeps for at most `d`; returns true early when the context ends meanwhile.
  bool WaitFor(Clock::duration d) const;
  // The earliest deadline in the chain, if any.
  std::optional<Clock::time_point> Deadline() const;

  // False for the background context, which nothing can cancel: a waiter needs
  // no wake-up channel for it.
  bool Cancellable() const { return state_ != nullptr; }

  // Runs `fn` on the cancelling thread when this context (or an ancestor) is
  // cancelled, or at once if it already was, for as long as the returned handle
  // lives. Destroying the handle waits for a call in progress, so `fn` may touch
  // what the handle's owner is about to free. A passing deadline does not call
  // `fn`: waiters bound their waits by Deadline() instead. This lets a wait on a
  // descriptor sleep until something happens rather than wake up to look.
  class Callback;
  [[nodiscard]] Callback OnCancel(std::function<void()> fn) const;

  struct State;

 private:
  explicit Context(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;
};

class Context::Callback {
 public:
  struct Entry;
  Callback() = default;
  Callback(std::shared_ptr<State> state, std::shared_ptr<Entry> entry)
      : state_(std::move(state)), entry_(std::move(entry)) {}
  Callback(Callback&&) noexcept = default;
  Callback& operator=(Callback&& other) noexcept;
  Callback(const Callback&) = delete;
  Callback& operator=(const Callback&) = delete;
  ~Callback() { Reset(); }

  // Unregisters now; returns once no call of the function is running.
  void Reset();

 private:
  std::shared_ptr<State> state_;
  std::shared_ptr<Entry> entry_;
};

class Context::Canceller {
 public:
  Canceller() = default;
  explicit Canceller(std::shared_ptr<State> state) : state_(std::move(state)) {}
  // Idempotent; wakes every waiter of this context and its children.
  void Cancel() const;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace hivekit
