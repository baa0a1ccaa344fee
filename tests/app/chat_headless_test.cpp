// Two real runners on loopback chatting with each other.

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>

#include "core/util/json.hpp"
#include "support/headless_process.hpp"
#include "support/sandbox.hpp"

namespace corvanta {
namespace {

using namespace std::chrono_literals;
using test::HeadlessProcess;

// One headless process with its data directory, fixed port and device id. next_id numbers the
// calls sent to it and keeps rising across restarts, so ids are never reused.
struct Runner {
  std::filesystem::path root;
  std::uint16_t port = 0;
  std::unique_ptr<HeadlessProcess> process;
  std::string id;
  int next_id = 1;

  // Launches the process, waits for the ready toast, then learns the device id from
  // get_self_device. It must run before any call.
  void start() {
    process = std::make_unique<HeadlessProcess>(root);
    auto ready = process->event_where("toast", [](const Json& p) {
      return p["message"].get<std::string>().starts_with("Corvanta 已就绪");
    });
    ASSERT_FALSE(ready.is_null());
    // A restart takes its old port again, whatever its closed connections still hold.
    if (port != 0) {
      ASSERT_TRUE(ready["payload"]["message"].get<std::string>().ends_with(":" + std::to_string(port))) << ready;
    }
    auto self = call("get_self_device");
    ASSERT_EQ(self["ok"], true) << self;
    id = self["result"]["id"];
  }

  // Every call gets a fresh id. The default timeout is 15 seconds.
  Json call(std::string cmd, Json args = Json::object(), std::chrono::milliseconds timeout = 15s) {
    return process->call(next_id++, std::move(cmd), std::move(args), timeout);
  }

  Json history(const std::string& peer) {
    auto h = call("get_chat_history", Json{{"peerId", peer}});
    EXPECT_EQ(h["ok"], true) << h;
    return h["result"];
  }

  // Looks up a message by id in the conversation with peer. A message without status gives an
  // empty string; a missing message gives -.
  std::string status_of(const std::string& peer, const std::string& msg_id) {
    for (auto& m : history(peer)) {
      if (m["msgId"] == msg_id) return m.value("status", "");
    }
    return "-";
  }
};

class ChatHeadlessTest : public ::testing::Test {
 protected:
  // Both runners start, and each is then told of the other as a manual peer on loopback. small and
  // large point at the runner with the lexically smaller and larger id, and that order decides
  // which side dials.
  void SetUp() override {
    ASSERT_STRNE(CORVANTA_HEADLESS_BIN, "");
    a.root = dir.path() / "a";
    a.port = 53317;
    b.root = dir.path() / "b";
    b.port = 53318;
    ASSERT_NO_FATAL_FAILURE(a.start());
    ASSERT_NO_FATAL_FAILURE(b.start());
    auto added = a.call("add_manual_peer", Json{{"ip", "127.0.0.1"}, {"port", b.port}, {"name", "B"}});
    ASSERT_EQ(added["ok"], true) << added;
    added = b.call("add_manual_peer", Json{{"ip", "127.0.0.1"}, {"port", a.port}, {"name", "A"}});
    ASSERT_EQ(added["ok"], true) << added;
    small = a.id < b.id ? &a : &b;
    large = a.id < b.id ? &b : &a;
  }

  test::TempDir dir;
  Runner a, b;
  Runner* small = nullptr;
  Runner* large = nullptr;
};

TEST_F(ChatHeadlessTest, TwoRunnersChatAndTheChannelSurvivesARestart) {
  // Nobody has dialled yet: the larger id cannot open the channel and gives up after the retries.
  const auto before = std::chrono::steady_clock::now();
  auto refused = large->call("send_chat", Json{{"peerId", small->id}, {"text", "too early"}});
  const auto waited = std::chrono::steady_clock::now() - before;
  ASSERT_EQ(refused["ok"], false) << refused;
  const std::string error = refused["error"];
  EXPECT_TRUE(error.starts_with("消息未能送达 ") && error.ends_with("（信道未连接）")) << error;
  // The refusal comes only after the retries, so it takes at least 1.4 seconds.
  EXPECT_GE(waited, 1400ms);

  // The smaller id dials on its first message; both ends store it delivered, the ack comes back.
  auto sent = small->call("send_chat", Json{{"peerId", large->id}, {"text", "你好"}});
  ASSERT_EQ(sent["ok"], true) << sent;
  EXPECT_EQ(sent["result"]["status"], "sent");
  const std::string first = sent["result"]["msgId"];
  auto arrived = large->process->event_where("chat-message", [&](const Json& p) { return p["msgId"] == first; });
  EXPECT_EQ(arrived["payload"]["status"], "delivered");
  // Waits for the ack event, whose content is the first message's id, before checking the stored
  // status on both sides.
  small->process->event_where("chat-message", [&](const Json& p) { return p["type"] == "ack" && p["content"] == first; });
  EXPECT_EQ(large->status_of(small->id, first), "delivered");
  EXPECT_EQ(small->status_of(large->id, first), "delivered");

  auto reply = large->call("send_chat", Json{{"peerId", small->id}, {"text", "回信"}});
  ASSERT_EQ(reply["ok"], true) << reply;
  const std::string second = reply["result"]["msgId"];
  small->process->event_where("chat-message", [&](const Json& p) { return p["msgId"] == second; });
  large->process->event_where("chat-message", [&](const Json& p) { return p["type"] == "ack" && p["content"] == second; });
  EXPECT_EQ(large->status_of(small->id, second), "delivered");

  // The typing event's payload is the sender's device id.
  ASSERT_EQ(large->call("send_typing", Json{{"peerId", small->id}})["ok"], true);
  auto typing = small->process->event("chat-typing");
  EXPECT_EQ(typing["payload"], large->id);

  // The larger id's runner goes away and comes back; the smaller id dials again.
  large->process->close_stdin();
  EXPECT_EQ(large->process->wait_exit(), 0);
  ASSERT_NO_FATAL_FAILURE(large->start());
  // Resends for up to 30 seconds until the smaller id has dialled the restarted peer again and
  // send_chat succeeds.
  bool back = test::wait_for([&] {
    auto r = small->call("send_chat", Json{{"peerId", large->id}, {"text", "又见面了"}});
    return r["ok"] == true;
  }, 30s);
  ASSERT_TRUE(back) << "the channel did not come back";
  large->process->event_where("chat-message", [](const Json& p) { return p["content"] == "又见面了"; });
}

}  // namespace
}  // namespace corvanta
