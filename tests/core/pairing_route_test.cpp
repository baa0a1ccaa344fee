/*
 * Posts /api/pair requests over HTTP to the PairingTest fixture's server and checks the receiving
 * side. Malformed or refused requests change no state. An accepted request opens a session, lists
 * the sender and prompts the user, while a pinned fingerprint or a full per-address allowance
 * refuses it. The last test checks reading a peer's pair reply and writing a confirm request in
 * their exact wire forms.
 */
#include <gtest/gtest.h>

#include "core/pairing/pair_route.hpp"
#include "core/pairing/pairing.hpp"
#include "core/state/peers.hpp"
#include "core/state/protocol_log.hpp"
#include "support/pairing_fixture.hpp"

namespace corvanta {
namespace {

using test::PairingTest;

// Returns the top-level keys in the order OJson::items() yields them, so a test can compare a
// reply's key order.
std::vector<std::string> keys_in_order(const std::string& text) {
  std::vector<std::string> keys;
  const OJson parsed = OJson::parse(text);
  for (auto& [k, v] : parsed.items()) keys.push_back(k);
  return keys;
}

// fromDevice goes through dump and Json::parse to turn device_info_json's value into a Json.
// toDeviceId need not name this device: the request in the next test still opens a pairing with
// it.
Json request_body(const DeviceInfo& from, std::string to = "someone-else") {
  return Json{{"action", "request"}, {"fromDevice", Json::parse(dump(device_info_json(from)))}, {"toDeviceId", to}};
}

TEST_F(PairingTest, RefusalsLeaveNoTrace) {
  Json bad_port = request_body(stranger("p"));
  // 70000 does not fit a port number, so the body fails to deserialize.
  bad_port["fromDevice"]["port"] = 70000;
  struct Case {
    Json body;
    unsigned status;
    std::string error;  // ApiResult error; empty for the reader's plain-text refusals
  };
  // 422 with plain text comes from body deserialization (missing action, bad port, wrong types).
  // 400 comes afterwards, from an action not matched exactly (so "Request" fails) or from a null
  // field. 404 comes from a pairId with no session.
  const Case cases[] = {
      {Json{{"toDeviceId", "x"}}, 422, ""},
      {bad_port, 422, ""},
      {Json{{"action", 1}}, 422, ""},
      {Json{{"action", "confirm"}, {"pairId", "p"}, {"accept", "yes"}}, 422, ""},
      {Json{{"action", "Request"}}, 400, "未知 action: Request"},
      {Json{{"action", ""}}, 400, "未知 action: "},
      {Json{{"action", "request"}, {"fromDevice", nullptr}}, 400, "缺少 fromDevice"},
      {Json{{"action", "confirm"}, {"pairId", nullptr}, {"accept", true}}, 400, "缺少 pairId"},
      {Json{{"action", "confirm"}, {"pairId", "nope"}, {"accept", true}}, 404, "配对会话不存在或已过期"},
  };
  auto c = connect();
  for (const auto& k : cases) {
    auto reply = c.post_json("/api/pair", k.body);
    EXPECT_EQ(reply.status, k.status) << dump(k.body) << " " << reply.body;
    if (k.error.empty()) {
      EXPECT_TRUE(reply.body.starts_with("Failed to deserialize the JSON body into the target type: ")) << reply.body;
    } else {
      EXPECT_EQ(reply.body, dump(OJson{{"success", false}, {"error", k.error}}));
    }
  }
  // None of the refusals writes a log entry, opens a session, lists a peer or prompts.
  EXPECT_TRUE(protocol_log_snapshot(*core).empty());
  EXPECT_TRUE(core->pair_sessions.snapshot().empty());
  EXPECT_TRUE(list_peers(*core).empty());
  EXPECT_EQ(sink->count("pair-prompt"), 0u);
}

TEST_F(PairingTest, RequestOpensPairingWithTheSendersWordOnTrustIgnored) {
  DeviceInfo from = stranger("phone");
  // The sender's ip and flags are only its claims. The stored peer must use the connection's
  // address and have every flag false.
  from.ip = "10.9.9.9";
  from.isManual = true;
  from.isPaired = true;
  from.isTrusted = true;
  auto c = connect();
  auto reply = c.post_json("/api/pair", request_body(from));
  ASSERT_EQ(reply.status, 200u) << reply.body;
  // The reply's keys are compared in order, not just as a set.
  EXPECT_EQ(keys_in_order(reply.body), (std::vector<std::string>{"success", "pairId", "code", "status", "expiresAt"}));
  auto answer = reply.json();
  EXPECT_EQ(answer["status"], "pending");
  // The expiry is the fixture clock plus 60 000 ms.
  EXPECT_EQ(answer["expiresAt"], clock.load() + 60'000);
  const std::string pairId = answer["pairId"];
  const std::string code = answer["code"];

  auto s = pending(pairId);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->code, code);
  EXPECT_EQ(s->targetDevice.ip, "127.0.0.1");
  EXPECT_EQ(s->targetDevice.port, 53318);
  auto listed = get_peer(*core, "phone");
  ASSERT_TRUE(listed);
  EXPECT_EQ(listed->ip, "127.0.0.1");
  EXPECT_FALSE(listed->isManual || listed->isPaired || listed->isTrusted);
  auto prompt = sink->payloads("pair-prompt");
  ASSERT_EQ(prompt.size(), 1u);
  EXPECT_EQ(prompt[0]["code"], code);
  EXPECT_EQ(prompt[0]["targetDevice"]["isTrusted"], false);
  EXPECT_EQ(prompt[0]["targetDevice"]["isManual"], false);
  auto log = protocol_log_snapshot(*core);
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].status, "PENDING");
  // The summary is the sender's name, fixed text and the code; the endpoint is the connection's
  // address and port.
  EXPECT_EQ(log[0].summary, from.name + " 发起配对，核对码 " + code);
  EXPECT_TRUE(log[0].fromEndpoint.starts_with("127.0.0.1:"));

