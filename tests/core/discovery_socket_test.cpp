/*
 * Exercises discovery over real UDP sockets bound to loopback. The first two tests drive the
 * low-level pieces directly: receive_datagram on a raw non-blocking handle, and the sender
 * returned by bind_interface_socket. Instance gives each core its own data folder, Runtime and
 * DiscoveryState, so two cores can run discovery against each other in one process. The last test
 * holds a port so that the bind inside start_discovery fails, then checks that the failure
 * produces exactly one log entry and one toast.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "core/discovery/discovery.hpp"
#include "core/state/app_core.hpp"
#include "core/state/peers.hpp"
#include "core/state/runtime.hpp"
#include "support/core_fixture.hpp"

// Real sockets on loopback only: these tests run inside a private network namespace.
namespace corvanta {
namespace {

namespace asio = boost::asio;
using asio::ip::make_address_v4;
using asio::ip::udp;

// Port 0 lets the OS choose an ephemeral port, so tests never need a fixed one.
const udp::endpoint kLoopbackAny{make_address_v4("127.0.0.1"), 0};

// The socket is made non-blocking so receive_datagram can report WouldBlock on an empty queue
// instead of hanging the test.
udp::socket loopback_socket(asio::io_context& io) {
  udp::socket s(io, kLoopbackAny);
  s.non_blocking(true);
  return s;
}

// The OS assigns the port on bind, and the port is released when the socket is destroyed on
// return; callers only get a number that was free at that moment.
std::uint16_t free_udp_port() {
  asio::io_context io;
  udp::socket s(io, udp::endpoint(udp::v4(), 0));
  return s.local_endpoint().port();
}

// Three datagrams are queued in order. The 3000-byte one does not fit the buffer and must come
// back as Truncated. One exactly kDiscoveryRecvBuffer bytes long still fits and reads as a whole
// Datagram. Reading "hello" third proves that the truncated datagram was consumed, not left at the
// head of the queue.
TEST(DiscoveryRecvmsgTest, OversizeDatagramIsMarkedTruncatedAndTheNextIsRead) {
  asio::io_context io;
  auto receiver = loopback_socket(io);
  auto sender = loopback_socket(io);
  std::vector<char> buffer(kDiscoveryRecvBuffer);

  // Nothing has been sent yet, so this checks the empty-queue path before any data arrives.
  EXPECT_EQ(receive_datagram(receiver.native_handle(), buffer).status, ReceiveStatus::WouldBlock);

  const std::string big(3000, '{');
  const std::string exact(kDiscoveryRecvBuffer, 'x');
  sender.send_to(asio::buffer(big), receiver.local_endpoint());
  sender.send_to(asio::buffer(exact), receiver.local_endpoint());
  sender.send_to(asio::buffer(std::string("hello")), receiver.local_endpoint());

  auto first = receive_datagram(receiver.native_handle(), buffer);
  EXPECT_EQ(first.status, ReceiveStatus::Truncated);
  auto second = receive_datagram(receiver.native_handle(), buffer);
  EXPECT_EQ(second.status, ReceiveStatus::Datagram);
  EXPECT_EQ(second.size, kDiscoveryRecvBuffer);
  auto third = receive_datagram(receiver.native_handle(), buffer);
  ASSERT_EQ(third.status, ReceiveStatus::Datagram);
  EXPECT_EQ(std::string(buffer.data(), third.size), "hello");
  // The source endpoint must be filled from the received datagram, so it matches the sender's
  // bound address and port.
  EXPECT_EQ(third.source, sender.local_endpoint());
}

// The interface socket must send from the address it was bound to, using an OS-chosen port that is
// neither 0 nor the shared discovery port.
TEST(DiscoveryRecvmsgTest, InterfaceSocketSendsFromItsAddressAndASystemPort) {
  asio::io_context io;
  auto receiver = loopback_socket(io);
  auto sender = bind_interface_socket(io.get_executor(), make_address_v4("127.0.0.1"));
  ASSERT_TRUE(sender) << sender.error().full();
  bool accepted = false;
  auto send = [&]() -> asio::awaitable<void> {
    accepted = co_await (*sender)->send_to("ping", receiver.local_endpoint());
  };
  // io.run returns once the detached coroutine finishes, because no other work is queued on this
  // io_context.
  asio::co_spawn(io, send(), asio::detached);
  io.run();
  EXPECT_TRUE(accepted);
  std::vector<char> buffer(kDiscoveryRecvBuffer);
  auto got = receive_datagram(receiver.native_handle(), buffer);
  ASSERT_EQ(got.status, ReceiveStatus::Datagram);
  EXPECT_EQ(got.source.address().to_string(), "127.0.0.1");
  EXPECT_NE(got.source.port(), 0);
  EXPECT_NE(got.source.port(), kDiscoveryPort);

  // No local interface holds this address, so binding to it must fail.
  EXPECT_FALSE(bind_interface_socket(io.get_executor(), make_address_v4("192.0.2.1")));  // not ours
}

// One instance: a core on its own run time with discovery on its own UDP port.
struct Instance {
  // If the core fails to open, core stays null and the test's ASSERT reports it. Otherwise this
  // instance's runtime goes into the core's slot, so discovery work for this core runs there.
  Instance(const std::filesystem::path& data, const std::string& name) {
    auto opened = open_app_core(data);
    if (!opened) return;
    core = *opened;
    core->config.write([&](AppConfig& c) {
      c.deviceName = name;
      c.isDiscoverable = true;
    });
    core->runtime.write([&](auto& slot) { slot = runtime; });
  }
  // Discovery state is dropped before the runtime shuts down. The slot is cleared only when a core
  // was opened, because core is null otherwise.
  ~Instance() {
    state.reset();
    runtime->shutdown();
    if (core) core->runtime.write([](auto& slot) { slot.reset(); });
  }
  std::shared_ptr<AppCore> core;
  // Each Instance creates its own Runtime when it is constructed, before the constructor body
  // installs it into the core.
  std::shared_ptr<Runtime> runtime = std::make_shared<Runtime>(1, 1);
  DiscoveryState state;
};

class DiscoveryInstancesTest : public test::CoreTest {};

// Two cores run discovery on distinct free ports. b first sends an oversized datagram and then a
// probe to a. Each core must then list the other as a non-manual peer, with b recorded at port_b.
TEST_F(DiscoveryInstancesTest, ProbeOverLoopbackIsAnsweredAndBothRecordEachOther) {
  Instance a(dir.path() / "a", "Alpha");
  Instance b(dir.path() / "b", "Beta");
  ASSERT_TRUE(a.core && b.core);
  const std::uint16_t port_a = free_udp_port();
  // The loop below draws again until b's port differs from a's.
  std::uint16_t port_b = free_udp_port();
  while (port_b == port_a) port_b = free_udp_port();
  // The reply goes to the port the probe names; here that is b's discovery port.
  b.core->server_port.store(port_b);
  ASSERT_TRUE(start_discovery(a.core, a.state, port_a));
  ASSERT_TRUE(start_discovery(b.core, b.state, port_b));
  ASSERT_TRUE(a.state.socket() && b.state.socket());

  // Both instances must have logged a successful DISCOVERY_START.
  for (auto* inst : {&a, &b}) {
    auto log = protocol_log_snapshot(*inst->core);
    bool started = false;
    for (const auto& e : log) started = started || (e.action == "DISCOVERY_START" && e.status == "OK");
    EXPECT_TRUE(started);
  }

  // An oversize datagram first: dropped without stalling the loop.
  auto probe = discovery_packet_json(own_discovery_packet(*b.core, true, false));
  ASSERT_TRUE(probe);
  auto socket_b = b.state.socket();
  const udp::endpoint to_a(make_address_v4("127.0.0.1"), port_a);
  const std::string big(3000, ' ');
  auto send = [&](const std::string& bytes) {
    auto job = [&]() -> asio::awaitable<void> {
      co_await socket_b->async_send_to(asio::buffer(bytes), to_a, asio::use_awaitable);
    };
    // .get() blocks until the send has finished. This keeps bytes alive for the captured reference
    // and sends big before the probe.
    asio::co_spawn(b.runtime->executor(), job(), asio::use_future).get();
  };
  send(big);
  send(*probe);

  // The probe and its reply are handled asynchronously on each runtime, so the test polls until
  // both peer tables are filled.
  ASSERT_TRUE(test::wait_for([&] { return get_peer(*a.core, b.core->device_id).has_value(); }));
  ASSERT_TRUE(test::wait_for([&] { return get_peer(*b.core, a.core->device_id).has_value(); }));
  auto b_seen_by_a = *get_peer(*a.core, b.core->device_id);
  EXPECT_EQ(b_seen_by_a.ip, "127.0.0.1");
  // The recorded port is port_b, taken from the server_port that b stored above.
  EXPECT_EQ(b_seen_by_a.port, port_b);
  EXPECT_EQ(b_seen_by_a.name, "Beta");
  auto a_seen_by_b = *get_peer(*b.core, a.core->device_id);
  EXPECT_EQ(a_seen_by_b.name, "Alpha");
  EXPECT_FALSE(a_seen_by_b.isManual);

  auto actions = [](AppCore& core) {
    std::vector<std::string> out;
    for (const auto& e : protocol_log_snapshot(core)) out.push_back(e.action);
    return out;
  };
  // The PROBE_REPLY entry can appear after the peer record, so the test waits for it before taking
  // the log snapshots.
  ASSERT_TRUE(test::wait_for([&] {
    auto la = actions(*a.core);
    return std::find(la.begin(), la.end(), "PROBE_REPLY") != la.end();
  }));
  auto la = actions(*a.core);
  EXPECT_NE(std::find(la.begin(), la.end(), "PROBE_REQUEST"), la.end());
  auto lb = actions(*b.core);
  EXPECT_NE(std::find(lb.begin(), lb.end(), "PROBE_REPLY"), lb.end());
}

TEST_F(DiscoveryInstancesTest, PortInUseWithoutReuseIsReportedAndNothingStarts) {
  auto runtime = std::make_shared<Runtime>(1, 1);
  core->runtime.write([&](auto& slot) { slot = runtime; });
  asio::io_context io;
  udp::socket holder(io, udp::endpoint(udp::v4(), 0));  // no SO_REUSEADDR: the bind must fail
  const auto port = holder.local_endpoint().port();
  DiscoveryState state;
  // The log is cleared first so that the single-entry assertion counts only what start_discovery
  // writes.
  reset_protocol_log(*core);
  EXPECT_FALSE(start_discovery(core, state, port));
  EXPECT_FALSE(state.socket());
  auto log = protocol_log_snapshot(*core);
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].action, "DISCOVERY_START");
  EXPECT_EQ(log[0].status, "ERROR");
  EXPECT_TRUE(log[0].summary.starts_with("UDP " + std::to_string(port) + " 绑定失败: 绑定 0.0.0.0:" +
                                         std::to_string(port) + " 失败: "))
      << log[0].summary;
  auto toasts = sink->payloads("toast");
  ASSERT_EQ(toasts.size(), 1u);
  EXPECT_EQ(toasts[0]["level"], "error");
  EXPECT_EQ(toasts[0]["message"].get<std::string>(),
            "UDP " + std::to_string(port) + " 端口绑定失败，自动发现不可用，请使用手动 IP 直连。(绑定 0.0.0.0:" +
                std::to_string(port) + " 失败)");
  // The runtime is shut down and removed from the fixture's core so that it does not outlive this
  // test body.
  runtime->shutdown();
  core->runtime.write([](auto& slot) { slot.reset(); });
}

}  // namespace
}  // namespace corvanta
