#pragma once

#include <mutex>

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/sender/send_clock.hpp"

namespace corvanta::test {

// A clock whose sleeps return at once and move its time forward, so retries, back-offs and
// acceptance waits of minutes run in moments.
class ManualClock final : public SendClock {
 public:
  time_point now() const override {
    std::lock_guard lock(mutex_);
    return start_ + advanced_;
  }

  boost::asio::awaitable<void> sleep(duration d) override {
    {
      std::lock_guard lock(mutex_);
      advanced_ += d;
    }
    // Still a suspension point, as a real sleep is.
    co_await boost::asio::post(co_await boost::asio::this_coro::executor, boost::asio::use_awaitable);
  }

  duration advanced() const {
    std::lock_guard lock(mutex_);
    return advanced_;
  }

 private:
  mutable std::mutex mutex_;
  time_point start_ = std::chrono::steady_clock::now();
  duration advanced_{};
};

}  // namespace corvanta::test
