/*
 * Meters what never-paired devices store through chat. take checks a message against its own
 * address's window and then against the shared one, and charges both only when both accept.
 * Windows of addresses that have gone quiet are swept out once the map reaches forget_at_.
 */
#include "core/chat/stranger_budget.hpp"

#include <algorithm>

namespace corvanta {

bool StrangerChatBudget::fits(Window& w, Clock::time_point now, std::size_t bytes, std::size_t max_bytes,
                              std::size_t max_messages) const {
  if (w.messages == 0 || now - w.start >= limits_.window) w = Window{now, 0, 0};
  // The subtraction is clamped so it cannot wrap. With 256 KiB allowed and 250 KiB used, 6 KiB
  // remain, so a 7 KiB message is refused.
  return w.messages < max_messages && bytes <= max_bytes - std::min(w.bytes, max_bytes);
}

void StrangerChatBudget::forget_passed(Clock::time_point now) {
  std::erase_if(by_address_, [&](const auto& entry) { return now - entry.second.start >= limits_.window; });
  forget_at_ = std::max<std::size_t>(256, 2 * by_address_.size());
}

StrangerChatBudget::Verdict StrangerChatBudget::take(const std::string& ip, std::size_t bytes, Clock::time_point now) {
  if (bytes > limits_.message_bytes) return Verdict::MessageTooLarge;
  if (by_address_.size() >= forget_at_) forget_passed(now);
  Window& mine = by_address_[ip];
  if (!fits(mine, now, bytes, limits_.address_bytes, limits_.address_messages)) return Verdict::AddressSpent;
  if (!fits(total_, now, bytes, limits_.total_bytes, limits_.total_messages)) return Verdict::AllSpent;
  for (Window* w : {&mine, &total_}) {
    w->bytes += bytes;
    ++w->messages;
  }
  return Verdict::Taken;
}

}  // namespace corvanta
