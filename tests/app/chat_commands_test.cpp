/*
 * Drives the chat commands through AppFixture's call and call_ok against one core that has no
 * reachable peer. The process-wide chat registry is reset before and after each case, so dialling
 * state never passes from one test to the next. Peers are seeded with upsert_peer and history
 * directly with save_chat_message. Each is then read back through get_chat_history to check
 * ordering, the 300-message cap, the byte budget and clear_chat.
 */
#include <gtest/gtest.h>

#include "app_fixture.hpp"
#include "core/chat/chat_channel.hpp"
#include "core/chat/chat_registry.hpp"
#include "core/state/peers.hpp"
#include "core/state/store.hpp"

namespace corvanta {
namespace {

using test::AppFixture;

// One AppCore without any reachable peer; the registry is fresh for every case.
class ChatCommandsTest : public ::testing::Test {
 protected:
  // chat_registry() lives outside the fixture, so it is reset at both ends of every case.
  void SetUp() override { chat_registry().reset(); }
  void TearDown() override { chat_registry().reset(); }

  // A listed peer whose id is below ours (so we never dial it) and whose port nobody serves.
  DeviceInfo add_peer(const std::string& id = "cv-0000") {
    // Returns the inserted DeviceInfo so callers can use its id in later calls.
    DeviceInfo d;
    d.id = id;
    d.name = "小白";
    d.ip = "127.0.0.1";
    d.port = 9;
    upsert_peer(*app.core, d);
    return d;
  }

  // Builds an incoming message from peer to this device, already delivered. Its content is derived
  // from the id, and its timestamp sets its place in history.
  ChatMessage stored(const std::string& id, std::int64_t at, const std::string& peer) {
    ChatMessage m;
    m.msgId = id;
    m.from = peer;
    m.to = app.core->device_id;
    m.content = "m" + id;
    m.timestamp = at;
    m.status = "delivered";
    return m;
  }

  AppFixture app;
};

// The blank texts include ASCII whitespace and the ideographic and no-break spaces, so all of them
// count as empty text. An unknown peer is refused by send_chat and connect_chat, each with its own
// text, while send_typing to the same peer just answers null. A known peer with nothing stored has
// an empty array as history.
TEST_F(ChatCommandsTest, SendChatRefusesEmptyTextAndUnknownPeers) {
  add_peer();
  for (const char* blank : {"", " ", "\t\r\n", "\u3000\u00a0 "}) {
    EXPECT_EQ(app.call("send_chat", Json{{"peerId", "cv-0000"}, {"text", blank}}), CommandReply::error("消息内容为空"))
        << blank;
  }
  EXPECT_EQ(app.call("send_chat", Json{{"peerId", "cv-nobody"}, {"text", "hi"}}),
            CommandReply::error("对端不在当前发现列表中"));
  EXPECT_EQ(app.call_ok("get_chat_history", Json{{"peerId", "cv-0000"}}), Json::array());
  EXPECT_EQ(app.call("send_typing", Json{{"peerId", "cv-nobody"}}), CommandReply::null());
  EXPECT_EQ(app.call("connect_chat", Json{{"peerId", "cv-nobody"}}), CommandReply::error("对端不在发现列表中"));
}

// connect_chat toward a smaller-id peer answers null without dialling. send_chat then fails for
// lack of a channel, yet the message is kept: untrimmed, with status sent, and sent from this
// device. No WS_MESSAGE log entry and no chat-message event are produced.
TEST_F(ChatCommandsTest, AnUndeliveredMessageStaysInTheHistoryAsSent) {
  auto peer = add_peer();
  EXPECT_EQ(app.call("connect_chat", Json{{"peerId", peer.id}}), CommandReply::null());
  EXPECT_FALSE(chat_registry().is_dialling(peer.id)) << "the larger id dialled";

  EXPECT_EQ(app.call("send_chat", Json{{"peerId", peer.id}, {"text", "  你好  "}}),
            CommandReply::error("消息未能送达 小白（信道未连接）"));
  auto history = app.call_ok("get_chat_history", Json{{"peerId", peer.id}});
  ASSERT_EQ(history.size(), 1u);
  EXPECT_EQ(history[0]["content"], "  你好  ");
  EXPECT_EQ(history[0]["status"], "sent");
  EXPECT_EQ(history[0]["from"], app.core->device_id);
  for (auto& e : protocol_log_snapshot(*app.core)) EXPECT_NE(e.action, "WS_MESSAGE");
  EXPECT_TRUE(app.sink->named("chat-message").empty());
}

// 301 incoming messages at timestamps 1000 to 1300, plus an outgoing card at 5000, make 302 in one
// conversation. The newest 300 are msgId 2 to 300 followed by card, so messages 0 and 1 drop out,
// and the rest come oldest first.
TEST_F(ChatCommandsTest, HistoryIsTheNewestThreeHundredOldestFirst) {
  const std::string peer = "cv-peer";
  for (int i = 0; i < 301; ++i) {
    ASSERT_TRUE(save_chat_message(app.core->db, stored(std::to_string(i), 1000 + i, peer), std::nullopt));
  }
  // A card this device sent: the other direction, same conversation, with its path.
  ChatMessage card = stored("card", 5000, peer);
  card.type = ChatMessageType::FileCard;
  card.from = app.core->device_id;
  card.to = peer;
  card.fileMetadata = FileMetadata{"f", "a.txt", 3, "text/plain"};
  ASSERT_TRUE(save_chat_message(app.core->db, card, std::string("/tmp/a.txt")));
  // Belongs to another peer, so it must not show up here and must survive clear_chat on this peer.
  ASSERT_TRUE(save_chat_message(app.core->db, stored("elsewhere", 9000, "cv-other"), std::nullopt));

  auto reply = app.call("get_chat_history", Json{{"peerId", peer}});
  ASSERT_TRUE(reply && reply->ok);
  auto history = Json::parse(reply->body);
  ASSERT_EQ(history.size(), 300u);
  EXPECT_EQ(history[0]["msgId"], "2");
  EXPECT_EQ(history[298]["msgId"], "300");
  EXPECT_EQ(history[299]["msgId"], "card");
  // Exact substrings pin the key order of a serialised message. fileMetadata and localPath follow
  // status.
  EXPECT_NE(reply->body.find(R"({"msgId":"300","type":"text","from":"cv-peer","to":")" + app.core->device_id +
                             R"(","content":"m300","timestamp":1300,"status":"delivered"})"),
            std::string::npos);
  EXPECT_NE(reply->body.find(R"("status":"delivered","fileMetadata":{"fileId":"f","fileName":"a.txt","fileSize":3,)"
                             R"("fileType":"text/plain"},"localPath":"/tmp/a.txt"})"),
            std::string::npos);

