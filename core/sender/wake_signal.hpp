#pragma once

#include <chrono>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>

#include <boost/asio/awaitable.hpp>

namespace corvanta {

// Wakes coroutines waiting on it, from any thread: all of them, or the one waiting longest.
// Read epoch() before testing the condition you wait for, then wait(epoch): a notify in
// between is not lost.
class WakeSignal {
 public:
  WakeSignal();
  ~WakeSignal();
  WakeSignal(const WakeSignal&) = delete;
  WakeSignal& operator=(const WakeSignal&) = delete;

  std::uint64_t epoch() const;
  // Returns after a notify_all() that came after `seen` was read, or after `timeout`.
  boost::asio::awaitable<void> wait(std::uint64_t seen, std::chrono::steady_clock::duration timeout);
  void notify_all();
  void notify_one();

 private:
  struct Waiter;
  mutable std::mutex mutex_;
  std::uint64_t epoch_ = 0;                     // guarded by mutex_
  std::list<std::shared_ptr<Waiter>> waiters_;  // guarded by mutex_
};

}  // namespace corvanta
