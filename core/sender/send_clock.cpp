/*
 * Provides the real sender clock, a single shared steady-clock instance whose sleep is an Asio
 * timer. Also provides sleep_unless, which splits a wait into short slices so its stop condition
 * is checked often.
 */
#include "core/sender/send_clock.hpp"

#include <algorithm>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace corvanta {
namespace {

namespace asio = boost::asio;

class SteadySendClock final : public SendClock {
 public:
  time_point now() const override { return std::chrono::steady_clock::now(); }

  asio::awaitable<void> sleep(duration d) override {
    asio::steady_timer timer(co_await asio::this_coro::executor, d);
    (void)co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
  }
};

}  // namespace

std::shared_ptr<SendClock> steady_send_clock() {
  static const auto clock = std::make_shared<SteadySendClock>();
  return clock;
}

asio::awaitable<bool> sleep_unless(SendClock& clock, SendClock::duration d, const std::function<bool()>& stop) {
  const auto until = clock.now() + d;
  while (true) {
    if (stop && stop()) co_return false;
    const auto now = clock.now();
    if (now >= until) co_return true;
    // Each slice is at most kWakeSlice, so a stop is noticed within about 50 ms. For example, a
    // 120 ms wait sleeps 50, then 50, then 20.
    const auto slice = std::min<SendClock::duration>(until - now, kWakeSlice);
    co_await clock.sleep(slice);
  }
}

}  // namespace corvanta
