// A paired device stays itself on real networks: two interfaces on one LAN, restarts, a new
// address, no broadcast. Real corvanta-headless instances on hosts of a namespace LAN.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "core/discovery/discovery.hpp"
#include "core/util/json.hpp"
#include "support/lan_host.hpp"
#include "support/netns_lan.hpp"
#include "support/sandbox.hpp"

namespace corvanta {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using test::find_device;
using test::LanHost;
using test::NetnsLan;
using test::wait_listed;

constexpr int kSubnet = 27;

void pair(LanHost& asker, LanHost& other) {
  Json asked = asker.call("request_pair", Json{{"deviceId", other.id()}});
  ASSERT_TRUE(asked.is_object());
  const std::string pair_id = asked["pairId"];
  ASSERT_FALSE(other.process().event_where("pair-prompt", [&](const Json& p) { return p["pairId"] == pair_id; }).is_null());
  other.call("confirm_pair", Json{{"pairId", pair_id}, {"accept", true}});
  asker.call("confirm_pair", Json{{"pairId", pair_id}, {"accept", true}});
  for (LanHost* side : {&asker, &other}) {
    Json result = side->process().event_where("pair-result", [&](const Json& p) { return p["pairId"] == pair_id; }, 15s);
    ASSERT_FALSE(result.is_null()) << side->ip() << " never settled the pairing";
    EXPECT_EQ(result["payload"]["accepted"], true) << side->ip();
  }
}

// Elapsed times for the record (read off the test's output), never asserted.
void report_time(const std::string& what, std::chrono::steady_clock::time_point since) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - since);
  std::printf("[time] %s: %lld ms\n", what.c_str(), static_cast<long long>(ms.count()));
}

// Sends a small new file from `from` to `to` and waits until it is completed on both sides.
// Returns whether `to` took it at once: no "incoming-request" was raised for it.
bool send_and_complete(LanHost& from, LanHost& to, const std::string& name) {
  const fs::path path = from.root() / "outbox" / name;
  fs::create_directories(path.parent_path());
  std::ofstream(path) << "bytes of " << name << '\n';
  Json tasks = from.call("send_files", Json{{"paths", Json::array({path.string()})}, {"targetId", to.id()}});
  if (!tasks.is_array() || tasks.size() != 1) {
    ADD_FAILURE() << "send_files: " << dump(tasks);
    return false;
  }
  const std::string file_id = tasks[0]["fileId"];
  const auto sent = std::chrono::steady_clock::now();
  Json done = from.process().event_where("transfer-completed", [&](const Json& t) { return t["fileId"] == file_id; }, 20s);
  report_time(name + " completed", sent);
  if (done.is_null() || done["payload"]["status"] != "completed") {
    ADD_FAILURE() << name << " from " << from.ip() << " to " << to.ip() << " did not complete: " << dump(done);
    return false;
  }
  for (const auto& e : to.process().events()) {
    if (e["event"] == "incoming-request" && e["payload"]["fileId"] == file_id) return false;
  }
  return true;
}

// Of two peers the one whose id is byte-wise smaller dials the chat.
LanHost& dialler(LanHost& a, LanHost& b) { return a.id() < b.id() ? a : b; }
LanHost& acceptor(LanHost& a, LanHost& b) { return a.id() < b.id() ? b : a; }

bool chat_connected(LanHost& side, std::chrono::milliseconds within,
                    std::chrono::steady_clock::time_point since = std::chrono::steady_clock::now()) {
  const bool up = !side.process()
                       .event_where("protocol-log", [](const Json& e) { return e["action"] == "WS_CONNECT"; }, within)
                       .is_null();
  if (up) report_time("chat up", since);
  return up;
}

