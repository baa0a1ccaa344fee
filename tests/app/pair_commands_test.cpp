/*
 * Checks the trust-list commands over an AppFixture. list_trusted_devices joins trusted_devices
 * rows with the live peer list to set online, untrust_device deletes the row and clears the listed
 * peer's pairing flags, and the pairing commands answer unknown ids with error replies. The
 * helpers build a listed peer and insert a trusted row whose name and fingerprint match it.
 */
#include <gtest/gtest.h>

#include "app_fixture.hpp"
#include "core/state/peers.hpp"
#include "core/state/store.hpp"

namespace corvanta {
namespace {

using test::AppFixture;

DeviceInfo listed(std::string id) {
  DeviceInfo d;
  d.id = std::move(id);
  d.name = "Peer " + d.id;
  d.ip = "127.0.0.1";
  d.port = 1;
  d.publicKeyFingerprint = "SHA256:" + d.id;
  return d;
}

void trust(AppFixture& app, const std::string& id, std::int64_t at) {
  app.core->db.write([&](Database& db) {
    ASSERT_TRUE(db.exec("INSERT INTO trusted_devices VALUES('" + id + "','Peer " + id + "','SHA256:" + id + "'," +
                        std::to_string(at) + ")"));
  });
}

TEST(PairCommands, TrustedDevicesNewestFirstWithPresence) {
  AppFixture app;
  EXPECT_EQ(app.call("list_trusted_devices"), CommandReply::value("[]"));
  trust(app, "old", 1000);
  trust(app, "new", 2000);
  upsert_peer(*app.core, listed("old"));
  // Rows come newest pairedAt first, and only old is listed, so only it is online; each row's keys
  // are written in alphabetical order.
  EXPECT_EQ(app.call("list_trusted_devices"),
            CommandReply::value(R"([{"deviceId":"new","fingerprint":"SHA256:new","name":"Peer new","online":false,"pairedAt":2000},)"
                                R"({"deviceId":"old","fingerprint":"SHA256:old","name":"Peer old","online":true,"pairedAt":1000}])"));
}

TEST(PairCommands, UntrustClearsTheRowAndTheListedFlags) {
  AppFixture app;
  trust(app, "here", 1);
  trust(app, "away", 2);
  upsert_peer(*app.core, listed("here"));
  ASSERT_TRUE(get_peer(*app.core, "here")->isTrusted);
  app.sink->clear();

  EXPECT_EQ(app.call("untrust_device", Json{{"deviceId", "here"}}), CommandReply::null());
  auto peer = get_peer(*app.core, "here");
  ASSERT_TRUE(peer);
  EXPECT_FALSE(peer->isPaired || peer->isTrusted);
  // The peer stays listed at its address; only the pairing flags change.
  EXPECT_EQ(peer->port, 1);
  EXPECT_FALSE(get_trusted_device(app.core->db, "here"));
  EXPECT_EQ(app.sink->named("peers-updated").size(), 1u);

  // Not listed: the row goes, nothing is announced.
  EXPECT_EQ(app.call("untrust_device", Json{{"deviceId", "away"}}), CommandReply::null());
  EXPECT_FALSE(get_trusted_device(app.core->db, "away"));
  EXPECT_EQ(app.sink->named("peers-updated").size(), 1u);
}

TEST(PairCommands, PairingErrorsAreAnswers) {
  AppFixture app;
  EXPECT_EQ(app.call("request_pair", Json{{"deviceId", "nobody"}}), CommandReply::error("对端不在发现列表中"));
  EXPECT_EQ(app.call("confirm_pair", Json{{"pairId", "nope"}, {"accept", true}}),
            CommandReply::error("配对会话不存在或已过期"));
}

}  // namespace
}  // namespace corvanta
