/*
 * Checks the device commands against an AppFixture. get_self_device must reflect the core's stored
 * settings and runtime values. list_devices must list the peers added with upsert_peer, sorted
 * byte-wise by name. Key order in the JSON answers is compared against kDeviceKeys by parsing with
 * nlohmann::ordered_json, which keeps keys in document order.
 */
#include <gtest/gtest.h>

#include <regex>

#include "app_fixture.hpp"
#include "core/state/peers.hpp"

namespace corvanta {
namespace {

using test::AppFixture;

// ordered_json keeps keys in the order they appear in the text; plain nlohmann::json would sort
// them.
std::vector<std::string> keys_in_order(const std::string& object_text) {
  auto parsed = nlohmann::ordered_json::parse(object_text);
  std::vector<std::string> keys;
  for (auto& [k, v] : parsed.items()) keys.push_back(k);
  return keys;
}

const std::vector<std::string> kDeviceKeys = {"id",       "name",           "type",     "ip",
                                              "port",     "publicKeyFingerprint", "lastSeen",
                                              "isDiscoverable", "isPaired", "isTrusted", "isManual"};

TEST(DeviceCommands, SelfDeviceFollowsTheSettings) {
  AppFixture app;
  // The name is stored with surrounding spaces and must come back untrimmed.
  app.core->config.write([](AppConfig& c) {
    c.deviceName = "  Studio  ";
    c.isDiscoverable = false;
  });
  auto reply = app.call("get_self_device");
  ASSERT_TRUE(reply && reply->ok);
  EXPECT_EQ(keys_in_order(reply->body), kDeviceKeys);

  auto self = Json::parse(reply->body);
  // The id is cv- followed by 64 lowercase hex digits.
  EXPECT_TRUE(std::regex_match(self["id"].get<std::string>(), std::regex("cv-[0-9a-f]{64}"))) << self["id"];
  EXPECT_EQ(self["id"], app.core->device_id);
  EXPECT_EQ(self["type"], "pc_linux");
  EXPECT_EQ(self["name"], "  Studio  ");
  EXPECT_EQ(self["isDiscoverable"], false);
  EXPECT_EQ(self["port"], app.core->server_port.load());
  EXPECT_EQ(self["publicKeyFingerprint"], app.core->fingerprint);
  EXPECT_EQ(self["isPaired"], false);
  EXPECT_EQ(self["isManual"], false);
}

DeviceInfo peer(std::string id, std::string name) {
  DeviceInfo d;
  d.id = std::move(id);
  d.name = std::move(name);
  d.type = DeviceType::Android;
  d.ip = "10.0.0.7";
  d.port = 53318;
  d.publicKeyFingerprint = "SHA256:aa";
  return d;
}

// An empty list answers the text []. After three inserts in another order, the answer is sorted by
// name with capitals first. It also equals device_list_json over list_peers byte for byte.
TEST(DeviceCommands, ListDevicesByNameInDeclaredOrder) {
  AppFixture app;
  EXPECT_EQ(app.call("list_devices"), CommandReply::value("[]"));

  upsert_peer(*app.core, peer("cv-2", "beta"));
  upsert_peer(*app.core, peer("cv-1", "Zed"));
  upsert_peer(*app.core, peer("cv-3", "alpha"));
  auto reply = app.call("list_devices");
  ASSERT_TRUE(reply && reply->ok);
  auto list = nlohmann::ordered_json::parse(reply->body);
  ASSERT_EQ(list.size(), 3u);
  std::vector<std::string> names;
  for (auto& d : list) {
    names.push_back(d["name"]);
    std::vector<std::string> keys;
    for (auto& [k, v] : d.items()) keys.push_back(k);
    EXPECT_EQ(keys, kDeviceKeys);
  }
  // byte-wise: capitals before lower case
  EXPECT_EQ(names, (std::vector<std::string>{"Zed", "alpha", "beta"}));
  EXPECT_EQ(reply->body, device_list_json(list_peers(*app.core)));
}

}  // namespace
}  // namespace corvanta

namespace corvanta {
namespace {

// With no discovery service running in the fixture, refresh_probe still answers the peer list,
// empty here, and sends exactly one toast.
TEST(DeviceCommandsProbe, RefreshWithoutDiscoveryToastsAndStillAnswersThePeers) {
  test::AppFixture app;
  auto reply = app.call("refresh_probe");
  ASSERT_TRUE(reply);
  EXPECT_EQ(*reply, CommandReply::value("[]"));
  auto toasts = app.sink->named("toast");
  ASSERT_EQ(toasts.size(), 1u);
  EXPECT_EQ(toasts[0].payload["message"], "UDP 发现服务未启动，无法主动探测");
}

}  // namespace
}  // namespace corvanta
