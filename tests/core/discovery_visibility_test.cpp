/*
 * Tests announce_visibility and refresh_probe against injected fakes that record each outgoing
 * datagram as "address:port" plus its bytes instead of using the network. The run helpers drive
 * one coroutine to completion on the fixture's io_context and rethrow any exception it raised.
 * with_socket installs a DiscoverySocket in DiscoveryState. Tests that skip it show the behaviour
 * when discovery has not started: an announcement only changes the flag, and a probe only toasts.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "core/discovery/discovery.hpp"
#include "core/state/app_core.hpp"
#include "core/state/peers.hpp"
#include "support/core_fixture.hpp"

namespace corvanta {
namespace {

namespace asio = boost::asio;
using asio::ip::make_address_v4;
using asio::ip::udp;
using namespace std::chrono_literals;

// The completion handler stores either the exception or the value. restart is needed because a
// stopped io_context returns immediately from a later run, and the fixture reuses one io_context
// across several calls. out is always set when no exception was stored.
template <class T>
T run(asio::io_context& io, asio::awaitable<T> task) {
  std::optional<T> out;
  std::exception_ptr failure;
  asio::co_spawn(io, std::move(task), [&](std::exception_ptr e, T v) {
    failure = e;
    if (!e) out = std::move(v);
  });
  io.run();
  io.restart();
  if (failure) std::rethrow_exception(failure);
  return std::move(*out);
}

// Same as the overload above, for coroutines with no result.
void run(asio::io_context& io, asio::awaitable<void> task) {
  std::exception_ptr failure;
  asio::co_spawn(io, std::move(task), [&](std::exception_ptr e) { failure = e; });
  io.run();
  io.restart();
  if (failure) std::rethrow_exception(failure);
}

struct Sent {
  std::string to;
  std::string bytes;
};

class VisibilityTest : public test::CoreTest {
 protected:
  void SetUp() override {
    CoreTest::SetUp();
    core->config.write([](AppConfig& c) { c.deviceName = "A"; });
    reset_protocol_log(*core);
  }

  // The interface list is copied into the lambda. send appends to the fixture's sent vector, which
  // outlives every announcement.
  VisibilityIo fake(std::vector<Ipv4Interface> interfaces) {
    VisibilityIo v;
    v.interfaces = [interfaces] { return interfaces; };
    v.send = [this](std::string_view bytes, udp::endpoint to) -> asio::awaitable<void> {
      sent.push_back({to.address().to_string() + ":" + std::to_string(to.port()), std::string(bytes)});
      co_return;
    };
    return v;
  }

  // The returned socket is kept in the fixture so it stays alive for the whole test.
  void with_socket() { socket = state.set_socket(std::make_shared<DiscoverySocket>(io)); }

  asio::io_context io;
  DiscoveryState state;
  std::shared_ptr<DiscoverySocket> socket;
  std::vector<Sent> sent;
};

TEST_F(VisibilityTest, ChangeSetsStealthSendsToBroadcastsAndLogs) {
  struct Case {
    bool visible;
    std::vector<Ipv4Interface> interfaces;
    std::vector<std::string> targets;
    std::string summary;
  };
  const Ipv4Interface lan{make_address_v4("192.168.1.20"), make_address_v4("192.168.1.255")};
  const std::vector<Case> cases = {
      {false, {lan}, {"192.168.1.255:53317", "255.255.255.255:53317"}, "已关闭局域网广播（隐身模式）"},
      {true, {lan}, {"192.168.1.255:53317", "255.255.255.255:53317"}, "已开启局域网广播（公开）"},
      {true, {}, {"255.255.255.255:53317"}, "已开启局域网广播（公开）"},
  };
  with_socket();
  for (const auto& c : cases) {
    // The interface count is added to the trace because the two visible cases share a summary.
    SCOPED_TRACE(c.summary + std::to_string(c.interfaces.size()));
    sent.clear();
    reset_protocol_log(*core);
    // The callers store the setting first.
    core->config.write([&](AppConfig& cfg) { cfg.isDiscoverable = c.visible; });
    const auto io_fake = fake(c.interfaces);
    // state and the socket are reused across cases, so stealth flips from case to case.
    run(io, announce_visibility(*core, c.visible, state, io_fake));

    EXPECT_EQ(state.stealth(), !c.visible);
    ASSERT_EQ(sent.size(), c.targets.size());
    for (std::size_t i = 0; i < sent.size(); ++i) {
      EXPECT_EQ(sent[i].to, c.targets[i]);
      auto p = parse_discovery_packet(sent[i].bytes);
      ASSERT_TRUE(p);
      EXPECT_EQ(p->discoverable, c.visible);
      EXPECT_FALSE(p->probe);
      EXPECT_FALSE(p->reply);
    }
    auto log = protocol_log_snapshot(*core);
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0].action, "VISIBILITY");
    EXPECT_EQ(log[0].direction, "OUT");
    EXPECT_EQ(log[0].summary, c.summary);
    EXPECT_EQ(log[0].status, "OK");
    EXPECT_EQ(log[0].fromEndpoint, "local");
    EXPECT_EQ(log[0].toEndpoint, "-");
  }
}

// A 2000-character device name pushes the packet past kMaxDiscoveryPacket, and the announcement
// must still go out.
TEST_F(VisibilityTest, OversizePacketIsStillSentOnAVisibilityChange) {
  with_socket();
  core->config.write([](AppConfig& c) { c.deviceName = std::string(2000, 'n'); });
  const auto io_fake = fake({});
  run(io, announce_visibility(*core, true, state, io_fake));
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_GT(sent[0].bytes.size(), kMaxDiscoveryPacket);
}

// No socket is set, so turning visibility off only sets stealth: nothing is sent and nothing is
// logged.
TEST_F(VisibilityTest, WithoutDiscoveryOnlyTheFlagChanges) {
  state.exchange_stealth(false);
  const auto io_fake = fake({{make_address_v4("192.168.1.20"), make_address_v4("192.168.1.255")}});
  run(io, announce_visibility(*core, false, state, io_fake));
  EXPECT_TRUE(state.stealth());
  EXPECT_TRUE(sent.empty());
  EXPECT_TRUE(protocol_log_snapshot(*core).empty());
}

// open_sender returns a fresh fake per interface address. Each fake writes into the fixture's sent
// vector and reports every send as accepted.
class ActiveProbeTest : public VisibilityTest {
 protected:
  RoundIo round_io() {
    RoundIo r;
    r.interfaces = [] { return std::vector<Ipv4Interface>{{make_address_v4("192.168.1.20"), make_address_v4("192.168.1.255")}}; };
    r.open_sender = [this](const asio::ip::address_v4&) -> Result<std::unique_ptr<DatagramSender>> {
      // out_ is a reference, which is only sound because the fixture's sent vector outlives the
      // whole round.
      struct Sender final : DatagramSender {
        explicit Sender(std::vector<Sent>& out) : out_(out) {}
        asio::awaitable<bool> send_to(std::string_view bytes, udp::endpoint to) override {
          out_.push_back({to.address().to_string() + ":" + std::to_string(to.port()), std::string(bytes)});
          co_return true;
        }
        std::vector<Sent>& out_;
      };
      return std::make_unique<Sender>(sent);
    };
    return r;
  }
  // Peers are stored through upsert_peer with only id and name set.
  void add_peer(const std::string& id, const std::string& name) {
    DeviceInfo d;
    d.id = id;
    d.name = name;
    upsert_peer(*core, d);
  }
};

// Three rounds produce three PROBE log entries and nine probe datagrams in total. Each probe says
// discoverable false because the config is hidden. The answer is the peer list sorted by name, so
// "Bee" precedes "Zed" even though it was added second. No toast is raised.
TEST_F(ActiveProbeTest, ThreeProbeRoundsThenThePeerListSortedByName) {
  with_socket();
  core->config.write([](AppConfig& c) { c.isDiscoverable = false; });  // hidden devices still probe
  state.exchange_stealth(true);
  add_peer("p2", "Zed");
  add_peer("p1", "Bee");
  const auto io_round = round_io();
  // Both delays are zero so the rounds run back to back without waiting.
  auto answer = run(io, refresh_probe(*core, state, io_round, 0ms, 0ms));

  ASSERT_EQ(sent.size(), 9u);
  for (const auto& s : sent) {
    auto p = parse_discovery_packet(s.bytes);
    ASSERT_TRUE(p);
    EXPECT_TRUE(p->probe);
    EXPECT_FALSE(p->discoverable);
  }
  auto log = protocol_log_snapshot(*core);
  ASSERT_EQ(log.size(), 3u);
  for (const auto& e : log) EXPECT_EQ(e.action, "PROBE");
  EXPECT_EQ(answer, device_list_json(list_peers(*core)));
  EXPECT_LT(answer.find("\"Bee\""), answer.find("\"Zed\""));
  EXPECT_EQ(sink->count("toast"), 0u);
}

// With no socket, refresh_probe raises one error toast, sends and logs nothing, yet still waits
// out the 50 ms settle before answering with the empty list "[]".
TEST_F(ActiveProbeTest, WithoutDiscoveryToastsAndStillAnswersAfterTheSettle) {
  const auto io_round = round_io();
  auto start = std::chrono::steady_clock::now();
  auto answer = run(io, refresh_probe(*core, state, io_round, 0ms, 50ms));
  EXPECT_GE(std::chrono::steady_clock::now() - start, 50ms);
  EXPECT_EQ(answer, "[]");
  EXPECT_TRUE(sent.empty());
  EXPECT_TRUE(protocol_log_snapshot(*core).empty());
  auto toasts = sink->payloads("toast");
  ASSERT_EQ(toasts.size(), 1u);
  EXPECT_EQ(toasts[0]["level"], "error");
  EXPECT_EQ(toasts[0]["message"], "UDP 发现服务未启动，无法主动探测");
}

}  // namespace
}  // namespace corvanta
