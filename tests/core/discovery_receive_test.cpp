/*
 * Drives accept_datagram with datagrams built by the real writer and checks its effects on a test
 * core: the peer table, the protocol log, emitted events and the optional reply. Each test starts
 * from a visible device named Me, with an empty log and event sink. The tests cover plain
 * announcements, trust taken from the trusted_devices table, and which flag combinations earn a
 * probe answer. They also cover datagrams dropped without trace, a pinned-fingerprint mismatch,
 * and the cap on peers learnt from the network.
 */
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "core/discovery/discovery.hpp"
#include "core/state/app_core.hpp"
#include "core/state/peers.hpp"
#include "core/state/store.hpp"
#include "core/util/ids.hpp"
#include "support/core_fixture.hpp"

namespace corvanta {
namespace {

namespace asio = boost::asio;
using asio::ip::make_address;
using asio::ip::udp;

// The source port defaults to 40000, which differs from every packet port, so the tests can tell
// which port a field took.
udp::endpoint from(const char* ip, std::uint16_t port = 40000) { return {make_address(ip), port}; }

// Always announces an Android device; value() throws if the writer refuses the packet.
std::string packet_text(std::string id, std::string name, std::uint16_t port, bool probe = false, bool reply = false,
                        std::string fp = "SHA256:ff", std::uint32_t v = 1, bool discoverable = true) {
  DiscoveryPacket p;
  p.v = v;
  p.id = std::move(id);
  p.name = std::move(name);
  p.type = DeviceType::Android;
  p.port = port;
  p.fp = std::move(fp);
  p.discoverable = discoverable;
  p.probe = probe;
  p.reply = reply;
  return discovery_packet_json(p).value();
}

class DiscoveryReceiveTest : public test::CoreTest {
 protected:
  void SetUp() override {
    CoreTest::SetUp();
    core->config.write([](AppConfig& c) {
      c.deviceName = "Me";
      c.isDiscoverable = true;
    });
    // Clears the log and events after the config write, so later counts see only the test's own
    // datagrams.
    reset_protocol_log(*core);
    sink->clear();
  }
  void sql(const std::string& text) {
    auto r = core->db.write([&](Database& db) { return db.exec(text); });
    ASSERT_TRUE(r) << r.error().full();
  }
  std::vector<ProtocolLogEntry> log() { return protocol_log_snapshot(*core); }
};

TEST_F(DiscoveryReceiveTest, AnnouncementIsRecordedAndLoggedWithoutAnswer) {
  const auto before = now_ms();
  auto reply = accept_datagram(*core, packet_text("X", "Phone", 53317), from("192.168.1.30", 40001));
  EXPECT_FALSE(reply);

  auto peer = get_peer(*core, "X");
  ASSERT_TRUE(peer);
  EXPECT_EQ(peer->ip, "192.168.1.30");
  EXPECT_EQ(peer->port, 53317);
  EXPECT_EQ(peer->name, "Phone");
  EXPECT_EQ(peer->type, DeviceType::Android);
  EXPECT_EQ(peer->publicKeyFingerprint, "SHA256:ff");
  EXPECT_TRUE(peer->isDiscoverable);
  EXPECT_FALSE(peer->isManual);
  EXPECT_FALSE(peer->isPaired);
  EXPECT_FALSE(peer->isTrusted);
  EXPECT_GE(peer->lastSeen, before);

  auto entries = log();
  ASSERT_EQ(entries.size(), 1u);
  const auto& e = entries[0];
  EXPECT_EQ(e.protocol, "UDP");
  EXPECT_EQ(e.direction, "IN");
  EXPECT_EQ(e.action, "HEARTBEAT");
  // The summary uses the announced port 53317, while fromEndpoint and endpoint keep the real
  // source port 40001.
  EXPECT_EQ(e.summary, "HEARTBEAT · Phone (192.168.1.30:53317)");
  EXPECT_EQ(e.fromEndpoint, "192.168.1.30:40001");
  EXPECT_EQ(e.toEndpoint, "0.0.0.0:53317");
  EXPECT_EQ(e.endpoint, "192.168.1.30:40001");
  EXPECT_EQ(e.status, "OK");
  EXPECT_EQ(e.details, R"({"deviceId":"X","discoverable":true,"fingerprint":"SHA256:ff"})");
  EXPECT_EQ(sink->count("peers-updated"), 1u);
}

TEST_F(DiscoveryReceiveTest, EachDatagramOfARoundLogsAndRefreshes) {
  for (int i = 0; i < 3; ++i) {
    // Backdating lastSeen to 1 before each datagram shows that every repeat refreshes it; on the
    // first pass there is no X yet to backdate.
    core->peers.write([](PeerTable& table) { auto& peers = table.listed;
      if (peers.contains("X")) peers["X"].lastSeen = 1;
    });
    accept_datagram(*core, packet_text("X", "Phone", 53317), from("192.168.1.30"));
    EXPECT_GT(get_peer(*core, "X")->lastSeen, 1);
  }
  // Three datagrams give three entries, so repeats are not merged in the log.
  EXPECT_EQ(log().size(), 3u);
}

TEST_F(DiscoveryReceiveTest, TrustComesFromTheTableAndManualNeverFromTheNetwork) {
  // The stored fingerprint equals the announced one, so the peer is marked both paired and
  // trusted.
  sql("INSERT INTO trusted_devices VALUES('T','Tablet','SHA256:tt',1)");
  accept_datagram(*core, packet_text("T", "Tablet", 53317, false, false, "SHA256:tt"), from("192.168.1.31"));
  auto peer = get_peer(*core, "T");
  ASSERT_TRUE(peer);
  EXPECT_TRUE(peer->isPaired);
  EXPECT_TRUE(peer->isTrusted);
  EXPECT_FALSE(peer->isManual);
}

// answer_to is the expected reply target as ip:port, or nullopt when no reply may be returned.
struct ProbeCase {
  const char* name;
  bool probe;
  bool reply;
  bool visible;
  std::uint16_t port;
  std::string action;
  std::optional<std::string> answer_to;
};

TEST_F(DiscoveryReceiveTest, ProbesAreAnsweredOnlyWhenAskedAndVisible) {
  // A reply comes only for a probe without the reply flag from a visible device. Its target is the
  // source address with the packet's port, not the source port, and a packet port of 0 is answered
  // at port 1.
  const std::vector<ProbeCase> cases = {
      {"probe, visible", true, false, true, 53318, "PROBE_REQUEST", "192.168.1.30:53318"},
      {"probe, invisible", true, false, false, 53318, "PROBE_REQUEST", std::nullopt},
      {"probe with port 0", true, false, true, 0, "PROBE_REQUEST", "192.168.1.30:1"},
      {"probe and reply", true, true, true, 53318, "PROBE_REQUEST", std::nullopt},
      {"reply only", false, true, true, 53318, "PROBE_REPLY", std::nullopt},
      {"announcement", false, false, true, 53318, "HEARTBEAT", std::nullopt},
  };
  for (const auto& c : cases) {
    // Clears peers and log, so each case yields exactly one entry and a fresh peer.
    core->peers.write([](PeerTable& table) { auto& peers = table.listed; peers.clear(); });
    reset_protocol_log(*core);
    core->config.write([&](AppConfig& cfg) { cfg.isDiscoverable = c.visible; });
    auto reply = accept_datagram(*core, packet_text("P", "Prober", c.port, c.probe, c.reply), from("192.168.1.30"));

    // Every case still records the sender, including the invisible case and those given no answer.
    EXPECT_TRUE(get_peer(*core, "P")) << c.name;
    auto entries = log();
    ASSERT_EQ(entries.size(), 1u) << c.name;
    EXPECT_EQ(entries[0].action, c.action) << c.name;
    ASSERT_EQ(reply.has_value(), c.answer_to.has_value()) << c.name;
    if (!reply) continue;
    EXPECT_EQ(reply->target.address().to_string() + ":" + std::to_string(reply->target.port()), *c.answer_to);
    auto answer = parse_discovery_packet(reply->text);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->id, core->device_id);
    EXPECT_EQ(answer->name, "Me");
    EXPECT_FALSE(answer->probe);
    EXPECT_TRUE(answer->reply);
    EXPECT_TRUE(answer->discoverable);
  }
}

TEST_F(DiscoveryReceiveTest, ProbeReplyIsLoggedWithItsTarget) {
  // Only logging is exercised; the entry's toEndpoint is the target passed in.
  log_probe_reply(*core, from("192.168.1.30", 53318));
  auto entries = log();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].direction, "OUT");
  EXPECT_EQ(entries[0].action, "PROBE_REPLY");
  EXPECT_EQ(entries[0].toEndpoint, "192.168.1.30:53318");
  EXPECT_EQ(entries[0].summary, "应答探测 → 192.168.1.30:53318");
  EXPECT_EQ(entries[0].status, "OK");
}

