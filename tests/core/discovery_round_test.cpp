/*
 * Tests send_discovery_round, peer expiry and the announce loop against a FakeNetwork that feeds
 * RoundIo with interface listing, socket binding and sending. A round checks its packet's size
 * before opening a sender for each listed interface. It sends to three targets per bound interface
 * and writes one log entry tallying the interfaces, the successful sends and the attempts. Further
 * tests cover expire_peers, announce_tick and the single-socket DiscoveryState. AnnounceLoopTest
 * starts the real announce task on a Runtime and detects its first tick when a silent peer
 * disappears.
 */
#include <gtest/gtest.h>

#include <memory>
#include <set>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "core/discovery/discovery.hpp"
#include "core/state/app_core.hpp"
#include "core/state/peers.hpp"
#include "core/state/runtime.hpp"
#include "core/util/ids.hpp"
#include "support/core_fixture.hpp"

namespace corvanta {
namespace {

namespace asio = boost::asio;
using asio::ip::address_v4;
using asio::ip::make_address_v4;
using asio::ip::udp;

// One recorded send: the bound interface address, the target as ip:port, and the payload bytes.
struct SentDatagram {
  std::string from;
  std::string to;
  std::string bytes;
};

// Records what each sending socket is asked to send; can refuse binds and sends.
struct FakeNetwork {
  std::vector<Ipv4Interface> interfaces;
  std::set<std::string> unbindable;       // interface addresses
  std::set<std::string> refused_targets;  // "ip:port" the system refuses
  // Every send is recorded, refused ones included, so a refused target still counts as an attempt.
  std::vector<SentDatagram> sent;
  // Each address open_sender was asked to bind, recorded before the bind is refused.
  std::vector<std::string> opened;

  class Sender final : public DatagramSender {
   public:
    Sender(FakeNetwork& net, std::string from) : net_(net), from_(std::move(from)) {}
    asio::awaitable<bool> send_to(std::string_view bytes, udp::endpoint to) override {
      std::string target = to.address().to_string() + ":" + std::to_string(to.port());
      net_.sent.push_back({from_, target, std::string(bytes)});
      // Records the send first and then reports failure for a refused target, so that send counts
      // as tried but not succeeded.
      co_return !net_.refused_targets.contains(target);
    }

   private:
    FakeNetwork& net_;
    std::string from_;
  };

  // The lambdas capture this, so the FakeNetwork must outlive the returned RoundIo. Reassigning
  // net in place, as the tally test does, keeps that address valid.
  RoundIo io() {
    RoundIo io;
    io.interfaces = [this] { return interfaces; };
    io.open_sender = [this](const address_v4& addr) -> Result<std::unique_ptr<DatagramSender>> {
      opened.push_back(addr.to_string());
      if (unbindable.contains(addr.to_string())) return fail("cannot bind");
      return std::make_unique<Sender>(*this, addr.to_string());
    };
    return io;
  }
};

Ipv4Interface iface(const char* addr, const char* broadcast) {
  return {make_address_v4(addr), make_address_v4(broadcast)};
}

// Runs the coroutine to completion on its own io_context and rethrows any exception it ended with,
// so a throwing round fails the test.
void run(asio::awaitable<void> task) {
  asio::io_context io;
  std::exception_ptr failure;
  asio::co_spawn(io, std::move(task), [&](std::exception_ptr e) { failure = e; });
  io.run();
  if (failure) std::rethrow_exception(failure);
}

class DiscoveryRoundTest : public test::CoreTest {
 protected:
  void SetUp() override {
    CoreTest::SetUp();
    core->config.write([](AppConfig& c) {
      c.deviceName = "A";
      c.isDiscoverable = true;
    });
    reset_protocol_log(*core);
  }

  // Each call builds a fresh RoundIo from the current net, so changes made to net beforehand take
  // effect.
  void round(bool probe) { run(send_discovery_round(*core, probe, net.io())); }

  std::size_t packet_size() {
    auto text = discovery_packet_json(own_discovery_packet(*core, false, false));
    // Returns 0 when the writer refuses the packet.
    return text ? text->size() : 0;
  }

