/*
 * Tests the peer-to-peer chat channel. Two loopback peers, and raw WebSocket clients, connect to a
 * /chat endpoint. Of two listed peers, the one with the byte-wise smaller id dials. Messages are
 * stored, acknowledged and announced as events, and frames not belonging to the connection's own
 * conversation are refused. The tests also cover dial retries and backoff, read and handshake
 * deadlines, size and connection limits, budgets for never-paired devices, file cards after a
 * finished transfer, and how chat connections count against the HTTP server's limits.
 * chat_registry() is shared by the whole process: each fixture resets it around the test and may
 * install a recording clock or shorter timings.
 */
#include <gtest/gtest.h>

#include <set>

#include "core/chat/chat_channel.hpp"
#include "core/chat/chat_registry.hpp"
#include "core/state/store.hpp"
#include "core/util/ids.hpp"
#include "support/raw_websocket.hpp"
#include "support/send_fixture.hpp"
#include "support/server_fixture.hpp"

namespace corvanta::test {
namespace {

using namespace std::chrono_literals;

// Records every wait and returns at once.
class RecordingClock final : public SendClock {
 public:
  // now() uses the real clock. Only sleep() is replaced.
  time_point now() const override { return std::chrono::steady_clock::now(); }
  // Records the wanted wait in milliseconds and then yields once to the executor instead of
  // waiting. Retry and backoff loops therefore finish at once, and their waits can be read
  // afterwards.
  boost::asio::awaitable<void> sleep(duration d) override {
    {
      std::lock_guard lock(mutex_);
      waits_.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
    }
    co_await boost::asio::post(co_await boost::asio::this_coro::executor, boost::asio::use_awaitable);
  }
  std::vector<long> waits() const {
    std::lock_guard lock(mutex_);
    return waits_;
  }

 private:
  // Locked because sleep runs on runtime threads while the test reads waits() from its own thread.
  mutable std::mutex mutex_;
  std::vector<long> waits_;
};

// Two peers on loopback that list each other; `small` has the byte-wise smaller id and dials.
class ChatTest : public SendTest {
 protected:
  void SetUp() override {
    // The registry is reset before the base fixture starts its servers, so no connection or
    // setting from an earlier test is found.
    chat_registry().reset();
    SendTest::SetUp();
    // The receiver also lists the sender, so both sides know each other's id and address.
    upsert_peer(*receiver->core, sender->as_peer());
    // Plain string comparison of the two ids decides which side dials.
    const bool sender_smaller = sender->core->device_id < receiver->core->device_id;
    small = sender_smaller ? sender.get() : receiver.get();
    large = sender_smaller ? receiver.get() : sender.get();
  }
  void TearDown() override {
    SendTest::TearDown();
    chat_registry().reset();
  }

  // Dereferences the lookup without checking it, so `other` must already be listed by `who`.
  DeviceInfo peer_of(PeerInstance& who, PeerInstance& other) { return *get_peer(*who.core, other.core->device_id); }

  bool send(PeerInstance& from, PeerInstance& to, const ChatMessage& m) {
    // Runs the send on the sender's runtime and returns its result: false when no channel could be
    // used.
    return from.run(send_chat_frame(from.core, peer_of(from, to), m));
  }

  ChatMessage text(PeerInstance& from, PeerInstance& to, std::string content) {
    // A text message with a fresh id, the current time, and status "sent", as an outgoing message
    // is stored before it is sent.
    ChatMessage m;
    m.msgId = new_uuid_v4();
    m.type = ChatMessageType::Text;
    m.from = from.core->device_id;
    m.to = to.core->device_id;
    m.content = std::move(content);
    m.timestamp = now_ms();
    m.status = "sent";
    return m;
  }

  // The stored status of a message, "" when absent, "-" when there is no row.
  static std::string status_in(PeerInstance& p, const std::string& msg_id) {
    std::string out = "-";
    p.core->db.write([&](Database& db) {
      auto s = db.prepare("SELECT status FROM chat_messages WHERE msg_id = ?1");
      ASSERT_TRUE(s);
      s->bind(1, std::string_view(msg_id));
      auto row = s->step();
      // A row whose status is SQL NULL gives "".
      if (row && *row) out = s->text(0).value_or("");
    });
    return out;
  }

  static std::size_t rows_in(PeerInstance& p) {
    std::size_t n = 0;
    p.core->db.write([&](Database& db) {
      auto s = db.prepare("SELECT COUNT(1) FROM chat_messages");
      // Stays 0 if the query cannot be prepared or returns no row.
      if (s && s->step().value_or(false)) n = static_cast<std::size_t>(s->integer(0).value_or(0));
    });
    return n;
  }

  // Opens the channel from the dialling side and waits until both ends hold it.
  void connect() {
    ensure_chat_channel(small->core, peer_of(*small, *large));
    ASSERT_TRUE(wait_for([&] {
      return is_chat_connected(large->core->device_id) && is_chat_connected(small->core->device_id);
    }, 10s));
  }