  // A confirm without a decision is a rejection; it settles, so a second one finds nothing.
  reply = c.post_json("/api/pair", Json{{"action", "confirm"}, {"pairId", pairId}});
  ASSERT_EQ(reply.status, 200u);
  EXPECT_EQ(reply.body, dump(OJson{{"success", true}, {"pairId", pairId}, {"status", "rejected"}}));
  EXPECT_EQ(sink->count("pair-result"), 1u);
  // The rejection removed the session, so an accept now gets 404.
  reply = c.post_json("/api/pair", Json{{"action", "confirm"}, {"pairId", pairId}, {"accept", true}});
  EXPECT_EQ(reply.status, 404u);
}

TEST_F(PairingTest, PinnedFingerprintRefusesTheRequest) {
  DeviceInfo from = stranger("pinned");
  core->db.write([&](Database& db) {
    // The row pins "pinned" to a fingerprint different from the one the request carries.
    ASSERT_TRUE(db.exec("INSERT INTO trusted_devices VALUES('pinned','Phone','SHA256:other',1)"));
  });
  auto reply = connect().post_json("/api/pair", request_body(from));
  EXPECT_EQ(reply.status, 403u);
  EXPECT_EQ(reply.json()["success"], false);
  EXPECT_TRUE(protocol_log_snapshot(*core).empty());
  EXPECT_TRUE(core->pair_sessions.snapshot().empty());
  // A refused request also leaves the sender unlisted.
  EXPECT_FALSE(get_peer(*core, "pinned"));
}

TEST_F(PairingTest, FifthPendingRequestFromOneAddressIsRefused) {
  auto c = connect();
  for (int i = 0; i < 4; ++i) {
    ASSERT_EQ(c.post_json("/api/pair", request_body(stranger("d" + std::to_string(i)))).status, 200u);
  }
  auto reply = c.post_json("/api/pair", request_body(stranger("d4")));
  EXPECT_EQ(reply.status, 429u);
  EXPECT_EQ(reply.body, dump(OJson{{"success", false}, {"error", std::string(kPairBusyText)}}));
  // The refused fifth opens nothing and lists nothing, and only the four earlier prompts were
  // sent.
  EXPECT_EQ(core->pair_sessions.snapshot().size(), 4u);
  EXPECT_FALSE(get_peer(*core, "d4"));
  EXPECT_EQ(sink->count("pair-prompt"), 4u);
}

TEST(PairFormats, ResponseReading) {
  struct Case {
    std::string text;
    bool readable;
  };
  // A reply stays readable with success false, with null code or expiresAt, and with extra keys.
  // It needs success, pairId and status, and a fractional expiresAt or a non-object makes it
  // unreadable.
  const Case cases[] = {
      {R"({"success":false,"pairId":"p","code":"123456","status":"x"})", true},
      {R"({"success":true,"pairId":"p","status":"pending","code":null,"expiresAt":null,"extra":[1]})", true},
      {R"({"success":true,"pairId":"p","code":"1"})", false},
      {R"({"success":true,"pairId":"p","status":"s","expiresAt":1.5})", false},
      {R"({"pairId":"p","status":"s"})", false},
      {R"(["p"])", false},
  };
  for (const auto& c : cases) {
    auto v = parse_strict(c.text);
    ASSERT_TRUE(v);
    EXPECT_EQ(read_pair_response(*v).has_value(), c.readable) << c.text;
  }
  // The unset fromDevice is left out, and the keys come out as action, toDeviceId, pairId, accept.
  PairRequestPayload confirm{"confirm", std::nullopt, "to", "p", true};
  EXPECT_EQ(dump(pair_request_json(confirm)), R"({"action":"confirm","toDeviceId":"to","pairId":"p","accept":true})");
}

}  // namespace
}  // namespace corvanta
