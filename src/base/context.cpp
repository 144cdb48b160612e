/*
 * Implements cancellation as a tree of shared states: a child keeps its parent alive, while the
 * parent holds weak links down to its children. Cancelling marks a state, wakes its waiters, runs
 * its callbacks and then descends to the children. Deadlines are not pushed down; they are found
 * by walking up the chain whenever someone asks. Each state's mutex guards its flag and its two
 * lists, and each callback entry has a mutex of its own, so that unregistering can wait for a
 * running call.
 */
#include "base/context.hpp"

#include <condition_variable>
#include <mutex>
#include <vector>

namespace hivekit {

struct Context::Callback::Entry {
  std::mutex mu;  // held while `fn` runs, so Reset can wait for it
  std::function<void()> fn;
  // Cleared by Reset under `mu`. CancelTree may already have taken the entry out of the state's
  // list, so erasing it there would not stop a later Run.
  bool live = true;

  void Run() {
    std::lock_guard lock(mu);
    if (live && fn) fn();
  }
};

struct Context::State {
  std::shared_ptr<State> parent;
  std::optional<Clock::time_point> deadline;
  std::mutex mu;
  std::condition_variable cv;
  bool cancelled = false;
  std::vector<std::weak_ptr<State>> children;
  std::vector<std::shared_ptr<Callback::Entry>> callbacks;

  bool SelfCancelled() {
    std::lock_guard lock(mu);
    return cancelled;
  }
};

namespace {

using State = Context::State;

void CancelTree(const std::shared_ptr<State>& s) {
  std::vector<std::weak_ptr<State>> children;
  std::vector<std::shared_ptr<Context::Callback::Entry>> callbacks;
  {
    std::lock_guard lock(s->mu);
    // The flag flips once, under the lock, so a second Cancel returns here and no callback runs
    // twice.
    if (s->cancelled) return;
    s->cancelled = true;
    children.swap(s->children);
    callbacks.swap(s->callbacks);
  }
  s->cv.notify_all();
  // Outside the state's lock: a callback may itself look at the context.
  for (auto& c : callbacks) c->Run();
  for (auto& w : children)
    if (auto c = w.lock()) CancelTree(c);
}

std::shared_ptr<State> MakeChild(const std::shared_ptr<State>& parent,
                                 std::optional<Context::Clock::time_point> deadline) {
  auto child = std::make_shared<State>();
  child->parent = parent;
  child->deadline = deadline;
  if (parent) {
    std::lock_guard lock(parent->mu);
    // CancelTree sets the flag and takes the child list under this same lock, so a child is either
    // linked in time to be reached or starts out cancelled.
    if (parent->cancelled) {
      child->cancelled = true;
    } else {
      // Drop links to children that are gone so a long-lived parent does not grow.
      std::erase_if(parent->children, [](const std::weak_ptr<State>& w) { return w.expired(); });
      parent->children.push_back(child);
    }
  }
  return child;
}

}  // namespace

std::optional<Context::Clock::time_point> Context::Deadline() const {
  std::optional<Clock::time_point> best;
  for (State* s = state_.get(); s; s = s->parent.get())
    if (s->deadline && (!best || *s->deadline < *best)) best = s->deadline;
  return best;
}

std::pair<Context, Context::Canceller> Context::WithCancel() const {
  auto child = MakeChild(state_, std::nullopt);
  return {Context(child), Canceller(child)};
}

std::pair<Context, Context::Canceller> Context::WithTimeout(Clock::duration timeout) const {
  auto child = MakeChild(state_, Clock::now() + timeout);
  return {Context(child), Canceller(child)};
}

bool Context::Done() const {
  if (!state_) return false;
  // CancelTree pushes an ancestor's cancellation into this flag, so only the deadlines need the
  // walk up.
  if (state_->SelfCancelled()) return true;
  auto d = Deadline();
  return d && Clock::now() >= *d;
}

Error Context::Err() const {
  if (!state_) return Error();
  if (state_->SelfCancelled()) return Error("context canceled");
  auto d = Deadline();
  if (d && Clock::now() >= *d) return Error("context deadline exceeded");
  return Error();
}

bool Context::WaitFor(Clock::duration d) const {
  if (!state_) {
    std::mutex mu;
    std::condition_variable cv;
    std::unique_lock lock(mu);
    cv.wait_for(lock, d);
    return false;
  }
  auto until = Clock::now() + d;
  // Nothing notifies `cv` when a deadline passes, so the wait itself must end there.
  if (auto dl = Deadline(); dl && *dl < until) until = *dl;
  std::unique_lock lock(state_->mu);
  state_->cv.wait_until(lock, until, [&] { return state_->cancelled; });
  lock.unlock();
  return Done();
}

Context::Callback Context::OnCancel(std::function<void()> fn) const {
  if (!state_) return {};
  auto entry = std::make_shared<Callback::Entry>();
  entry->fn = std::move(fn);
  bool already = false;
  {
    std::lock_guard lock(state_->mu);
    if (state_->cancelled) {
      already = true;
    } else {
      state_->callbacks.push_back(entry);
    }
  }
  if (already) entry->Run();
  return Callback(state_, std::move(entry));
}

Context::Callback& Context::Callback::operator=(Callback&& other) noexcept {
  if (this != &other) {
    Reset();
    state_ = std::move(other.state_);
    entry_ = std::move(other.entry_);
  }
  return *this;
}

void Context::Callback::Reset() {
  if (!entry_) return;
  {
    std::lock_guard lock(state_->mu);
    std::erase(state_->callbacks, entry_);
  }
  {
    // Taking this mutex waits for a running call to return, so `fn` must not reset its own handle.
    std::lock_guard lock(entry_->mu);
    entry_->live = false;
  }
  entry_.reset();
  state_.reset();
}

void Context::Canceller::Cancel() const {
  if (state_) CancelTree(state_);
}

}  // namespace hivekit
