#pragma once

#include <glib.h>

#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace corvanta::desktop {

struct QueuedEvent {
  std::string name;
  std::string payload_json;

  bool operator==(const QueuedEvent&) const = default;
};

// Carries events from any thread to the window's thread, in the order they were pushed.
// push() takes a short lock and wakes the main context; it never waits for the main thread,
// so a busy or blocked window never holds up the back end. The main context drains the
// queue and hands the whole batch to the deliverer at once.
//
// While held (until the page first listens), events wait in the queue, up to kHeldLimit;
// beyond that the oldest are dropped.
class EventQueue : public std::enable_shared_from_this<EventQueue> {
 public:
  using Deliver = std::function<void(std::vector<QueuedEvent>)>;
  static constexpr std::size_t kHeldLimit = 4096;

  // `context` is the main context that drains (the default one when null).
  static std::shared_ptr<EventQueue> create(GMainContext* context, Deliver deliver, bool held);

  // Any thread.
  void push(std::string name, std::string payload_json);
  // Main thread: lets held events through.
  void release();

  ~EventQueue();

 private:
  EventQueue(GMainContext* context, Deliver deliver, bool held);
  void wake();    // called with no lock held
  void drain();   // main context

  GMainContext* context_;
  Deliver deliver_;  // main context only
  std::mutex mutex_;
  std::deque<QueuedEvent> queue_;  // guarded by mutex_
  bool wake_pending_ = false;      // guarded by mutex_
  bool held_;                      // guarded by mutex_
};

}  // namespace corvanta::desktop