  FakeNetwork net;
};

TEST_F(DiscoveryRoundTest, OneInterfaceSendsThreeTargetsInOrderAndLogsTheTally) {
  net.interfaces = {iface("192.168.1.20", "192.168.1.255")};
  round(false);

  ASSERT_EQ(net.sent.size(), 3u);
  const std::vector<std::string> targets = {"192.168.1.255:53317", "255.255.255.255:53317", "224.0.0.167:53317"};
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(net.sent[i].from, "192.168.1.20");
    EXPECT_EQ(net.sent[i].to, targets[i]);
    auto p = parse_discovery_packet(net.sent[i].bytes);
    ASSERT_TRUE(p);
    EXPECT_EQ(p->id, core->device_id);
    EXPECT_FALSE(p->probe);
    EXPECT_FALSE(p->reply);
  }

  auto log = protocol_log_snapshot(*core);
  ASSERT_EQ(log.size(), 1u);
  const auto& e = log[0];
  EXPECT_EQ(e.protocol, "UDP");
  EXPECT_EQ(e.direction, "OUT");
  EXPECT_EQ(e.action, "HEARTBEAT");
  EXPECT_EQ(e.fromEndpoint, "local");
  EXPECT_EQ(e.toEndpoint, "192.168.1.20→192.168.1.255");
  EXPECT_EQ(e.endpoint, "192.168.1.20→192.168.1.255");
  // The summary carries the interfaces listed, the successes and attempts, and the size of one
  // packet; here that is 1 interface and 3/3.
  EXPECT_EQ(e.summary, "HEARTBEAT 已通过 1 张网卡发出 (3/3 成功, " + std::to_string(net.sent[0].bytes.size()) + " 字节)");
  EXPECT_EQ(e.status, "OK");
  EXPECT_EQ(e.details, R"({"interfaces":["192.168.1.20→192.168.1.255"]})");
}

struct TallyCase {
  const char* name;
  std::vector<Ipv4Interface> interfaces;
  std::set<std::string> unbindable;
  std::set<std::string> refused;
  // For example, "2 3/3" means two interfaces listed, but only one bound, giving three sends.
  std::string counts;  // "listed/sent/attempts"
  std::string to;
  std::string details;
  std::string status;
};

TEST_F(DiscoveryRoundTest, TallyCountsListedSentAndTried) {
  // Status is ERROR exactly in the cases with no successful send and OK otherwise, even at 2/3. An
  // interface that cannot be bound still counts as listed but is left out of toEndpoint and
  // details.
  const std::vector<TallyCase> cases = {
      {"second of two cannot be bound",
       {iface("192.168.1.20", "192.168.1.255"), iface("10.0.0.5", "10.0.0.255")},
       {"10.0.0.5"},
       {},
       "2 3/3",
       "192.168.1.20→192.168.1.255",
       R"({"interfaces":["192.168.1.20→192.168.1.255"]})",
       "OK"},
      {"two interfaces",
       {iface("192.168.1.20", "192.168.1.255"), iface("10.0.0.5", "10.0.0.255")},
       {},
       {},
       "2 6/6",
       "192.168.1.20→192.168.1.255, 10.0.0.5→10.0.0.255",
       R"({"interfaces":["192.168.1.20→192.168.1.255","10.0.0.5→10.0.0.255"]})",
       "OK"},
      {"limited broadcast has no route",
       {iface("192.168.1.20", "192.168.1.255")},
       {},
       {"255.255.255.255:53317"},
       "1 2/3",
       "192.168.1.20→192.168.1.255",
       R"({"interfaces":["192.168.1.20→192.168.1.255"]})",
       "OK"},
      {"every send refused",
       {iface("192.168.1.20", "192.168.1.255")},
       {},
       {"192.168.1.255:53317", "255.255.255.255:53317", "224.0.0.167:53317"},
       "1 0/3",
       "192.168.1.20→192.168.1.255",
       R"({"interfaces":["192.168.1.20→192.168.1.255"]})",
       "ERROR"},
      {"no interface", {}, {}, {}, "0 0/0", "无可用网卡", R"({"interfaces":[]})", "ERROR"},
      {"none can be bound", {iface("192.168.1.20", "192.168.1.255")}, {"192.168.1.20"}, {}, "1 0/0", "无可用网卡",
       R"({"interfaces":[]})", "ERROR"},
  };
  for (const auto& c : cases) {
    reset_protocol_log(*core);
    net = FakeNetwork{};
    net.interfaces = c.interfaces;
    net.unbindable = c.unbindable;
    net.refused_targets = c.refused;
    round(false);
    auto log = protocol_log_snapshot(*core);
    ASSERT_EQ(log.size(), 1u) << c.name;
    // Splits "2 3/3" into "2" and "3/3" to fill the summary template.
    auto space = c.counts.find(' ');
    std::string want = "HEARTBEAT 已通过 " + c.counts.substr(0, space) + " 张网卡发出 (" + c.counts.substr(space + 1) +
                       " 成功, " + std::to_string(packet_size()) + " 字节)";
    EXPECT_EQ(log[0].summary, want) << c.name;
    EXPECT_EQ(log[0].toEndpoint, c.to) << c.name;
    EXPECT_EQ(log[0].details, c.details) << c.name;
    EXPECT_EQ(log[0].status, c.status) << c.name;
  }
}

TEST_F(DiscoveryRoundTest, ProbeRoundCarriesTheProbeFlagAndIsLoggedAsProbe) {
  net.interfaces = {iface("192.168.1.20", "192.168.1.255")};
  round(true);
  ASSERT_EQ(net.sent.size(), 3u);
  for (const auto& d : net.sent) {
    auto p = parse_discovery_packet(d.bytes);
    ASSERT_TRUE(p);
    EXPECT_TRUE(p->probe);
    EXPECT_FALSE(p->reply);
  }
  auto log = protocol_log_snapshot(*core);
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].action, "PROBE");
  EXPECT_TRUE(log[0].summary.starts_with("PROBE 已通过 1 张网卡发出 (3/3 成功, ")) << log[0].summary;
}

