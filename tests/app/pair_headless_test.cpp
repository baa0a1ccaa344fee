/*
 * Runs two headless processes under one temp root and pairs them through their line protocol. B
 * adds A as a manual peer and requests pairing, both sides confirm, and each side then lists the
 * other as trusted. HeadlessProcess::call sends a numbered command and returns its answer.
 * event_where returns the first event with that name whose payload passes the predicate, or null
 * when none does.
 */
#include <gtest/gtest.h>

#include "core/util/json.hpp"
#include "support/headless_process.hpp"

namespace corvanta {
namespace {

using test::HeadlessProcess;

// Keys of an answer line's result, in the order written.
std::vector<std::string> result_keys(const std::string& raw_line) {
  std::vector<std::string> keys;
  // OJson keeps keys in the order they were written, which makes the key-order check meaningful.
  const OJson parsed = OJson::parse(raw_line);
  for (auto& [k, v] : parsed["result"].items()) keys.push_back(k);
  return keys;
}

// Waits for the start-up toast, which comes once the peer server listens.
bool ready(HeadlessProcess& p) {
  return !p.event_where("toast", [](const Json& t) {
            return t["message"].get<std::string>().starts_with("Corvanta 已就绪");
          }).is_null();
}

bool pair_result(HeadlessProcess& p, const std::string& pairId, bool accepted) {
  Json r = p.event_where("pair-result", [&](const Json& payload) { return payload["pairId"] == pairId; });
  return !r.is_null() && r["payload"]["accepted"] == accepted && r["payload"]["settled"] == true;
}

TEST(PairHeadless, TwoRunnersPairByCode) {
  // The binary path comes from the build; if it is empty there is nothing to launch.
  ASSERT_STRNE(CORVANTA_HEADLESS_BIN, "");
  test::TempDir root;
  // A takes the first port of the range, 53317, and B the next one.
  HeadlessProcess a(root.path() / "a");
  ASSERT_TRUE(ready(a)) << a.stderr_text();
  HeadlessProcess b(root.path() / "b");
  ASSERT_TRUE(ready(b)) << b.stderr_text();

  const Json self_a = a.call(1, "get_self_device")["result"];
  const Json self_b = b.call(1, "get_self_device")["result"];
  ASSERT_EQ(self_a["port"], 53317);
  ASSERT_EQ(self_b["port"], 53318);
  // B adds A by address so that request_pair on B can find A's id in B's peer list.
  Json added = b.call(2, "add_manual_peer", Json{{"ip", "127.0.0.1"}, {"port", self_a["port"]}, {"name", ""}});
  ASSERT_EQ(added["ok"], true) << added;
  ASSERT_EQ(added["result"]["id"], self_a["id"]);

  int id = 10;
  auto request = [&](HeadlessProcess& from, const Json& to) {
    Json answer = from.call(++id, "request_pair", Json{{"deviceId", to["id"]}});
    EXPECT_EQ(answer["ok"], true) << answer;
    // The last line from the requester is this request_pair answer, and its result keys must come
    // in this order.
    EXPECT_EQ(result_keys(from.lines().back()),
              (std::vector<std::string>{"pairId", "code", "mode", "targetDevice", "expiresAt"}));
    EXPECT_EQ(answer["result"]["mode"], "requesting");
    return answer["result"];
  };
  auto confirm = [&](HeadlessProcess& on, const std::string& pairId, bool accept) {
    EXPECT_EQ(on.call(++id, "confirm_pair", Json{{"pairId", pairId}, {"accept", accept}})["result"], nullptr);
  };

  // B asks; both users see the same code, both accept.
  Json asked = request(b, self_a);
  const std::string pairId = asked["pairId"];
  // A sees the request as incoming, with the same code and with B as the target device.
  Json prompt = a.event_where("pair-prompt", [&](const Json& p) { return p["pairId"] == pairId; });
  ASSERT_FALSE(prompt.is_null());
  EXPECT_EQ(prompt["payload"]["mode"], "incoming");
  EXPECT_EQ(prompt["payload"]["code"], asked["code"]);
  EXPECT_EQ(prompt["payload"]["targetDevice"]["id"], self_b["id"]);
  confirm(a, pairId, true);
  confirm(b, pairId, true);
  // Each side reports accepted and settled once both have accepted.
  EXPECT_TRUE(pair_result(a, pairId, true));
  EXPECT_TRUE(pair_result(b, pairId, true));

  auto trusted_row = [&](HeadlessProcess& on, const Json& other) {
    Json rows = on.call(++id, "list_trusted_devices")["result"];
    for (const auto& r : rows) {
      if (r["deviceId"] == other["id"]) return r;
    }
    return Json();
  };
  Json at_a = trusted_row(a, self_b);
  Json at_b = trusted_row(b, self_a);
  ASSERT_FALSE(at_a.is_null() || at_b.is_null());
  EXPECT_EQ(at_a["fingerprint"], self_b["publicKeyFingerprint"]);
  EXPECT_EQ(at_b["fingerprint"], self_a["publicKeyFingerprint"]);
  // A has B listed, so B's trusted row on A shows online.
  EXPECT_EQ(at_a["online"], true);

  // A rejection on either side ends the pairing on both.
  for (bool requester_rejects : {true, false}) {
    SCOPED_TRACE(requester_rejects);
    Json again = request(b, self_a);
    const std::string next = again["pairId"];
    ASSERT_FALSE(a.event_where("pair-prompt", [&](const Json& p) { return p["pairId"] == next; }).is_null());
    // The rejecting side alternates, so that both the requester's and the receiver's rejection are
    // covered.
    confirm(requester_rejects ? b : a, next, false);
    EXPECT_TRUE(pair_result(a, next, false));
    EXPECT_TRUE(pair_result(b, next, false));
  }
}

}  // namespace
}  // namespace corvanta
