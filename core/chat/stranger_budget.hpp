#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <unordered_map>

namespace corvanta {

// What devices that were never paired may store through chat. A typed message is far below
// the message bound; the window bounds let a person chat freely and still cap what an address,
// and all such addresses together, can put into the database.
struct StrangerChatLimits {
  std::size_t message_bytes = 64 << 10;  // one frame's text
  std::size_t address_bytes = 256 << 10;
  std::size_t address_messages = 30;
  std::size_t total_bytes = 1 << 20;
  std::size_t total_messages = 120;
  std::chrono::milliseconds window{60'000};
};

// Counts what each address, and all of them, stored in the current window; a refused
// message counts for nothing. Not thread-safe: kept under a lock of its owner.
class StrangerChatBudget {
 public:
  using Clock = std::chrono::steady_clock;
  enum class Verdict { Taken, MessageTooLarge, AddressSpent, AllSpent };

  explicit StrangerChatBudget(StrangerChatLimits limits = {}) : limits_(limits) {}

  Verdict take(const std::string& ip, std::size_t bytes, Clock::time_point now = Clock::now());
  const StrangerChatLimits& limits() const { return limits_; }

 private:
  struct Window {
    Clock::time_point start{};
    std::size_t bytes = 0;
    std::size_t messages = 0;
  };
  // Starts a new window when the last one has passed; whether one more message fits.
  bool fits(Window& w, Clock::time_point now, std::size_t bytes, std::size_t max_bytes,
            std::size_t max_messages) const;
  void forget_passed(Clock::time_point now);

  StrangerChatLimits limits_;
  Window total_;
  std::unordered_map<std::string, Window> by_address_;
  std::size_t forget_at_ = 256;
};

}  // namespace corvanta