TEST_F(DiscoveryRoundTest, PacketOverTheLimitIsSkippedAndLoggedAtTheBoundary) {
  net.interfaces = {iface("192.168.1.20", "192.168.1.255")};
  // The default name "A" is one byte, so base is the packet length without its name. A name of
  // length - base bytes then yields a packet of exactly length bytes.
  const std::size_t base = packet_size() - 1;  // the one-letter name "A"
  // Checks both sides of the limit: a packet exactly at it is sent, and one a byte over is not.
  for (std::size_t length : {kMaxDiscoveryPacket, kMaxDiscoveryPacket + 1}) {
    core->config.write([&](AppConfig& c) { c.deviceName = std::string(length - base, 'n'); });
    ASSERT_EQ(packet_size(), length);
    reset_protocol_log(*core);
    net.sent.clear();
    net.opened.clear();
    round(false);
    auto log = protocol_log_snapshot(*core);
    ASSERT_EQ(log.size(), 1u);
    if (length <= kMaxDiscoveryPacket) {
      EXPECT_EQ(net.sent.size(), 3u);
      EXPECT_EQ(log[0].action, "HEARTBEAT");
    } else {
      EXPECT_TRUE(net.sent.empty());
      // The size check comes before any sender is opened, so no bind is attempted.
      EXPECT_TRUE(net.opened.empty());
      EXPECT_EQ(log[0].action, "ANNOUNCE");
      EXPECT_EQ(log[0].status, "ERROR");
      // The byte count in the text is kMaxDiscoveryPacket + 1, which places the limit at 1400.
      EXPECT_EQ(log[0].summary, "发现报文过大 (1401 字节)，已跳过");
    }
  }
}

TEST_F(DiscoveryRoundTest, UnwritablePacketSendsAndLogsNothing) {
  net.interfaces = {iface("192.168.1.20", "192.168.1.255")};
  // 0xff makes the name invalid UTF-8, so the writer fails and the round neither sends nor logs.
  core->config.write([](AppConfig& c) { c.deviceName = "bad\xff"; });
  round(false);
  EXPECT_TRUE(net.sent.empty());
  EXPECT_TRUE(protocol_log_snapshot(*core).empty());
}