// Starts both on a LAN with broadcast, waits until each lists the other, pairs them and opens
// the chat from the side that dials.
void start_paired_chatting(LanHost& a, LanHost& b) {
  ASSERT_NO_FATAL_FAILURE(a.start());
  ASSERT_NO_FATAL_FAILURE(b.start());
  ASSERT_TRUE(wait_listed(a, b.id()));
  ASSERT_TRUE(wait_listed(b, a.id()));
  ASSERT_NO_FATAL_FAILURE(pair(a, b));
  dialler(a, b).call("connect_chat", Json{{"peerId", acceptor(a, b).id()}});
  ASSERT_TRUE(chat_connected(dialler(a, b), 10s));
}

class PairedLan : public ::testing::Test {
 protected:
  void make_lan(std::size_t hosts) {
    ASSERT_STRNE(CORVANTA_HEADLESS_BIN, "");
    auto lan = NetnsLan::make(hosts, kSubnet);
    if (!lan) GTEST_SKIP() << "no namespace LAN here: " << lan.error();
    lan_ = std::move(*lan);
  }
  // Declared first: the instances end before their namespaces go.
  std::unique_ptr<NetnsLan> lan_;
};

// A laptop on Ethernet and Wi-Fi in one subnet announces from both addresses and sends from
// the route's. The user added it at its Wi-Fi address, so its requests come from elsewhere.
TEST_F(PairedLan, ADeviceOnTwoInterfacesPairsAndIsTakenFromEither) {
  ASSERT_NO_FATAL_FAILURE(make_lan(2));
  auto second = lan_->add_second_interface(1);
  ASSERT_TRUE(second);
  LanHost a(*lan_, 0), b(*lan_, 1);
  ASSERT_NO_FATAL_FAILURE(a.start());
  ASSERT_NO_FATAL_FAILURE(b.start());
  Json added = a.call("add_manual_peer", Json{{"ip", *second}, {"port", kDiscoveryPort}, {"name", ""}});
  ASSERT_TRUE(added.is_object());
  ASSERT_EQ(added["id"], b.id());
  EXPECT_TRUE(test::wait_for(
      [&] {
        bool first = false, other = false;
        for (const auto& e : a.logs()) {
          if (e["action"] != "HEARTBEAT" || e["direction"] != "IN") continue;
          const std::string from = e["fromEndpoint"];
          first = first || from.starts_with(b.ip() + ":");
          other = other || from.starts_with(*second + ":");
        }
        return first && other;
      },
      12s))
      << "the laptop's announcements never came from both addresses";

  // A asks; B's confirmation leaves from its first interface.
  ASSERT_NO_FATAL_FAILURE(pair(a, b));
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(send_and_complete(b, a, "laptop-" + std::to_string(i) + ".txt")) << i;
  EXPECT_TRUE(send_and_complete(a, b, "to-laptop.txt"));

  // The listing stays at one address while the laptop keeps announcing from both.
  a.process().forget_events();
  const std::string listed = (*find_device(a.devices(), b.id()))["ip"];
  for (int round = 0; round < 4; ++round) {
    ASSERT_FALSE(a.process()
                     .event_where("protocol-log", [](const Json& e) { return e["action"] == "HEARTBEAT" && e["direction"] == "IN"; })
                     .is_null());
  }
  EXPECT_EQ((*find_device(a.devices(), b.id()))["ip"], listed);
  for (const auto& e : a.process().events()) {
    if (e["event"] != "peers-updated") continue;
    if (auto d = find_device(e["payload"], b.id())) {
      EXPECT_EQ((*d)["ip"], listed) << "the listing moved";
    }
  }
}