  PeerInstance* small = nullptr;
  PeerInstance* large = nullptr;
};

TEST_F(ChatTest, TheSmallerIdDialsAndMessagesGoBothWaysDeliveredAndAcknowledged) {
  auto out = text(*small, *large, "来自小的");
  (void)save_chat_message(small->core->db, out, std::nullopt);
  ASSERT_TRUE(send(*small, *large, out));  // no channel yet: asks for one and retries
  EXPECT_EQ(small->log_entries("WS_CONNECT").size(), 1u);
  // Exactly one connection is made, logged once on each side, and the larger id records it as
  // incoming.
  ASSERT_EQ(large->log_entries("WS_CONNECT").size(), 1u);
  EXPECT_EQ(large->log_entries("WS_CONNECT")[0].direction, "IN");
  EXPECT_EQ(large->log_entries("WS_CONNECT")[0].summary, small->core->device_id + " 已接入聊天信道");
  EXPECT_EQ(small->log_entries("WS_CONNECT")[0].summary, "已建立到 " + peer_of(*small, *large).name + " 的聊天信道");

  // The receiver stores the message as delivered. Only after the ack does the sender's stored copy
  // also become delivered.
  EXPECT_TRUE(wait_for([&] { return status_in(*large, out.msgId) == "delivered"; }, 5s));
  EXPECT_TRUE(wait_for([&] { return status_in(*small, out.msgId) == "delivered"; }, 5s)) << "no ack";

  // The other way runs over the connection the smaller id opened.
  auto back = text(*large, *small, "来自大的");
  (void)save_chat_message(large->core->db, back, std::nullopt);
  ASSERT_TRUE(send(*large, *small, back));
  EXPECT_TRUE(wait_for([&] { return status_in(*small, back.msgId) == "delivered"; }, 5s));
  EXPECT_TRUE(wait_for([&] { return status_in(*large, back.msgId) == "delivered"; }, 5s)) << "no ack";
  // Every connection the larger id logs is incoming, so it never dialled for its own reply.
  for (auto& e : large->log_entries("WS_CONNECT")) EXPECT_EQ(e.direction, "IN") << "the larger id dialled";

  // The receiver announces the message as delivered; the sender announces the ack.
  auto received = small->sink->payloads("chat-message");
  ASSERT_FALSE(received.empty());
  // The receiver's chat-message event for the reply must carry status "delivered".
  auto it = std::find_if(received.begin(), received.end(), [&](const Json& j) { return j["msgId"] == back.msgId; });
  ASSERT_NE(it, received.end());
  EXPECT_EQ((*it)["status"], "delivered");
  EXPECT_TRUE(wait_for([&] {
    // The sender announces the ack as a chat-message of type "ack" whose content is the
    // acknowledged message's id.
    for (auto& j : large->sink->payloads("chat-message")) {
      if (j["type"] == "ack" && j["content"] == back.msgId) return true;
    }
    return false;
  }, 5s));

  // Typing reaches the other side and is not stored.
  ChatMessage typing;
  typing.msgId = new_uuid_v4();
  typing.type = ChatMessageType::Typing;
  typing.from = large->core->device_id;
  typing.to = small->core->device_id;
  // Typing must produce one chat-typing event carrying the sender's id, and no new stored row.
  const auto rows = rows_in(*small);
  ASSERT_TRUE(send(*large, *small, typing));
  EXPECT_TRUE(wait_for([&] { return small->sink->count("chat-typing") == 1; }, 5s));
  EXPECT_EQ(small->sink->payloads("chat-typing")[0], Json(large->core->device_id));
  EXPECT_EQ(rows_in(*small), rows);
}

TEST_F(ChatTest, WithoutAChannelTheLargerIdRetriesFifteenTimesAndDialsNothing) {
  // The recording clock makes the 15 retries instant and lets their waits be checked.
  auto clock = std::make_shared<RecordingClock>();
  chat_registry().set_clock(clock);
  // The larger id never dials. With no channel it retries 15 times at 100 ms each, then gives up
  // and returns false.
  EXPECT_FALSE(send(*large, *small, text(*large, *small, "x")));
  EXPECT_EQ(clock->waits(), std::vector<long>(15, 100));
  EXPECT_FALSE(chat_registry().is_dialling(small->core->device_id));
  EXPECT_TRUE(large->log_entries("WS_RECONNECT").empty());
}

TEST_F(ChatTest, DiallingBacksOffAndEndsWhenThePeerLeavesTheMap) {
  auto clock = std::make_shared<RecordingClock>();
  chat_registry().set_clock(clock);
  // A peer above every id whose port refuses.
  DeviceInfo gone = large->as_peer();
  // '~' sorts after letters and digits in byte order, so this id is placed above the dialling
  // side's id.
  gone.id = "cv-~unreachable";
  gone.name = "Gone";
  {
    // Binds a free port and closes the listener at the end of the block, so dials to that port are
    // refused.
    auto listener = bind_first_free(*small->runtime, 0, 0);
    ASSERT_TRUE(listener);
    gone.port = (*listener)->port();
  }  // closed again: connections are refused
  upsert_peer(*small->core, gone);
  ensure_chat_channel(small->core, gone);
  ensure_chat_channel(small->core, gone);  // one task per peer
  // At least seven failed attempts must be logged before the peer is removed from the table.
  // Removing it is what ends the dialling task.
  ASSERT_TRUE(wait_for([&] { return small->log_entries("WS_RECONNECT").size() >= 7; }, 10s));
  small->core->peers.write([&](PeerTable& table) { auto& m = table.listed; m.erase(gone.id); });
  ASSERT_TRUE(wait_for([&] { return !chat_registry().is_dialling(gone.id); }, 10s));

  auto entries = small->log_entries("WS_RECONNECT");
  // Log entries come newest first, so they are reversed to match attempt numbers 1 to 7.
  std::reverse(entries.begin(), entries.end());  // oldest first
  for (std::size_t i = 0; i < 7; ++i) {
    EXPECT_TRUE(entries[i].summary.starts_with("聊天信道连接失败(" + std::to_string(i + 1) + "): ")) << entries[i].summary;
    EXPECT_EQ(entries[i].status, "ERROR");
    EXPECT_EQ(entries[i].toEndpoint, "127.0.0.1:" + std::to_string(gone.port));
  }
  // Each wait is slept in pieces (it looks between them whether the peer showed itself).
  std::vector<long> waits;
  long piece_sum = 0;
  const std::vector<long> expected = {1000, 2000, 4000, 8000, 16000, 30000, 30000};
  // The sleep pieces are added up until the sum reaches the next expected wait, and each such
  // total becomes one wait. Four pieces of 250 ms, for example, make the first 1000 ms. The
  // expected waits double from 1 s to 16 s and are then capped at 30 s.
  for (long piece : clock->waits()) {
    piece_sum += piece;
    if (waits.size() < expected.size() && piece_sum >= expected[waits.size()]) {
      waits.push_back(piece_sum);
      piece_sum = 0;
    }
  }
  // Pads or cuts the list to exactly seven waits, so fewer or extra waits fail the comparison.
  waits.resize(7);
  EXPECT_EQ(waits, expected);
}

// A client that names itself `peer` on the larger id's /chat.
class ForgedFrameTest : public ChatTest {
 protected:
  std::string frame(const std::string& type, const std::string& from, const std::string& to,
                    const std::string& content = "c", const std::string& extra = "") {
    // Builds the frame text by hand, so that any from, to and type can be sent. content is
    // JSON-quoted, and extra is pasted in before the closing brace, so it must begin with a comma.
    return R"({"msgId":")" + new_uuid_v4() + R"(","type":")" + type + R"(","from":")" + from + R"(","to":")" + to +
           R"(","content":)" + Json(content).dump() + R"(,"timestamp":1)" + extra + "}";
  }
  std::size_t errors() const {
    std::size_t n = 0;
    // Counts refused frames on the larger side. Each refused frame logs one WS_MESSAGE entry with
    // status ERROR.
    for (auto& e : large->log_entries("WS_MESSAGE")) n += e.status == "ERROR";
    return n;
  }
};

