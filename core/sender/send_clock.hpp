#pragma once

#include <chrono>
#include <functional>
#include <memory>

#include <boost/asio/awaitable.hpp>

namespace corvanta {

// Where the sender reads time and sleeps, so that tests can run minutes of retries, back-offs
// and acceptance waits in moments.
class SendClock {
 public:
  using duration = std::chrono::steady_clock::duration;
  using time_point = std::chrono::steady_clock::time_point;

  virtual ~SendClock() = default;
  virtual time_point now() const = 0;
  virtual boost::asio::awaitable<void> sleep(duration d) = 0;
};

// The monotonic clock and Asio timers.
std::shared_ptr<SendClock> steady_send_clock();

// The longest a wait that a user can cut short keeps sleeping before it looks again.
inline constexpr std::chrono::milliseconds kWakeSlice{50};

// Sleeps `d` in slices of at most kWakeSlice; returns false as soon as `stop` holds.
boost::asio::awaitable<bool> sleep_unless(SendClock& clock, SendClock::duration d, const std::function<bool()>& stop);

}  // namespace corvanta