TEST_F(DiscoveryReceiveTest, FilteredDatagramsLeaveNoTrace) {
  struct Case {
    const char* name;
    std::string text;
    udp::endpoint source;
  };
  // Version 2 parses in the reader tests yet is dropped here. So are this device's own id, a
  // public IPv4 source, an IPv6 source, unreadable text and an empty datagram.
  const std::vector<Case> cases = {
      {"version 2", packet_text("X", "Phone", 53317, true, false, "SHA256:ff", 2), from("192.168.1.30")},
      {"own id", packet_text(core->device_id, "Me", 53317, true, false, core->fingerprint), from("192.168.1.30")},
      {"public source", packet_text("X", "Phone", 53317, true), from("8.8.8.8")},
      {"IPv6 source", packet_text("X", "Phone", 53317, true), from("fe80::1")},
      {"unreadable", "{\"v\":1", from("192.168.1.30")},
      {"empty", "", from("192.168.1.30")},
  };
  for (const auto& c : cases) {
    // Each filtered case must return no reply and leave the peers, the log and the events
    // untouched.
    EXPECT_FALSE(accept_datagram(*core, c.text, c.source)) << c.name;
    EXPECT_TRUE(list_peers(*core).empty()) << c.name;
    EXPECT_TRUE(log().empty()) << c.name;
    EXPECT_TRUE(sink->events().empty()) << c.name;
  }
}