TEST_F(ForgedFrameTest, FramesCountOnlyForTheConversationOfTheirConnection) {
  const std::string me = large->core->device_id;
  const std::string peer = small->core->device_id;
  const std::string other = "cv-other";
  // A raw client claims the smaller peer's id from loopback, where that peer is listed, so the
  // connection is accepted as that peer.
  RawWebSocket ws(large->port, "/chat?deviceId=" + peer);
  ASSERT_TRUE(wait_for([&] { return is_chat_connected(peer); }, 5s));

  // A message this device sent to someone else, and one it sent to the peer.
  ChatMessage to_other;
  to_other.msgId = "to-other";
  to_other.from = me;
  to_other.to = other;
  to_other.status = "sent";
  ChatMessage to_peer = to_other;
  to_peer.msgId = "to-peer";
  to_peer.to = peer;
  (void)save_chat_message(large->core->db, to_other, std::nullopt);
  (void)save_chat_message(large->core->db, to_peer, std::nullopt);

  // Presence frames that describe another id, or the same peer at a different address, must both
  // be refused.
  const std::string presence_of_other = device_info_value([&] {
    DeviceInfo d = small->as_peer();
    d.id = other;
    return d;
  }()).dump();
  const std::string presence_elsewhere = device_info_value([&] {
    DeviceInfo d = small->as_peer();
    d.ip = "127.0.0.2";
    return d;
  }()).dump();
  const std::string card = R"(,"fileMetadata":{"fileId":"f","fileName":"n","fileSize":1,"fileType":"t"})";
  const std::vector<std::string> forged = {
      frame("text", other, me),                   // from someone else
      frame("text", peer, other),                 // to someone else
      frame("typing", other, me),
      frame("ack", other, me, "to-peer"),
      frame("file_card", other, me, "c", card),
      frame("file_card", peer, other, "c", card),
      frame("presence", peer, me, presence_of_other),
      frame("presence", peer, me, presence_elsewhere),
  };
  for (const auto& f : forged) ws.send_text(f);
  // Every forged frame must be refused with one error each, store nothing, change neither saved
  // status, emit no event, and add no new peer.
  ASSERT_TRUE(wait_for([&] { return errors() == forged.size(); }, 5s)) << errors();
  EXPECT_EQ(rows_in(*large), 2u);
  EXPECT_EQ(status_in(*large, "to-other"), "sent");
  EXPECT_EQ(status_in(*large, "to-peer"), "sent");
  EXPECT_EQ(large->sink->count("chat-message"), 0u);
  EXPECT_EQ(large->sink->count("chat-typing"), 0u);
  EXPECT_FALSE(get_peer(*large->core, other));

  // The conversation's own frames count: its text is stored and acknowledged on this connection.
  const std::string good = frame("text", peer, me, "真的");
  ws.send_text(good);
  // This ack names a message that was sent to another device, so it must leave that message as
  // "sent".
  ws.send_text(frame("ack", peer, me, "to-other"));  // another conversation's message: marks nothing
  ws.send_text(frame("ack", peer, me, "to-peer"));
  DeviceInfo renamed = small->as_peer();
  renamed.name = "Renamed";
  ws.send_text(frame("presence", peer, me, device_info_value(renamed).dump()));
  // The first text frame back is the ack for `good`, addressed to the peer and carrying good's
  // msgId.
  auto ack = ws.read_text();
  ASSERT_TRUE(ack);
  auto parsed = parse_chat_message(*ack);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->type, ChatMessageType::Ack);
  EXPECT_EQ(parsed->to, peer);
  EXPECT_EQ(parsed->content, parse_chat_message(good)->msgId);
  EXPECT_TRUE(wait_for([&] { return status_in(*large, "to-peer") == "delivered"; }, 5s));
  EXPECT_EQ(status_in(*large, "to-other"), "sent");
  EXPECT_EQ(status_in(*large, parsed->content), "delivered");
  EXPECT_TRUE(wait_for([&] { return get_peer(*large->core, peer)->name == "Renamed"; }, 5s));
  // No frame from the conversation's own sender added an error.
  EXPECT_EQ(errors(), forged.size());
}