  EXPECT_EQ(app.call("clear_chat", Json{{"peerId", peer}}), CommandReply::null());
  EXPECT_EQ(app.call_ok("get_chat_history", Json{{"peerId", peer}}), Json::array());
  EXPECT_EQ(app.call_ok("get_chat_history", Json{{"peerId", "cv-other"}}).size(), 1u);
  // Clearing a peer that never had history still answers null.
  EXPECT_EQ(app.call("clear_chat", Json{{"peerId", "cv-never"}}), CommandReply::null());
}

// Ten messages of 1 MiB each, at timestamps 1 to 10. Only the newest three fit within
// kChatHistoryBytes, so the answer holds 8, 9 and 10 with no gap. The body may exceed the budget
// by at most 4096 bytes.
TEST_F(ChatCommandsTest, HistoryAnswersStayWithinTheirByteBudget) {
  const std::string peer = "cv-peer";
  for (int i = 1; i <= 10; ++i) {
    ChatMessage m = stored(std::to_string(i), i, peer);
    // 'a' + i gives each message its own fill letter.
    m.content = std::string(1 << 20, 'a' + i);
    ASSERT_TRUE(save_chat_message(app.core->db, m, std::nullopt));
  }
  auto reply = app.call("get_chat_history", Json{{"peerId", peer}});
  ASSERT_TRUE(reply && reply->ok);
  EXPECT_LE(reply->body.size(), kChatHistoryBytes + 4096);
  auto history = Json::parse(reply->body);
  ASSERT_EQ(history.size(), 3u) << "the newest that fit, with no gap";
  EXPECT_EQ(history[0]["msgId"], "8");
  EXPECT_EQ(history[2]["msgId"], "10");

  // A newest message above the whole budget still comes, alone.
  ChatMessage huge = stored("huge", 11, peer);
  // One byte over the budget on its own, and the newest by timestamp 11.
  huge.content = std::string(kChatHistoryBytes + 1, 'z');
  ASSERT_TRUE(save_chat_message(app.core->db, huge, std::nullopt));
  history = app.call_ok("get_chat_history", Json{{"peerId", peer}});
  ASSERT_EQ(history.size(), 1u);
  EXPECT_EQ(history[0]["msgId"], "huge");
}

}  // namespace
}  // namespace corvanta
