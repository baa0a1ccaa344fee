/*
 * Sends POST /api/probe requests from a test connection or a sender core to a receiver core, then
 * reads back the reply, the receiver's peer table and its protocol log. The tests cover how each
 * kind of body and content type is answered and what it leaves behind. They check that the reply
 * describes the receiver itself and that a key pinned in trusted_devices refuses other keys. They
 * also check that flags the receiver holds outweigh what the sender claims, and that a flood of
 * new ids stays within kMaxLearntPeers while emitting few peer lists.
 */
#include <gtest/gtest.h>

#include "core/discovery/probe_route.hpp"
#include "core/net/http_client.hpp"
#include "core/state/peers.hpp"
#include "core/state/store.hpp"
#include "support/http_client.hpp"
#include "support/send_fixture.hpp"

namespace corvanta {
namespace {

using test::HttpConnection;
using test::SendTest;

class ProbeTest : public SendTest {
 protected:
  // Every flag is set true so the tests can show the receiver ignores them; keys in changes
  // replace the defaults through update.
  static Json device_b(Json changes = Json::object()) {
    Json b = {{"id", "device-b"},  {"name", "B"},         {"type", "android"},    {"ip", "10.9.9.9"},
              {"port", 53400},     {"publicKeyFingerprint", "SHA256:bb"},         {"lastSeen", 1},
              {"isDiscoverable", true}, {"isPaired", true}, {"isTrusted", true},  {"isManual", true}};
    b.update(changes);
    return b;
  }

  // Reads device-b from the receiver's peer table; empty when the probe recorded nothing.
  std::optional<DeviceInfo> peer_b() const { return get_peer(*receiver->core, "device-b"); }