TEST_F(ForgedFrameTest, AnUnnamedCallerCannotInsertAnything) {
  const std::string me = large->core->device_id;
  // An empty deviceId is still accepted. The server names the connection "anon-" plus its address,
  // and the WS_CONNECT summary starts with that name.
  RawWebSocket ws(large->port, "/chat?deviceId=");
  ASSERT_TRUE(wait_for([&] { return large->log_entries("WS_CONNECT").size() == 1; }, 5s));
  const auto entry = large->log_entries("WS_CONNECT")[0];
  EXPECT_TRUE(entry.summary.starts_with("anon-127.0.0.1:")) << entry.summary;
  // The summary text before the first space is that generated name.
  const std::string anon = entry.summary.substr(0, entry.summary.find(' '));
  ws.send_text(frame("text", anon, me));
  ws.send_text(frame("text", small->core->device_id, me));
  ws.send_text(frame("presence", anon, me, device_info_value(small->as_peer()).dump()));
  // A text from the generated name, a text claiming the smaller peer's id, and a presence frame
  // are all refused.
  ASSERT_TRUE(wait_for([&] { return errors() == 3; }, 5s));
  EXPECT_EQ(rows_in(*large), 0u);
  EXPECT_EQ(large->sink->count("chat-message"), 0u);
}

