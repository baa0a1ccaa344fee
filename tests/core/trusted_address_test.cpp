#include <gtest/gtest.h>

#include "core/state/peers.hpp"
#include "core/state/store.hpp"
#include "support/receive_fixture.hpp"

namespace corvanta {
namespace {

using test::files_under;
using test::HttpConnection;
using test::ReceiveTest;

// The paired sender is known at 127.0.0.1; a device at another loopback address copies its
// announcement (the id and the fingerprint are public) and claims another port.
class ImpostorTest : public ReceiveTest {
 protected:
  static constexpr const char* kImpostorIp = "127.0.0.2";

  void SetUp() override {
    ReceiveTest::SetUp();
    trust_sender();
    sink->clear();
  }

  static Json forged_sender() {
    Json d = sender();
    d["port"] = 54000;
    return d;
  }

  Json forged_offer(const std::string& id, const std::string& data) const {
    Json body = offer(id, id + ".txt", data, 4);
    body["fromDevice"] = forged_sender();
    return body;
  }

  void expect_sender_where_paired(const std::string& after) {
    auto peer = get_peer(*core, kSenderId);
    ASSERT_TRUE(peer) << after;
    EXPECT_EQ(peer->ip, "127.0.0.1") << after;
    EXPECT_EQ(peer->port, 53317) << after;
  }
};

TEST_F(ImpostorTest, AnOfferUnderAPairedIdFromAnotherAddressWaitsForTheUser) {
  const std::string data = "forged bytes";
  HttpConnection impostor(port, kImpostorIp);
  auto reply = impostor.post_json("/api/send-request", forged_offer("forged", data));
  ASSERT_EQ(reply.status, 200u) << reply.body;
  EXPECT_EQ(reply.json()["accepted"], false);
  EXPECT_EQ(reply.json()["status"], "pending");
  EXPECT_EQ(event_names(), (std::vector<std::string>{"transfer-progress", "incoming-request"}));
  auto entries = log_entries("POST /api/send-request");
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].status, "PENDING");
  EXPECT_NE(entries[0].summary.find("不是来自其已知地址（127.0.0.1）"), std::string::npos) << entries[0].summary;
  expect_sender_where_paired("the offer");
  EXPECT_EQ(impostor.put(upload_target("forged", 0), data.substr(0, 4)).status, 409u);
  EXPECT_TRUE(files_under(save_dir).empty());

  // Accepted by the user, its file is filed, but nothing is written into the paired device's
  // conversation under its name.
  accept("forged");
  EXPECT_EQ(upload_all(impostor, "forged", data, 4).json()["hashVerified"], true);
  settle();
  EXPECT_TRUE(load_chat_history(core->db, core->device_id, kSenderId, 10).empty());

  // The paired device itself, from where it is known, is taken at once and gets its card.
  auto http = connect();
  auto genuine = http.post_json("/api/send-request", offer("genuine", "genuine.txt", data, 4));
  EXPECT_EQ(genuine.json()["accepted"], true) << genuine.body;
  EXPECT_EQ(upload_all(http, "genuine", data, 4).json()["hashVerified"], true);
  EXPECT_EQ(files_under(save_dir), (std::set<std::string>{"forged.txt", "genuine.txt"}));
  auto chat = load_chat_history(core->db, core->device_id, kSenderId, 10);
  ASSERT_EQ(chat.size(), 1u);
  EXPECT_EQ(chat[0].message.content, "文件传输完成: genuine.txt");
}

TEST_F(ImpostorTest, NoRequestFromAnotherAddressMovesThePairedDeviceOrActsForIt) {
  const std::string data = "kept";
  auto http = connect();
  ASSERT_EQ(http.post_json("/api/send-request", offer("kept", "kept.txt", data, 4)).json()["accepted"], true);
  ASSERT_EQ(upload_all(http, "kept", data, 4).json()["hashVerified"], true);

  // Each of these used to record the paired device at the asker's address, where this device
  // would then send it files; each starts from the device where discovery found it.
  HttpConnection impostor(port, kImpostorIp);
  struct Ask {
    const char* what;
    const char* target;
    Json body;
  } asks[] = {
      {"offer", "/api/send-request", forged_offer("forged", data)},
      {"probe", "/api/probe", Json{{"senderId", kSenderId}, {"sender", forged_sender()}}},
      {"pairing", "/api/pair", Json{{"action", "request"}, {"fromDevice", forged_sender()}}},
  };
  for (const auto& a : asks) {
    list_sender();
    auto reply = impostor.post_json(a.target, a.body);
    EXPECT_EQ(reply.status, 200u) << a.what << ": " << reply.body;
    expect_sender_where_paired(a.what);
  }

  // What only a paired device may have: not from there, still at the address it is known by.
  const std::vector<std::pair<std::string, std::string>> upgrade = {{"connection", "Upgrade"},
                                                                    {"upgrade", "websocket"},
                                                                    {"sec-websocket-version", "13"},
                                                                    {"sec-websocket-key", "dGhlIHNhbXBsZSBub25jZQ=="}};
  struct Take {
    const char* what;
    std::string target;
    std::vector<std::pair<std::string, std::string>> headers;
  } takes[] = {
      {"received files", "/api/received-files", {}},
      {"download", "/api/download/kept", {}},
      {"chat", std::string("/chat?deviceId=") + kSenderId, upgrade},
  };
  for (const auto& t : takes) EXPECT_EQ(impostor.request("GET", t.target, "", t.headers).status, 403u) << t.what;
  EXPECT_EQ(http.get("/api/received-files").status, 200u);
  EXPECT_EQ(http.get("/api/download/kept").body, data);
}

}  // namespace
}  // namespace corvanta
