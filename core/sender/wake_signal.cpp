#include "core/sender/wake_signal.hpp"

#include <optional>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace corvanta {

namespace asio = boost::asio;

// The waiting coroutine receives on a channel, the one thing it waits for: both the notifier
// and the time-out send to it, and a concurrent channel's try_send is safe from any thread.
// (Racing two operations with awaitable operators is not safe on a multi-threaded context.)
struct WakeSignal::Waiter {
  explicit Waiter(const asio::any_io_executor& ex) : channel(ex, 1), timer(ex) {}
  asio::experimental::concurrent_channel<void(boost::system::error_code)> channel;
  asio::steady_timer timer;  // touched only by the waiting coroutine and its own handler
  bool listed = true;        // guarded by WakeSignal::mutex_
};

WakeSignal::WakeSignal() = default;
WakeSignal::~WakeSignal() = default;

std::uint64_t WakeSignal::epoch() const {
  std::lock_guard lock(mutex_);
  return epoch_;
}

asio::awaitable<void> WakeSignal::wait(std::uint64_t seen, std::chrono::steady_clock::duration timeout) {
  auto executor = co_await asio::this_coro::executor;
  auto waiter = std::make_shared<Waiter>(executor);
  // Leaves the list however the wait ends, also when the run time drops the coroutine.
  struct Listing {
    Listing(WakeSignal& s, std::shared_ptr<Waiter> w, std::list<std::shared_ptr<Waiter>>::iterator at)
        : signal(s), waiter(std::move(w)), slot(at) {}
    Listing(const Listing&) = delete;
    WakeSignal& signal;
    std::shared_ptr<Waiter> waiter;
    std::list<std::shared_ptr<Waiter>>::iterator slot;
    ~Listing() {
      std::lock_guard lock(signal.mutex_);
      // A notify takes the waiter off the list; only one woken by its time-out is still on it.
      if (waiter->listed) signal.waiters_.erase(slot);
    }
  };
  std::optional<Listing> listing;
  {
    std::lock_guard lock(mutex_);
    if (epoch_ != seen) co_return;
    listing.emplace(*this, waiter, waiters_.insert(waiters_.end(), waiter));
  }
  waiter->timer.expires_after(timeout);
  waiter->timer.async_wait([waiter](boost::system::error_code) {
    (void)waiter->channel.try_send(boost::system::error_code{});
  });
  (void)co_await waiter->channel.async_receive(asio::as_tuple(asio::use_awaitable));
}

void WakeSignal::notify_all() {
  std::list<std::shared_ptr<Waiter>> woken;
  {
    std::lock_guard lock(mutex_);
    ++epoch_;
    for (auto& w : waiters_) w->listed = false;
    woken.swap(waiters_);
  }
  // Outside the lock: a send may resume the waiter at once, on this thread.
  for (auto& w : woken) (void)w->channel.try_send(boost::system::error_code{});
}

void WakeSignal::notify_one() {
  std::shared_ptr<Waiter> woken;
  {
    std::lock_guard lock(mutex_);
    ++epoch_;
    if (waiters_.empty()) return;
    woken = std::move(waiters_.front());
    waiters_.pop_front();
    woken->listed = false;
  }
  (void)woken->channel.try_send(boost::system::error_code{});
}

}  // namespace corvanta