// A device that was never paired stores a bounded amount; refused messages get an "ERROR" entry
// and no ack, so its sender keeps them as not delivered. A paired device keeps the full limits,
// and the peer's receipt for a file this device sent it is stored whatever was spent.
TEST_F(ForgedFrameTest, ANeverPairedDeviceStoresOnlyBoundedChat) {
  StrangerChatLimits limits;
  // 2048 bytes per message and 3 messages per address, so the cases below cross each limit once.
  limits.message_bytes = 2048;
  limits.address_messages = 3;
  large->core->stranger_chat.write([&](StrangerChatBudget& b) { b = StrangerChatBudget(limits); });
  const std::string me = large->core->device_id;
  const std::string peer = small->core->device_id;
  TransferTask sent;
  sent.fileId = "sent-file";
  sent.toDeviceId = peer;
  // An upload to the peer is recorded, so a file card for sent-file from this device to the peer
  // counts as the peer's receipt for that file.
  large->core->outgoing.write([&](auto& tasks) { tasks[sent.fileId] = sent; });
  const std::string card = R"(,"fileMetadata":{"fileId":"sent-file","fileName":"n","fileSize":1,"fileType":"t"})";
  const std::string long_text(3000, 'x');

  RawWebSocket ws(large->port, "/chat?deviceId=" + peer);
  ASSERT_TRUE(wait_for([&] { return is_chat_connected(peer); }, 5s));
  struct Case {
    std::string frame;
    std::string refusal;  // empty: stored
    bool paired = false;
  };
  // A 3000-byte text is over 2048 and refused. "1" to "3" use up the budget and "4" is refused.
  // The first receipt is still stored, but the second is refused. After pairing, the same
  // 3000-byte text is stored.
  const std::vector<Case> cases = {
      {frame("text", peer, me, long_text), "超过 2 KiB"},
      {frame("text", peer, me, "1"), ""},
      {frame("text", peer, me, "2"), ""},
      {frame("text", peer, me, "3"), ""},
      {frame("text", peer, me, "4"), "一分钟内发送过多"},
      {frame("file_card", me, peer, "receipt", card), ""},
      {frame("file_card", me, peer, "receipt again", card), "一分钟内发送过多"},
      {frame("text", peer, me, long_text), "", true},
  };
  std::set<std::string> acked_wanted;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(i);
    if (c.paired) {
      large->sql("INSERT INTO trusted_devices VALUES('" + peer + "','Small','" + small->core->fingerprint + "',1)");
    }
    const std::string id = parse_chat_message(c.frame)->msgId;
    ws.send_text(c.frame);
    // Each frame adds exactly one WS_MESSAGE entry. front() is the newest, meaning this frame's
    // entry.
    ASSERT_TRUE(wait_for([&] { return large->log_entries("WS_MESSAGE").size() == i + 1; }, 5s));
    const auto entry = large->log_entries("WS_MESSAGE").front();
    if (c.refusal.empty()) {
      EXPECT_EQ(entry.status, "OK") << entry.summary;
      EXPECT_EQ(status_in(*large, id), "delivered");
      // Only stored frames from the peer expect an ack. The receipt, sent as from this device,
      // gets none.
      if (parse_chat_message(c.frame)->from == peer) acked_wanted.insert(id);
    } else {
      EXPECT_EQ(entry.status, "ERROR");
      EXPECT_NE(entry.summary.find(c.refusal), std::string::npos) << entry.summary;
      EXPECT_EQ(status_in(*large, id), "-");
    }
  }
  // Acks leave in order: once the last one is here, every earlier one is too.
  std::set<std::string> acked;
  const std::string last = parse_chat_message(cases.back().frame)->msgId;
  // Reads acks until the last case's ack arrives. The set read must then equal exactly the stored
  // frames from the peer.
  while (!acked.contains(last)) {
    auto text = ws.read_text();
    ASSERT_TRUE(text) << "acks so far: " << acked.size();
    acked.insert(parse_chat_message(*text)->content);
  }
  EXPECT_EQ(acked, acked_wanted);
}

TEST_F(ChatTest, ASilentClientIsDroppedAfterTheReadDeadline) {
  ChatTimings t;
  t.read_deadline = 300ms;
  chat_registry().set_timings(t);
  // This client sends nothing, so with a 300 ms read deadline the server closes it.
  RawWebSocket ws(large->port, "/chat?deviceId=cv-silent");
  auto first = ws.read_frame();
  ASSERT_TRUE(first);
  // Opcode 0x9 is a WebSocket ping.
  EXPECT_EQ(first->opcode, 0x9) << "the writer pings at once";
  EXPECT_TRUE(ws.closed_within(10s));
  EXPECT_TRUE(wait_for([&] { return large->log_entries("WS_CLOSE").size() == 1; }, 5s));
  EXPECT_EQ(large->log_entries("WS_CLOSE")[0].summary, "cv-silent 已断开聊天信道");
  EXPECT_FALSE(is_chat_connected("cv-silent"));
}

TEST_F(ChatTest, ASecondConnectionOfOnePeerTakesOverAndKeepsItWhenTheFirstEnds) {
  auto first = std::make_unique<RawWebSocket>(large->port, "/chat?deviceId=cv-twice");
  ASSERT_TRUE(wait_for([&] { return large->log_entries("WS_CONNECT").size() == 1; }, 5s));
  RawWebSocket second(large->port, "/chat?deviceId=cv-twice");
  ASSERT_TRUE(wait_for([&] { return large->log_entries("WS_CONNECT").size() == 2; }, 5s));
  // The newer connection for the same id receives the message, and the older one gets nothing
  // within 500 ms.
  ASSERT_TRUE(send_to_peer("cv-twice", "to the second"));
  EXPECT_EQ(second.read_text(), "to the second");
  EXPECT_EQ(first->read_text(500ms), std::nullopt);

  // When the older connection ends, the newer one stays registered and still receives messages.
  first.reset();
  ASSERT_TRUE(wait_for([&] { return large->log_entries("WS_CLOSE").size() == 1; }, 5s));
  EXPECT_TRUE(is_chat_connected("cv-twice"));
  ASSERT_TRUE(send_to_peer("cv-twice", "still here"));
  EXPECT_EQ(second.read_text(), "still here");
}