  // Each call opens its own connection to the receiver, and the content type defaults to JSON.
  test::HttpReply probe(const std::string& body, const std::string& type = "application/json") {
    HttpConnection http(receiver->port);
    return http.request("POST", "/api/probe", body, {{"Content-Type", type}});
  }
};

TEST_F(ProbeTest, BodiesAndWhatTheyLeave) {
  Json no_port = device_b();
  no_port.erase("port");
  // The table shows that a null sender still gets 200 and is logged under its senderId, and that a
  // two-element array of id and record is accepted. A +json vendor type is taken as JSON, while a
  // missing port, unknown type, non-string or duplicate senderId gives 422. Malformed JSON gives
  // 400 and a non-JSON type 415.
  struct Case {
    std::string body;
    std::string type;
    unsigned status;
    bool recorded;
    std::string sender_id;
  } cases[] = {
      {"{}", "application/json", 200, false, ""},
      {R"({"senderId":"x","sender":null})", "application/json", 200, false, "x"},
      {dump(Json{{"senderId", "device-b"}, {"sender", device_b()}, {"more", 1}}), "application/json", 200, true, "device-b"},
      {dump(Json::array({"device-b", device_b()})), "application/json", 200, true, "device-b"},
      {R"(["device-b"])", "application/vnd.corvanta+json", 200, false, "device-b"},
      {dump(Json{{"senderId", "device-b"}, {"sender", no_port}}), "application/json", 422, false, ""},
      {dump(Json{{"sender", device_b({{"type", "toaster"}})}}), "application/json", 422, false, ""},
      {R"({"senderId":5})", "application/json", 422, false, ""},
      {R"({"senderId":"a","senderId":"b"})", "application/json", 422, false, ""},
      {"[1,2,3]", "application/json", 422, false, ""},
      {"[", "application/json", 400, false, ""},
      {"{}", "text/plain", 415, false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    // Clearing the peers and the log before each case keeps one case's record or entry from being
    // counted in the next.
    receiver->core->peers.write([](PeerTable& table) { auto& peers = table.listed; peers.clear(); });
    reset_protocol_log(*receiver->core);
    auto reply = probe(c.body, c.type);
    EXPECT_EQ(reply.status, c.status) << reply.body;
    auto b = peer_b();
    ASSERT_EQ(b.has_value(), c.recorded);
    auto entries = receiver->log_entries("POST /api/probe");
    // A refused body leaves no log entry at all, so only 200 replies are checked further.
    if (c.status != 200) {
      EXPECT_TRUE(entries.empty());
      continue;
    }
    ASSERT_EQ(entries.size(), 1u);
    // The summary embeds the senderId as given, empty when the body carried none.
    EXPECT_EQ(entries[0].summary, "收到来自 " + c.sender_id + " 的单播探测");
    EXPECT_TRUE(entries[0].fromEndpoint.starts_with("127.0.0.1:")) << entries[0].fromEndpoint;
    EXPECT_EQ(entries[0].direction, "IN");
    if (!b) continue;
    // The address it came from; its own port and name; no flag taken from its word.
    EXPECT_EQ(b->ip, "127.0.0.1");
    // Unlike the address, the port is taken from the sender's own record.
    EXPECT_EQ(b->port, 53400);
    EXPECT_EQ(b->name, "B");
    EXPECT_EQ(b->type, DeviceType::Android);
    EXPECT_FALSE(b->isManual);
    EXPECT_FALSE(b->isPaired);
    EXPECT_FALSE(b->isTrusted);
  }
}

// The prefix and suffix checks fix the reply's key order, device first and success last.
TEST_F(ProbeTest, TheAnswerIsThisDevice) {
  auto reply = probe("{}");
  ASSERT_EQ(reply.status, 200u);
  EXPECT_TRUE(reply.body.starts_with(R"({"device":{"id":")")) << reply.body;
  EXPECT_TRUE(reply.body.ends_with(R"(,"success":true})")) << reply.body;
  auto device = device_info_from_value(reply.json()["device"]);
  ASSERT_TRUE(device);
  auto self = self_device_info(*receiver->core);
  // lastSeen is copied across because it changes with time; every other field must match the
  // receiver's self record.
  device->lastSeen = self.lastSeen;
  EXPECT_EQ(*device, self);

  // What add_manual_peer does, through the outgoing client.
  auto answer = sender->run([](std::shared_ptr<AppCore> core, DeviceInfo to) -> boost::asio::awaitable<Result<ClientResponse>> {
    // The body carries both the sender record and senderId, the first accepted form in the table
    // above.
    Json body = {{"sender", device_info_value(self_device_info(*core))}, {"senderId", core->device_id}};
    auto request = with_json_body(add_version_header(new_request(*core->http_client, "POST",
                                                                 "http://127.0.0.1:" + std::to_string(to.port) + "/api/probe"),
                                                     "1"),
                                  body);
    co_return co_await core->http_client->send(with_timeout(std::move(request), kProbeRequestTimeout));
  }(sender->core, target));
  ASSERT_TRUE(answer) << answer.error().full();
  EXPECT_EQ(device_info_from_value(Json::parse(answer->body)["device"])->id, receiver->core->device_id);
  // The receiver stores the sender at the loopback address and at the port from its self record.
  auto recorded = get_peer(*receiver->core, sender->core->device_id);
  ASSERT_TRUE(recorded);
  EXPECT_EQ(recorded->ip, "127.0.0.1");
  EXPECT_EQ(recorded->port, sender->port);
}

TEST_F(ProbeTest, PinnedKeysAndLocalFlagsWin) {
  // This row pins SHA256:bb as the only key accepted for device-b.
  receiver->sql("INSERT INTO trusted_devices VALUES('device-b','B','SHA256:bb',1)");

  // Another key under a pinned id: refused, shown, and nothing kept.
  auto refused = probe(dump(Json{{"senderId", "device-b"}, {"sender", device_b({{"publicKeyFingerprint", "SHA256:cc"}})}}));
  // The same text is both the 403 error body and an error toast on the receiver.
  const std::string text = pin_refusal_text("device-b", "SHA256:bb", "SHA256:cc");
  EXPECT_EQ(refused.status, 403u);
  EXPECT_EQ(refused.body, dump(OJson{{"success", false}, {"error", text}}));
  EXPECT_EQ(receiver->sink->payloads("toast"), (std::vector<Json>{{{"level", "error"}, {"message", text}}}));
  EXPECT_FALSE(peer_b());
  // A refused probe is not logged, matching the non-200 cases above.
  EXPECT_TRUE(receiver->log_entries("POST /api/probe").empty());

  // The pinned key: trusted by the table even when the sender says otherwise, and a peer this
  // device added by hand stays a manual one, at the address and port it was added with.
  DeviceInfo manual;
  manual.id = "device-b";
  manual.name = "B";
  manual.ip = "127.0.0.1";
  manual.port = 53317;
  manual.isManual = true;
  upsert_peer(*receiver->core, manual);
  // The sender claims every flag false and offers its own port 53400.
  auto accepted = probe(dump(Json{{"senderId", "device-b"},
                                  {"sender", device_b({{"isPaired", false}, {"isTrusted", false}, {"isManual", false}})}}));
  EXPECT_EQ(accepted.status, 200u);
  auto b = peer_b();
  ASSERT_TRUE(b);
  // Paired and trusted come from the trusted_devices row; manual, address and port are kept from
  // the hand-added entry instead of loopback and 53400.
  EXPECT_TRUE(b->isTrusted);
  EXPECT_TRUE(b->isPaired);
  EXPECT_TRUE(b->isManual);
  EXPECT_EQ(b->ip, "127.0.0.1");
  EXPECT_EQ(b->port, 53317);
}

// Counts the peer lists and keeps only the newest: a flood must not cost the test what it would
// cost the program.
class PeerListSink final : public EventSink {
 public:
  // Other events are dropped; the lock guards against reads from the test while emits arrive.
  void emit(std::string_view event, Json payload) override {
    if (event != "peers-updated") return;
    std::lock_guard lock(mutex_);
    ++count_;
    last_ = std::move(payload);
  }
  std::size_t count() const {
    std::lock_guard lock(mutex_);
    return count_;
  }
  std::size_t last_size() const {
    std::lock_guard lock(mutex_);
    // The newest payload is a list of peers, so its size is the number of peers it showed.
    return last_.size();
  }

 private:
  mutable std::mutex mutex_;
  std::size_t count_ = 0;
  Json last_ = Json::array();
};

TEST_F(ProbeTest, AFloodOfNewIdsIsCappedAndToldInAFewLists) {
  auto lists = std::make_shared<PeerListSink>();
  install_event_sink(*receiver->core, lists);
  // A full map: a paired device heard from longest ago, and learnt peers heard from since.
  receiver->sql("INSERT INTO trusted_devices VALUES('friend','Friend','SHA256:bb',1)");
  receiver->core->peers.write([](PeerTable& table) { auto& peers = table.listed;
    peers.clear();
    // Exactly kMaxLearntPeers entries fill the map: friend has lastSeen 0 and old-i has lastSeen
    // i, so friend is the oldest of all but is paired.
    for (std::size_t i = 0; i < kMaxLearntPeers; ++i) {
      DeviceInfo d;
      d.id = i == 0 ? "friend" : "old-" + std::to_string(i);
      d.isPaired = d.isTrusted = i == 0;
      d.lastSeen = static_cast<std::int64_t>(i);
      peers[d.id] = d;
    }
  });

  HttpConnection http(receiver->port);
  const auto start = std::chrono::steady_clock::now();
  constexpr std::size_t kNew = 200;
  // Each of the 200 probes uses a new id, so each one must push out a learnt peer.
  for (std::size_t i = 0; i < kNew; ++i) {
    auto body = Json{{"sender", device_b({{"id", "flood-" + std::to_string(i)}, {"name", "F" + std::to_string(i)}})}};
    ASSERT_EQ(http.post_json("/api/probe", body).status, 200u) << i;
  }
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start).count();

  std::size_t learnt = 0;
  // Manual peers are not counted against the cap.
  for (const auto& d : list_peers(*receiver->core)) learnt += !d.isManual;
  EXPECT_EQ(learnt, kMaxLearntPeers);
  EXPECT_TRUE(get_peer(*receiver->core, "friend"));
  EXPECT_TRUE(get_peer(*receiver->core, "flood-" + std::to_string(kNew - 1)));
  // The 200 newcomers push out the 200 unpaired peers heard from longest ago, old-1 through
  // old-200. Friend stays because it is paired, and old-201 is the first survivor.
  EXPECT_FALSE(get_peer(*receiver->core, "old-1"));
  EXPECT_TRUE(get_peer(*receiver->core, "old-" + std::to_string(kNew + 1)));
  // A handful of lists per second at most, and the last one shows the map as it ended.
  EXPECT_TRUE(test::wait_for([&] { return lists->last_size() == list_peers(*receiver->core).size(); }));
  // seconds is truncated to whole seconds, so two extra seconds' worth of lists are allowed as
  // slack.
  EXPECT_LE(lists->count(), (kPeersEventBurst + 1) * static_cast<std::size_t>(seconds + 2));
}

}  // namespace
}  // namespace corvanta
