/*
 * Passes stream chunks from senders to open connections. EventHub::Send queues a copy on each
 * matching Subscriber, whose waker then prompts the connection to collect the queue with Take. The
 * hub's lock is taken before a subscriber's, and Send and CloseAll run the wakers while holding
 * it, so a waker must not call back into the hub.
 */
#include "registry-server/events.hpp"

#include <algorithm>

#include "base/strings.hpp"

namespace hivekit::registryserver {

std::string FormatEvent(std::string_view id, std::string_view event, std::string_view data) {
  std::string out;
  if (!id.empty()) out += "id: " + std::string(id) + "\n";
  if (!event.empty()) out += "event: " + std::string(event) + "\n";
  // "a\nb" becomes two data lines; a bare line break would leave "b" without its field name. The
  // blank line added afterwards ends the event.
  for (const auto& line : Split(data, '\n')) out += "data: " + line + "\n";
  out += "\n";
  return out;
}

void Subscriber::Push(StreamChunk chunk) {
  {
    std::lock_guard lock(mu_);
    // Chunks pushed after the close are dropped, while those queued before it can still be taken.
    if (closed_) return;
    chunks_.push_back(std::move(chunk));
  }
  Wake();
}

std::vector<StreamChunk> Subscriber::Take(bool* closed, bool* abrupt) {
  // Queue and flags are read under one lock, so once `closed` comes back true no later chunk will
  // follow.
  std::lock_guard lock(mu_);
  std::vector<StreamChunk> out(std::make_move_iterator(chunks_.begin()),
                               std::make_move_iterator(chunks_.end()));
  chunks_.clear();
  *closed = closed_;
  *abrupt = abrupt_;
  return out;
}

void Subscriber::Close(bool abrupt) {
  {
    std::lock_guard lock(mu_);
    // The first close decides whether the end is abrupt; later calls change nothing and wake
    // nobody.
    if (closed_) return;
    closed_ = true;
    abrupt_ = abrupt;
  }
  Wake();
}

void Subscriber::SetWaker(std::function<void()> wake) {
  std::lock_guard lock(mu_);
  wake_ = std::move(wake);
}

void Subscriber::Wake() {
  // The waker is copied out and run unlocked, so it may call Take, which needs the same mutex.
  std::function<void()> wake;
  {
    std::lock_guard lock(mu_);
    wake = wake_;
  }
  if (wake) wake();
}

std::shared_ptr<Subscriber> EventHub::Subscribe(std::string device_id) {
  auto sub = std::make_shared<Subscriber>(std::move(device_id));
  std::lock_guard lock(mu_);
  subs_.push_back(sub);
  return sub;
}

void EventHub::Unsubscribe(const std::shared_ptr<Subscriber>& sub) {
  std::lock_guard lock(mu_);
  std::erase(subs_, sub);
}

size_t EventHub::Send(std::string_view device_id, const StreamChunk& chunk) {
  std::lock_guard lock(mu_);
  size_t n = 0;
  for (const auto& sub : subs_) {
    if (device_id.empty() || sub->DeviceId() == device_id) {
      sub->Push(chunk);
      ++n;
    }
  }
  return n;
}

size_t EventHub::CloseAll(bool abrupt) {
  std::lock_guard lock(mu_);
  // Closed subscribers stay in the list, and in Count, until Unsubscribe removes them.
  for (const auto& sub : subs_) sub->Close(abrupt);
  return subs_.size();
}

size_t EventHub::Count() const {
  std::lock_guard lock(mu_);
  return subs_.size();
}

}  // namespace hivekit::registryserver
