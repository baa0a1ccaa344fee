/*
 * Checks StrangerChatBudget's three limits with one ordered list of calls to take, sharing a
 * single budget. The limits are the size of each message, the bytes and messages of each address,
 * and the bytes and messages of all addresses together within one window. Each step depends on
 * what the earlier steps were granted, so the order of the list matters.
 */
#include <gtest/gtest.h>

#include "core/chat/stranger_budget.hpp"

namespace corvanta {
namespace {

using namespace std::chrono_literals;
using Verdict = StrangerChatBudget::Verdict;

TEST(StrangerChatBudget, BoundsEachMessageEachAddressAndAllOfThemPerWindow) {
  StrangerChatLimits limits;
  limits.message_bytes = 100;
  limits.address_bytes = 250;
  limits.address_messages = 3;
  limits.total_bytes = 400;
  limits.total_messages = 5;
  limits.window = 60s;
  StrangerChatBudget budget(limits);
  const auto t0 = StrangerChatBudget::Clock::now();
  struct Step {
    const char* ip;
    std::size_t bytes;
    std::chrono::seconds at;
    Verdict verdict;
  };
  // Trace with these limits: "a" is granted 100+100, then a further 100 would make 300 > 250. The
  // 50 that follows brings "a" to 250 bytes and 3 messages, so one more byte is refused. Then "b"
  // brings all addresses to 350 bytes, "c" brings them to 400 bytes and 5 messages, and each next
  // take is refused. At 60s both counts start over.
  const Step steps[] = {
      {"a", 101, 0s, Verdict::MessageTooLarge},
      {"a", 100, 0s, Verdict::Taken},
      {"a", 100, 1s, Verdict::Taken},
      {"a", 100, 2s, Verdict::AddressSpent},  // bytes
      {"a", 50, 2s, Verdict::Taken},          // what was refused counted nothing
      {"a", 1, 3s, Verdict::AddressSpent},    // messages
      {"b", 100, 3s, Verdict::Taken},
      {"b", 100, 3s, Verdict::AllSpent},  // bytes of all addresses
      {"c", 50, 3s, Verdict::Taken},
      {"c", 1, 4s, Verdict::AllSpent},   // messages of all addresses
      {"a", 100, 60s, Verdict::Taken},   // a new window for the address and for all
      {"c", 100, 61s, Verdict::Taken},
  };
  for (const auto& s : steps) {
    // The budget never reads the clock itself here. Each take is given t0 plus an offset, so
    // window edges fall exactly at the listed seconds.
    EXPECT_EQ(budget.take(s.ip, s.bytes, t0 + s.at), s.verdict) << s.ip << " " << s.bytes << " at " << s.at.count();
  }
}

}  // namespace
}  // namespace corvanta