TEST_F(ChatTest, MessageAndFrameLimitsAreCheckedApart) {
  // Decimal megabytes. 10 MB per frame stays under the 16 MiB (16,777,216-byte) frame limit, and
  // 20 MB stays under the 64 MiB message limit.
  constexpr std::size_t kMB = 1000 * 1000;
  // Binary messages are dropped unread, but the limits hold for them as for text.
  auto alive = [](RawWebSocket& ws) {
    // A ping answered by a pong (0xA) with the same payload shows the connection survived.
    ws.send_frame(0x9, "alive?");
    for (auto f = ws.read_frame(); f; f = ws.read_frame()) {
      if (f->opcode == 0xA && f->payload == "alive?") return true;
    }
    return false;
  };
  {
    SCOPED_TRACE("20 MB in two frames of 10 MB");
    RawWebSocket ws(large->port, "/chat?deviceId=cv-two-frames");
    const std::string half(10 * kMB, 'x');
    // 0x2 begins a binary message and 0x0 continues it. Only the last frame has the final bit set.
    ws.send_frame(0x2, half, false);
    ws.send_frame(0x0, half);
    EXPECT_TRUE(alive(ws));
  }
  struct Over {
    const char* what;
    std::vector<std::size_t> frames;
  } overs[] = {
      {"one frame over 16 MiB", {kChatFrameLimit + 1}},
      {"a message over 64 MiB in frames of 16 MiB", {kChatFrameLimit, kChatFrameLimit, kChatFrameLimit, kChatFrameLimit, 1}},
  };
  // Starts at 1 because the first connection's close is also logged once its scope ends.
  std::size_t closes = 1;  // the connection above, once it has ended
  for (const auto& o : overs) {
    SCOPED_TRACE(o.what);
    auto ws = std::make_unique<RawWebSocket>(large->port, "/chat?deviceId=cv-over");
    try {
      for (std::size_t i = 0; i < o.frames.size(); ++i) {
        ws->send_frame(i == 0 ? 0x2 : 0x0, std::string(o.frames[i], 'x'), i + 1 == o.frames.size());
      }
    } catch (const std::runtime_error&) {
      // refused from the header on: the rest may find the connection gone
    }
    EXPECT_TRUE(ws->closed_within(10s));
    ws.reset();  // the server may wait for our end of the closing handshake
    ++closes;
    EXPECT_TRUE(wait_for([&] { return large->log_entries("WS_CLOSE").size() == closes; }, 5s));
  }
  // Binary messages are dropped unread, so none of them logs a WS_MESSAGE entry.
  EXPECT_TRUE(large->log_entries("WS_MESSAGE").empty());
}

TEST_F(ChatTest, AListedDeviceIsTakenOnlyFromItsOwnAddress) {
  DeviceInfo far = small->as_peer();
  far.id = "cv-far";
  far.ip = "10.9.9.9";
  // cv-far is listed at another address, so a loopback connection claiming that id must be
  // refused.
  upsert_peer(*large->core, far);
  // A paired device is known by the address this device found it at: not yet found, nowhere.
  large->sql("INSERT INTO trusted_devices VALUES('cv-paired-unheard','P','SHA256:x',1)");
  for (const char* id : {"cv-far", "cv-paired-unheard"}) {
    RawSocket s(large->port);
    s.write(upgrade_request(large->port, std::string("/chat?deviceId=") + id));
    auto head = s.read_head();
    ASSERT_TRUE(head) << id;
    EXPECT_EQ(status_of(*head), 403) << id;
    const std::string refusal = R"({"success":false,"error":"deviceId 与连接地址不符"})";
    // Reads exactly the length of the expected JSON body and compares it whole.
    ASSERT_TRUE(s.fill(refusal.size(), 5s)) << id;
    EXPECT_EQ(s.buffer, refusal);
    EXPECT_FALSE(is_chat_connected(id));
  }
  EXPECT_TRUE(large->log_entries("WS_CONNECT").empty());

  // A device listed at this address, and an id nobody lists, are taken as before.
  RawWebSocket own(large->port, "/chat?deviceId=" + small->core->device_id);
  RawWebSocket unlisted(large->port, "/chat?deviceId=cv-unlisted");
  EXPECT_TRUE(wait_for([&] { return is_chat_connected(small->core->device_id) && is_chat_connected("cv-unlisted"); }, 5s));
}

