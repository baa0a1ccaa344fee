#pragma once

#include <glib.h>

#include <chrono>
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
// queue and hands the whole batch to the deliverer at once, at most once per `interval`
// (a frame): a fast transfer reports every chunk, and a page that redrew for each report
// would have no time left for the person using it.
//
// Within a batch, a run of "transfer-progress" events of one transfer (same task, same
// direction) with one status is folded into one: the latest payload, in the place of the
// run's first, since the page keeps only the latest figures and lists a transfer where it
// first hears of it. A status change or a "transfer-completed" of that transfer starts a new
// run; every other event goes through as pushed, in order.
//
// While held (until the page first listens), events wait in the queue, up to kHeldLimit;
// beyond that the oldest are dropped.
class EventQueue : public std::enable_shared_from_this<EventQueue> {
 public:
  using Deliver = std::function<void(std::vector<QueuedEvent>)>;
  static constexpr std::size_t kHeldLimit = 4096;
  static constexpr std::chrono::milliseconds kFrameInterval{16};

  // `context` is the main context that drains (the default one when null).
  static std::shared_ptr<EventQueue> create(GMainContext* context, Deliver deliver, bool held,
                                            std::chrono::milliseconds interval = kFrameInterval);

  // Any thread.
  void push(std::string name, std::string payload_json);
  // Main thread: lets held events through.
  void release();

  ~EventQueue();

 private:
  struct Entry {
    QueuedEvent event;
    std::string task;    // the transfer a task event is about (read on the pusher's thread); else empty
    std::string status;  // a task event's status
  };

  EventQueue(GMainContext* context, Deliver deliver, bool held, std::chrono::milliseconds interval);
  std::chrono::milliseconds wait_locked() const;  // until the next drain may run
  void wake(std::chrono::milliseconds after);     // called with no lock held
  void drain();                                   // main context

  GMainContext* context_;
  Deliver deliver_;  // main context only
  const std::chrono::milliseconds interval_;
  std::mutex mutex_;
  std::deque<Entry> queue_;                   // guarded by mutex_
  bool wake_pending_ = false;                 // guarded by mutex_
  bool held_;                                 // guarded by mutex_
  std::chrono::steady_clock::time_point last_drain_{};  // guarded by mutex_
};

}  // namespace corvanta::desktop