TEST_F(DiscoveryReceiveTest, PinnedFingerprintMismatchIsLoggedToastedAndDropped) {
  sql("INSERT INTO trusted_devices VALUES('T','Tablet','SHA256:tt',1)");
  // The datagram is a probe, yet the mismatch drops it and no answer is returned.
  auto reply = accept_datagram(*core, packet_text("T", "Tablet", 53317, true, false, "SHA256:zz"),
                               from("192.168.1.31", 40002));
  EXPECT_FALSE(reply);
  EXPECT_TRUE(list_peers(*core).empty());
  auto entries = log();
  ASSERT_EQ(entries.size(), 1u);
  // pin_refusal_text gives the single message that is used both as the log summary and as the
  // toast text.
  const std::string refusal = pin_refusal_text("T", "SHA256:tt", "SHA256:zz");
  EXPECT_EQ(entries[0].action, "FINGERPRINT_MISMATCH");
  EXPECT_EQ(entries[0].direction, "IN");
  EXPECT_EQ(entries[0].status, "ERROR");
  EXPECT_EQ(entries[0].summary, refusal);
  EXPECT_EQ(entries[0].fromEndpoint, "192.168.1.31:40002");
  EXPECT_EQ(entries[0].toEndpoint, "-");
  EXPECT_EQ(entries[0].details, "{}");
  auto toasts = sink->payloads("toast");
  ASSERT_EQ(toasts.size(), 1u);
  EXPECT_EQ(toasts[0]["level"], "error");
  EXPECT_EQ(toasts[0]["message"], refusal);
  // The peer is not added, so no peers-updated event follows.
  EXPECT_EQ(sink->count("peers-updated"), 0u);
}

TEST_F(DiscoveryReceiveTest, LearntPeersAreCappedAndTheOldestMakesRoom) {
  // Fills exactly kMaxNetworkPeers learnt peers with lastSeen from 1000 upward, so n0 at 1000 is
  // the oldest. It then adds one manual peer that is older than all of them.
  core->peers.write([](PeerTable& table) { auto& peers = table.listed;
    for (std::size_t i = 0; i < kMaxNetworkPeers; ++i) {
      DeviceInfo d;
      d.id = "n" + std::to_string(i);
      d.lastSeen = 1'000 + static_cast<std::int64_t>(i);
      peers[d.id] = d;
    }
    DeviceInfo manual;
    manual.id = "manual";
    manual.isManual = true;
    manual.lastSeen = 1;  // older than all, yet never evicted
    peers[manual.id] = manual;
  });

  // A known id refreshes without evicting.
  accept_datagram(*core, packet_text("n5", "again", 53317), from("192.168.1.30"));
  // The cap counts learnt peers only, so the full set of learnt peers plus the manual one stay
  // listed.
  EXPECT_EQ(list_peers(*core).size(), kMaxNetworkPeers + 1);

  // A new id at the cap evicts the learnt peer with the smallest lastSeen, n0 at 1000, and never
  // the manual peer at 1.
  accept_datagram(*core, packet_text("new-1", "New", 53317), from("192.168.1.30"));
  EXPECT_EQ(list_peers(*core).size(), kMaxNetworkPeers + 1);
  EXPECT_FALSE(get_peer(*core, "n0"));
  EXPECT_TRUE(get_peer(*core, "manual"));
  EXPECT_TRUE(get_peer(*core, "new-1"));

  // n5 now has a fresh lastSeen, so n1 is the oldest learnt peer and is the one evicted.
  accept_datagram(*core, packet_text("new-2", "New", 53317), from("192.168.1.30"));
  EXPECT_FALSE(get_peer(*core, "n1"));
  EXPECT_TRUE(get_peer(*core, "n5"));  // refreshed, so no longer the oldest
  EXPECT_EQ(list_peers(*core).size(), kMaxNetworkPeers + 1);
}

}  // namespace
}  // namespace corvanta
