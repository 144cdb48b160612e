// The device event streams (server-sent events): one subscriber per open
// stream, each with its own queue of text chunks that the connection drains
// when woken. Sending never blocks on a slow reader.
#pragma once

#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace hivekit::registryserver {

// One piece of stream text. Events count towards a drop fault's "after N
// events"; the opening "init" event and keep-alive comments do not.
struct StreamChunk {
  std::string Text;
  bool IsEvent = true;
};

// "id: ...\nevent: ...\ndata: ...\n\n"; each line of `data` becomes its own data
// line; an empty id or event name is left out.
std::string FormatEvent(std::string_view id, std::string_view event, std::string_view data);

class Subscriber {
 public:
  explicit Subscriber(std::string device_id) : device_id_(std::move(device_id)) {}

  const std::string& DeviceId() const { return device_id_; }
  void Push(StreamChunk chunk);
  // Takes every queued chunk. `closed` is set once the stream was closed;
  // `abrupt` tells whether the connection is to be cut rather than ended cleanly.
  std::vector<StreamChunk> Take(bool* closed, bool* abrupt);
  void Close(bool abrupt);
  // Called, from any thread and without the subscriber's lock, after every
  // push and on close.
  void SetWaker(std::function<void()> wake);

 private:
  void Wake();

  std::string device_id_;
  std::mutex mu_;
  std::function<void()> wake_;
  std::deque<StreamChunk> chunks_;
  bool closed_ = false;
  bool abrupt_ = false;
};

class EventHub {
 public:
  std::shared_ptr<Subscriber> Subscribe(std::string device_id);
  void Unsubscribe(const std::shared_ptr<Subscriber>& sub);
  // Queues the chunk on every stream of the device (all streams when the id is
  // empty); returns how many streams got it.
  size_t Send(std::string_view device_id, const StreamChunk& chunk);
  // Closes every open stream; returns how many there were.
  size_t CloseAll(bool abrupt);
  size_t Count() const;

 private:
  mutable std::mutex mu_;
  std::vector<std::shared_ptr<Subscriber>> subs_;
};

}  // namespace hivekit::registryserver