TEST_F(ChatTest, ADialNeverAnsweredFailsAtTheHandshakeDeadline) {
  ChatTimings t;
  t.handshake_timeout = 300ms;
  chat_registry().set_timings(t);
  auto clock = std::make_shared<RecordingClock>();
  chat_registry().set_clock(clock);
  // Accepts TCP connections (the kernel's backlog) but never says a word.
  auto mute = bind_first_free(*small->runtime, 0, 0);
  ASSERT_TRUE(mute);
  DeviceInfo peer = large->as_peer((*mute)->port());
  // As with cv-~unreachable, the '~' puts this id above the dialling side's id.
  peer.id = "cv-~mute";
  upsert_peer(*small->core, peer);
  ensure_chat_channel(small->core, peer);
  ASSERT_TRUE(wait_for([&] { return !small->log_entries("WS_RECONNECT").empty(); }, 10s));
  // Removing the peer after the first failure ends the dialling task, so the test stops after
  // attempt 1.
  small->core->peers.write([&](PeerTable& table) { auto& m = table.listed; m.erase(peer.id); });
  EXPECT_TRUE(small->log_entries("WS_RECONNECT").back().summary.starts_with("聊天信道连接失败(1): "));
  EXPECT_FALSE(is_chat_connected(peer.id));
}

TEST_F(ChatTest, RefusedHandshakesLeaveNothingBehind) {
  struct Case {
    std::string name;
    std::string request;
    int status;
  };
  const auto p = large->port;
  // Each malformed or refused upgrade must get its own HTTP status: 400 for a repeated deviceId, a
  // missing upgrade, WebSocket version 8 or a missing key; 426 for the product version header 2;
  // 405 for HEAD and POST.
  const std::vector<Case> cases = {
      {"deviceId twice", upgrade_request(p, "/chat?deviceId=a&deviceId=b"), 400},
      {"not an upgrade", "GET /chat?deviceId=a HTTP/1.1\r\nHost: x\r\n\r\n", 400},
      {"version header 2", upgrade_request(p, "/chat?deviceId=a", "X-Corvanta-Version: 2\r\n"), 426},
      {"websocket version 8", "GET /chat?deviceId=a HTTP/1.1\r\nHost: x\r\nConnection: keep-alive, Upgrade\r\n"
                              "Upgrade: websocket\r\nSec-WebSocket-Version: 8\r\nSec-WebSocket-Key: a2V5\r\n\r\n", 400},
      {"no key", "GET /chat?deviceId=a HTTP/1.1\r\nHost: x\r\nConnection: Upgrade\r\n"
                 "Upgrade: websocket\r\nSec-WebSocket-Version: 13\r\n\r\n", 400},
      {"HEAD", "HEAD /chat?deviceId=a HTTP/1.1\r\nHost: x\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n"
               "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: a2V5\r\n\r\n", 405},
      {"POST", "POST /chat?deviceId=a HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n", 405},
  };
  for (const auto& c : cases) {
    RawSocket s(p);
    s.write(c.request);
    auto head = s.read_head();
    ASSERT_TRUE(head) << c.name;
    EXPECT_EQ(status_of(*head), c.status) << c.name << "\n" << *head;
  }
  // No refused request may register a connection or log a connect or close.
  EXPECT_FALSE(is_chat_connected("a"));
  EXPECT_TRUE(large->log_entries("WS_CONNECT").empty());
  EXPECT_TRUE(large->log_entries("WS_CLOSE").empty());
}

TEST_F(ChatTest, ConnectionsPerAddressAreBounded) {
  std::vector<std::unique_ptr<RawWebSocket>> held;
  // Fills every place one address may hold.
  for (std::size_t i = 0; i < ChatRegistry::kMaxConnectionsPerAddress; ++i) {
    held.push_back(std::make_unique<RawWebSocket>(large->port, "/chat?deviceId=cv-" + std::to_string(i)));
  }
  RawSocket extra(large->port);
  extra.write(upgrade_request(large->port, "/chat?deviceId=cv-extra"));
  auto head = extra.read_head();
  ASSERT_TRUE(head);
  EXPECT_EQ(status_of(*head), 429);
  // The freed place is usable again only after the server has seen the close, which the WS_CLOSE
  // entry marks.
  held.pop_back();  // its connection ends, and its place is free again
  ASSERT_TRUE(wait_for([&] { return large->log_entries("WS_CLOSE").size() == 1; }, 5s));
  EXPECT_NO_THROW(RawWebSocket(large->port, "/chat?deviceId=cv-again"));
}