// Right after a restart the restarted device has heard of nobody: the paired device's offer is
// still taken at once, and the chat comes back without the dialling side backing off for long.
TEST_F(PairedLan, AfterARestartOffersAreTakenAndChatComesBack) {
  ASSERT_NO_FATAL_FAILURE(make_lan(2));
  for (bool restart_dialler : {false, true}) {
    SCOPED_TRACE(restart_dialler ? "the dialling side restarts" : "the accepting side restarts");
    LanHost a(*lan_, 0), b(*lan_, 1);
    ASSERT_NO_FATAL_FAILURE(start_paired_chatting(a, b));
    LanHost& dials = dialler(a, b);
    LanHost& accepts = acceptor(a, b);

    LanHost& restarted = restart_dialler ? dials : accepts;
    LanHost& stayed = restart_dialler ? accepts : dials;
    restarted.stop();
    stayed.process().forget_events();
    const auto restart = std::chrono::steady_clock::now();
    ASSERT_NO_FATAL_FAILURE(restarted.start());
    EXPECT_TRUE(send_and_complete(stayed, restarted, "after-restart.txt"));
    // The conversation is open again on the restarted side, as the page does at start.
    if (restart_dialler) dials.call("connect_chat", Json{{"peerId", accepts.id()}});
    EXPECT_TRUE(chat_connected(dials, 10s, restart)) << "no chat within 10 s of the restart";
    a.stop();
    b.stop();
  }
}

// A new lease: the device is taken at its new address at once, files for it go there, and the
// chat moves with it.
TEST_F(PairedLan, ANewAddressIsFollowed) {
  ASSERT_NO_FATAL_FAILURE(make_lan(2));
  LanHost a(*lan_, 0), b(*lan_, 1);
  ASSERT_NO_FATAL_FAILURE(start_paired_chatting(a, b));
  LanHost& dials = dialler(a, b);
  EXPECT_TRUE(send_and_complete(a, b, "before.txt"));

  dials.process().forget_events();
  const auto moved = std::chrono::steady_clock::now();
  ASSERT_TRUE(lan_->change_address(1, 50));
  EXPECT_TRUE(send_and_complete(b, a, "from-new-address.txt"));
  EXPECT_TRUE(wait_listed(a, b.id(), [&](const Json& d) { return d["ip"] == b.ip(); }, 10s)) << "still listed at the old address";
  EXPECT_TRUE(send_and_complete(a, b, "to-new-address.txt"));
  EXPECT_TRUE(chat_connected(dials, 10s, moved)) << "the chat did not follow the new address";
}

// No broadcast reaches either host; only B added A by address. Both directions keep working
// past the 30 s a silent peer is kept, and after either side restarts.
TEST_F(PairedLan, WithoutBroadcastOneManualPeerKeepsBothDirections) {
  ASSERT_NO_FATAL_FAILURE(make_lan(2));
  ASSERT_TRUE(lan_->deafen(0));
  ASSERT_TRUE(lan_->deafen(1));
  LanHost a(*lan_, 0), b(*lan_, 1);
  ASSERT_NO_FATAL_FAILURE(a.start());
  ASSERT_NO_FATAL_FAILURE(b.start());
  Json added = b.call("add_manual_peer", Json{{"ip", a.ip()}, {"port", kDiscoveryPort}, {"name", ""}});
  ASSERT_TRUE(added.is_object());
  ASSERT_TRUE(wait_listed(a, b.id()));
  ASSERT_NO_FATAL_FAILURE(pair(b, a));

  auto both_directions = [&](const std::string& when) {
    SCOPED_TRACE(when);
    ASSERT_TRUE(test::wait_for([&] { return find_device(a.devices(), b.id()).has_value(); }, 15s)) << "A lost B";
    EXPECT_TRUE(send_and_complete(b, a, "b-to-a " + when + ".txt"));
    EXPECT_TRUE(send_and_complete(a, b, "a-to-b " + when + ".txt"));
  };
  // Longer than a silent peer is kept.
  std::this_thread::sleep_for(std::chrono::milliseconds(kPeerExpiryMs) + 5s);
  EXPECT_TRUE(find_device(a.devices(), b.id())) << "A dropped B although B keeps talking";
  ASSERT_NO_FATAL_FAILURE(both_directions("after 35 s"));

  a.stop();
  ASSERT_NO_FATAL_FAILURE(a.start());
  ASSERT_NO_FATAL_FAILURE(both_directions("after A restarted"));
  b.stop();
  ASSERT_NO_FATAL_FAILURE(b.start());
  ASSERT_NO_FATAL_FAILURE(both_directions("after B restarted"));
}

}  // namespace
}  // namespace corvanta