class PeerExpiryTest : public test::CoreTest {
 protected:
  // Writes straight into the listed table, bypassing accept_datagram, with the chosen lastSeen.
  void put(const std::string& id, std::int64_t last_seen, bool manual = false) {
    DeviceInfo d;
    d.id = id;
    d.name = id;
    d.ip = "192.168.1.30";
    d.port = 53317;
    d.lastSeen = last_seen;
    d.isManual = manual;
    core->peers.write([&](PeerTable& table) { auto& peers = table.listed; peers[id] = d; });
  }
  std::set<std::string> ids() {
    std::set<std::string> out;
    for (const auto& d : list_peers(*core)) out.insert(d.id);
    return out;
  }
};

TEST_F(PeerExpiryTest, RemovesSilentLearntPeersAtThirtySecondsAndEmitsOnce) {
  const std::int64_t now = 1'700'000'000'000;
  // Expiry is at 30000 ms of silence, inclusive: a peer silent for 29999 ms stays and one silent
  // for 30000 ms goes.
  put("stays-29999", now - 29'999);
  put("goes-30000", now - 30'000);
  put("goes-long-ago", now - 3'600'000);
  // Manual peers are kept however old they are.
  put("manual-hour-ago", now - 3'600'000, true);
  // A lastSeen ahead of now is kept.
  put("future", now + 60'000);
  sink->clear();

  // Returns the number of peers removed: goes-30000 and goes-long-ago.
  EXPECT_EQ(expire_peers(*core, now), 2u);
  EXPECT_EQ(ids(), (std::set<std::string>{"stays-29999", "manual-hour-ago", "future"}));
  ASSERT_EQ(sink->count("peers-updated"), 1u);
  // One event carries the full remaining list of three peers, rather than one event per removal.
  EXPECT_EQ(sink->payloads("peers-updated")[0].size(), 3u);

  sink->clear();
  // With nothing left to expire, no event is emitted.
  EXPECT_EQ(expire_peers(*core, now), 0u);
  EXPECT_EQ(sink->count("peers-updated"), 0u);
}

TEST_F(PeerExpiryTest, TickExpiresAlwaysAndSendsOnlyWhenVisibleAndNotStealthy) {
  struct Case {
    bool discoverable;
    bool stealth;
    bool sends;
  };
  const Case cases[] = {{true, false, true}, {true, true, false}, {false, false, false}, {false, true, false}};
  // One state is shared across the cases, but exchange_stealth sets the flag each time, so the
  // order of the cases does not matter.
  DiscoveryState state;
  for (const auto& c : cases) {
    const std::int64_t now = now_ms();
    // Exactly kPeerExpiryMs old, so every tick must remove it whatever the visibility.
    put("silent", now - kPeerExpiryMs);
    core->config.write([&](AppConfig& cfg) { cfg.isDiscoverable = c.discoverable; });
    state.exchange_stealth(c.stealth);
    // announce_tick returns whether it sent, and only a discoverable, non-stealthy device does.
    EXPECT_EQ(announce_tick(*core, now, state), c.sends) << c.discoverable << c.stealth;
    EXPECT_FALSE(get_peer(*core, "silent")) << c.discoverable << c.stealth;
  }
}

TEST(DiscoveryStateTest, KeepsTheFirstSocketAndResets) {
  asio::io_context io;
  DiscoveryState state;
  EXPECT_FALSE(state.socket());
  EXPECT_FALSE(state.stealth());
  auto first = std::make_shared<DiscoverySocket>(io);
  auto second = std::make_shared<DiscoverySocket>(io);
  // set_socket returns the socket held afterwards, which stays the first one while that socket
  // lives.
  EXPECT_EQ(state.set_socket(first), first);
  EXPECT_EQ(state.set_socket(second), first);
  EXPECT_EQ(state.socket(), first);
  // exchange_stealth returns the previous value, which is false here.
  EXPECT_FALSE(state.exchange_stealth(true));
  EXPECT_TRUE(state.stealth());
  // reset clears both the socket and the stealth flag.
  state.reset();
  EXPECT_FALSE(state.socket());
  EXPECT_FALSE(state.stealth());
}

TEST(DiscoveryStateTest, CellNeverKeepsASocketItsLoopsDropped) {
  asio::io_context io;
  DiscoveryState state;
  auto first = std::make_shared<DiscoverySocket>(io);
  state.set_socket(first);
  // Dropping the last owner empties the cell, so the state does not keep the socket alive, and it
  // then accepts a new one.
  first.reset();  // the loops ended with their run time
  EXPECT_FALSE(state.socket());
  auto second = std::make_shared<DiscoverySocket>(io);
  EXPECT_EQ(state.set_socket(second), second);
  EXPECT_EQ(state.socket(), second);
}

}  // namespace
}  // namespace corvanta

namespace corvanta {
namespace {

// The loop on a real run time with fake senders: ticks are observed through expiry, not timed.
class AnnounceLoopTest : public DiscoveryRoundTest {
 protected:
  // Shuts the runtime down and clears the core's runtime slot, so the core no longer refers to it.
  void TearDown() override {
    if (runtime) runtime->shutdown();
    core->runtime.write([](auto& slot) { slot.reset(); });
  }

  // Starts the loop and waits until its first tick has swept a silent peer.
  void start_and_wait_first_tick() {
    DeviceInfo silent;
    silent.id = "silent";
    // A lastSeen of 0 is long expired, so the first tick's sweep removes this peer; that removal
    // is how the test sees that the loop has ticked.
    silent.lastSeen = 0;
    core->peers.write([&](PeerTable& table) { auto& peers = table.listed; peers[silent.id] = silent; });
    // The runtime is placed in the core before the task is spawned.
    core->runtime.write([&](auto& slot) { slot = runtime; });
    spawn_on(runtime->executor(), discovery_announce_task(core, nullptr, state, net.io()));
    ASSERT_TRUE(test::wait_for([&] { return !get_peer(*core, "silent"); }));
  }

  std::vector<ProtocolLogEntry> heartbeats() {
    std::vector<ProtocolLogEntry> out;
    for (const auto& e : protocol_log_snapshot(*core)) {
      if (e.action == "HEARTBEAT") out.push_back(e);
    }
    return out;
  }

  DiscoveryState state;
  // A fresh Runtime for each fixture; HiddenOrStealthySendsOnlyTheFirstRound replaces it in every
  // case.
  std::shared_ptr<Runtime> runtime = std::make_shared<Runtime>(1, 1);
};

TEST_F(AnnounceLoopTest, VisibleSendsTwoRoundsAtStart) {
  net.interfaces = {iface("192.168.1.20", "192.168.1.255")};
  start_and_wait_first_tick();
  // At least two heartbeat entries must appear. The wait polls for them instead of timing the
  // interval.
  ASSERT_TRUE(test::wait_for([&] { return heartbeats().size() >= 2; }));
}

TEST_F(AnnounceLoopTest, HiddenOrStealthySendsOnlyTheFirstRound) {
  struct Case {
    bool discoverable;
    bool stealth;
  };
  // The two cases differ in discoverable, so that field alone serves as the trace label.
  for (auto c : {Case{false, false}, Case{true, true}}) {
    SCOPED_TRACE(c.discoverable);
    reset_protocol_log(*core);
    net.sent.clear();
    // Each case gets a new runtime, because the previous one is shut down at the end of the case.
    if (runtime) runtime->shutdown();
    runtime = std::make_shared<Runtime>(1, 1);
    core->config.write([&](AppConfig& cfg) { cfg.isDiscoverable = c.discoverable; });
    state.exchange_stealth(c.stealth);
    net.interfaces = {iface("192.168.1.20", "192.168.1.255")};
    start_and_wait_first_tick();
    runtime->shutdown();  // the tick is over once the sweep is seen; stop before the next
    auto beats = heartbeats();
    // Exactly one round took place: the start round, with its three sends through the single
    // interface.
    ASSERT_EQ(beats.size(), 1u);
    EXPECT_EQ(net.sent.size(), 3u);
    auto p = parse_discovery_packet(net.sent[0].bytes);
    ASSERT_TRUE(p);
    // The start round still carries the current discoverable flag, false for the hidden case and
    // true for the stealthy one.
    EXPECT_EQ(p->discoverable, c.discoverable);
  }
}

}  // namespace
}  // namespace corvanta