TEST_F(ChatTest, AFinishedTransferBecomesAFileCardOnBothSides) {
  trust_sender();
  connect();
  const std::string data = "file card bytes";
  const auto source = make_file("card.txt", data);
  auto task = send_one(source, 1024 * 1024);
  ASSERT_TRUE(reaches(task.fileId, TransferStatus::Completed));

  auto card_in = [&](PeerInstance& p) -> std::optional<ChatHistoryItem> {
    // Looks through the last 300 history items between the two devices for the first file card.
    for (auto& item : load_chat_history(p.core->db, p.core->device_id,
                                        (&p == sender.get() ? receiver : sender)->core->device_id, 300)) {
      if (item.message.type == ChatMessageType::FileCard) return item;
    }
    return std::nullopt;
  };
  // The sender stores the card, then announces it.
  ASSERT_TRUE(wait_for([&] {
    for (auto& j : sender->sink->payloads("chat-message")) {
      if (j["type"] == "file_card") return true;
    }
    return false;
  }, 5s)) << "the sender got no card";
  auto at_receiver = card_in(*receiver);
  auto at_sender = card_in(*sender);
  ASSERT_TRUE(at_receiver);
  ASSERT_TRUE(at_sender);
  // Both sides store the card under the same msgId, from the sender to the receiver. Each side
  // stores its own local path: the source file on the sender and the saved copy on the receiver.
  EXPECT_EQ(at_sender->message.msgId, at_receiver->message.msgId);
  EXPECT_EQ(at_sender->message.from, sender->core->device_id);
  EXPECT_EQ(at_sender->message.to, receiver->core->device_id);
  EXPECT_EQ(at_sender->message.content, "文件传输完成: card.txt");
  ASSERT_TRUE(at_sender->message.fileMetadata);
  EXPECT_EQ(at_sender->message.fileMetadata->fileId, task.fileId);
  EXPECT_EQ(at_sender->localPath, source.string());
  EXPECT_EQ(at_receiver->localPath, (receiver->save_dir / "card.txt").string());
  EXPECT_EQ(at_sender->message.status, "delivered");
}

// One peer's server with room for exactly the chat connections one address may open, and
// HTTP deadlines far shorter than the chat's own.
class ChatServerTest : public ServerTest {
 protected:
  void SetUp() override {
    // Timings are set before the server starts: a ping every 100 ms, so the connection is never
    // silent for the 5 s read deadline.
    chat_registry().reset();
    ChatTimings t;
    t.ping_interval = 100ms;
    t.read_deadline = 5s;
    chat_registry().set_timings(t);
    ServerTest::SetUp();
  }
  void TearDown() override {
    ServerTest::TearDown();
    chat_registry().reset();
  }
  ServerOptions options() const override {
    ServerOptions o;
    // One connection place per chat connection an address may open, none reserved for trusted
    // devices, and HTTP deadlines of 300 ms.
    o.max_connections = ChatRegistry::kMaxConnectionsPerAddress;
    o.reserved_for_trusted = 0;
    o.idle_timeout = o.head_timeout = o.body_timeout = 300ms;
    return o;
  }

  static int status_of_request(std::uint16_t port) {
    RawSocket s(port);
    s.write("GET /api/status/none HTTP/1.1\r\nHost: a\r\n\r\n");
    auto head = s.read_head();
    // Returns 0 when no response head arrives at all.
    return head ? status_of(*head) : 0;
  }
};

TEST_F(ChatServerTest, ChatConnectionsHoldTheirPlacesAmongTheServersConnections) {
  std::vector<std::unique_ptr<RawWebSocket>> chats;
  for (std::size_t i = 0; i < ChatRegistry::kMaxConnectionsPerAddress; ++i) {
    chats.push_back(std::make_unique<RawWebSocket>(port, "/chat?deviceId=cv-" + std::to_string(i)));
  }
  ASSERT_TRUE(wait_for([&] { return is_chat_connected("cv-0") && is_chat_connected("cv-3"); }, 5s));
  // With every place taken by an open chat, a plain request gets 503.
  EXPECT_EQ(status_of_request(port), 503) << "an open chat is busy: it neither leaves the count nor gives way";
  chats.pop_back();
  // Once one chat ends, the request gets through to routing and is answered with 404 for the
  // unknown path.
  EXPECT_TRUE(wait_for([&] { return status_of_request(port) == 404; }, 5s)) << "an ended chat gives its place back";
}

TEST_F(ChatServerTest, AnAcceptedChatOutlivesTheHttpDeadlines) {
  RawWebSocket ws(port, "/chat?deviceId=cv-long");
  ASSERT_TRUE(wait_for([&] { return is_chat_connected("cv-long"); }, 5s));
  // Several times the request's deadlines, while the writer pings and the client answers.
  const auto until = std::chrono::steady_clock::now() + 1500ms;
  while (std::chrono::steady_clock::now() < until) {
    auto f = ws.read_frame(1s);
    ASSERT_TRUE(f) << "closed after the upgrade";
    if (f->opcode == 0x9) ws.send_frame(0xA, f->payload);
  }
  ASSERT_TRUE(send_to_peer("cv-long", "still here"));
  EXPECT_EQ(ws.read_text(), "still here");
}

}  // namespace
}  // namespace corvanta::test
