#include "base/context.hpp"

#include <condition_variable>
#include <mutex>
#include <vector>

namespace hivekit {

struct Context::State {
  std::shared_ptr<State> parent;
  std::optional<Clock::time_point> deadline;
  std::mutex mu;
  std::condition_variable cv;
  bool cancelled = false;
  std::vector<std::weak_ptr<State>> children;

  bool SelfCancelled() {
    std::lock_guard lock(mu);
    return cancelled;
  }
};

namespace {

using State = Context::State;

void CancelTree(const std::shared_ptr<State>& s) {
  std::vector<std::weak_ptr<State>> children;
  {
    std::lock_guard lock(s->mu);
    if (s->cancelled) return;
    s->cancelled = true;
    children.swap(s->children);
  }
  s->cv.notify_all();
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
  if (auto dl = Deadline(); dl && *dl < until) until = *dl;
  std::unique_lock lock(state_->mu);
  state_->cv.wait_until(lock, until, [&] { return state_->cancelled; });
  lock.unlock();
  return Done();
}

void Context::Canceller::Cancel() const {
  if (state_) CancelTree(state_);
}

}  // namespace hivekit
