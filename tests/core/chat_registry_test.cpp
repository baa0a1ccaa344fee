/*
 * Tests ChatRegistry, which maps a peer id to the ChatQueue of its current connection, and the
 * dial helpers dials_peer and chat_backoff. Registering a new queue closes the previous one.
 * Unregistering removes the entry only when given the queue currently registered. Send fails for
 * an unknown id, a closed queue, a queue whose reader is closed, and a full queue. The tests also
 * pin the in-progress dial set, the per-address admission limit held by tickets, the byte-wise
 * rule for who dials, and the back-off sequence.
 */
#include <gtest/gtest.h>

#include "core/chat/chat_channel.hpp"
#include "core/chat/chat_registry.hpp"

namespace corvanta {
namespace {

class ChatRegistryTest : public ::testing::Test {
 protected:
  ChatRegistry reg;
};

TEST_F(ChatRegistryTest, NewRegistrationClosesTheOldQueueAndTheOldEndKeepsTheNewEntry) {
  EXPECT_FALSE(reg.send("cv-b", "lost"));  // never registered
  auto first = std::make_shared<ChatQueue>();
  auto second = std::make_shared<ChatQueue>();
  reg.register_peer("cv-b", first);
  EXPECT_TRUE(reg.send("cv-b", "1"));
  // Re-registering the same id closes the first queue, so its owner learns it has been replaced.
  reg.register_peer("cv-b", second);
  EXPECT_FALSE(first->is_open());
  EXPECT_TRUE(reg.send("cv-b", "2"));
  // Closing stops new frames but keeps queued ones, so frame "1" can still be drained from the old
  // queue.
  EXPECT_EQ(first->try_pop(), "1");  // what was queued before still leaves
  EXPECT_EQ(first->try_pop(), std::nullopt);
  EXPECT_EQ(second->try_pop(), "2");

  // The older connection ends after the newer one registered: the newer entry stays.
  reg.unregister_peer("cv-b", first);
  EXPECT_TRUE(reg.is_connected("cv-b"));
  EXPECT_TRUE(reg.send("cv-b", "3"));
  EXPECT_EQ(second->try_pop(), "3");

  // With the current queue, unregistering removes the entry and also closes that queue.
  reg.unregister_peer("cv-b", second);
  EXPECT_FALSE(reg.is_connected("cv-b"));
  EXPECT_FALSE(reg.send("cv-b", "4"));
  EXPECT_FALSE(second->is_open());
}

TEST_F(ChatRegistryTest, AQueueWhoseWriterIsGoneCountsAsNoConnection) {
  auto q = std::make_shared<ChatQueue>();
  reg.register_peer("cv-b", q);
  // After close_reader the entry still exists but is treated as no connection. Both is_connected
  // and send report false.
  q->close_reader();
  EXPECT_FALSE(reg.is_connected("cv-b"));
  EXPECT_FALSE(reg.send("cv-b", "x"));
  EXPECT_FALSE(reg.is_connected("CV-B"));  // ids compare exactly
}

// A queue is bounded both by frame count (kMaxFrames) and by total bytes (kMaxBytes); reaching
// either limit makes send fail.
TEST_F(ChatRegistryTest, AFullQueueRefusesLikeAClosedOne) {
  auto q = std::make_shared<ChatQueue>();
  reg.register_peer("cv-b", q);
  for (std::size_t i = 0; i < ChatQueue::kMaxFrames; ++i) ASSERT_TRUE(reg.send("cv-b", "f"));
  EXPECT_FALSE(reg.send("cv-b", "one too many"));
  // Popping one frame frees a slot, so the next send succeeds again.
  ASSERT_TRUE(q->try_pop());
  EXPECT_TRUE(reg.send("cv-b", "room again"));

  auto big = std::make_shared<ChatQueue>();
  reg.register_peer("cv-c", big);
  // kMaxBytes - 1 bytes fit. Two more would make kMaxBytes + 1, which is refused.
  EXPECT_TRUE(reg.send("cv-c", std::string(ChatQueue::kMaxBytes - 1, 'x')));
  EXPECT_FALSE(reg.send("cv-c", "xx"));
}

TEST_F(ChatRegistryTest, DialSetAndAddressPlaces) {
  // begin_dial refuses while a dial to the same id is already marked, until end_dial clears it.
  EXPECT_TRUE(reg.begin_dial("cv-b"));
  EXPECT_FALSE(reg.begin_dial("cv-b"));
  reg.end_dial("cv-b");
  EXPECT_TRUE(reg.begin_dial("cv-b"));

  std::vector<ChatRegistry::AddressTicket> held;
  for (std::size_t i = 0; i < ChatRegistry::kMaxConnectionsPerAddress; ++i) {
    auto t = reg.admit("10.0.0.1");
    ASSERT_TRUE(t);
    held.push_back(std::move(*t));
  }
  EXPECT_FALSE(reg.admit("10.0.0.1"));
  // The returned ticket is a temporary destroyed at the end of this statement, so its place is
  // given back at once. The limit is counted per address.
  EXPECT_TRUE(reg.admit("10.0.0.2"));  // given back at once
  // Destroying one held ticket frees one place for 10.0.0.1.
  held.pop_back();
  EXPECT_TRUE(reg.admit("10.0.0.1"));
}

// dials_peer is true only when own is strictly smaller byte-wise. For two distinct ids exactly one
// side dials, and equal ids never dial.
TEST(ChatDial, TheByteWiseSmallerIdDials) {
  struct Case {
    std::string own, peer;
    bool dials;
  };
  for (const Case& c : std::vector<Case>{
           {"cv-1", "cv-2", true},
           {"cv-2", "cv-1", false},
           {"cv-1", "cv-1", false},
           {"cv-1", "cv-10", true},  // a prefix is the smaller
           {"cv-10", "cv-1", false},
           {"cv-Z", "cv-a", true},  // upper case sorts before lower case
           {"cv-a", std::string("cv-\xc3\xa9"), true},  // bytes compare unsigned
       }) {
    EXPECT_EQ(dials_peer(c.own, c.peer), c.dials) << c.own << " / " << c.peer;
  }
}

// chat_backoff maps the attempt index to a wait that doubles from 1000 ms at index 0 up to 16000
// ms at index 4. From index 5 on, the wait stays at 30000 ms.
TEST(ChatDial, BackOffDoublesToSixteenSecondsThenStaysAtThirty) {
  std::vector<long> waits;
  for (std::uint64_t i = 0; i < 9; ++i) waits.push_back(static_cast<long>(chat_backoff(i).count()));
  EXPECT_EQ(waits, (std::vector<long>{1000, 2000, 4000, 8000, 16000, 30000, 30000, 30000, 30000}));
}

}  // namespace
}  // namespace corvanta
