// Discovery between real corvanta-headless instances on hosts of a private namespace LAN.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sqlite3.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/discovery/datagram.hpp"
#include "core/discovery/discovery.hpp"
#include "core/state/app_core.hpp"
#include "core/state/identity.hpp"
#include "core/state/store.hpp"
#include "core/util/ids.hpp"
#include "core/util/json.hpp"
#include "support/headless_process.hpp"
#include "support/lan_host.hpp"
#include "support/netns_lan.hpp"
#include "support/sandbox.hpp"

namespace corvanta {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using test::HeadlessProcess;
using test::LanHost;
using test::NetnsLan;
using test::find_device;
using test::wait_listed;

// Looks through every event the process has recorded so far, not just the current list: true if
// any peers-updated payload ever held this id, which catches a device that was listed only for a
// moment.
bool ever_listed(const HeadlessProcess& p, const std::string& id) {
  for (const auto& e : p.events()) {
    if (e["event"] == "peers-updated" && find_device(e["payload"], id)) return true;
  }
  return false;
}

// Keeps the entries of one action and one direction, in the order the log gives them (newest
// first, as the hidden-peer test relies on).
std::vector<Json> log_entries(const Json& logs, const std::string& action, const std::string& direction) {
  std::vector<Json> out;
  for (const auto& e : logs) {
    if (e["action"] == action && e["direction"] == direction) out.push_back(e);
  }
  return out;
}

// A peer that fell silent is dropped at the first sweep at least 30 s after its last
// datagram: 30 s of silence at the earliest, one announce period (plus slack) later at the latest.
constexpr std::int64_t kExpiryMs = 30'000;

// Checks that the observer drops `id` inside its window. The bound is lastSeen + 30 000 + one
// announce interval + 2 000 ms of slack; for example, with lastSeen = 100 000 and a 5 000 ms
// interval, `latest` is 137 000 and polling goes on until 139 000.
void expect_expires(LanHost& observer, const std::string& id) {
  // Waits so that datagrams already sent arrive first; the lastSeen read next is then the peer's
  // final one.
  std::this_thread::sleep_for(500ms);  // datagrams still in flight
  auto listed = find_device(observer.devices(), id);
  ASSERT_TRUE(listed) << "not listed before it fell silent";
  const std::int64_t last_seen = (*listed)["lastSeen"].get<std::int64_t>();
  const std::int64_t latest = last_seen + kExpiryMs + std::chrono::milliseconds(kAnnounceInterval).count() + 2000;
  std::optional<std::int64_t> gone_by;
  // Polling runs 2 s past `latest`. A late drop is then measured and reported by the upper-bound
  // check below, rather than showing up as "still listed".
  while (!gone_by && now_ms() < latest + 2000) {
    Json list = observer.devices();
    // Absent in an answer read now: the sweep happened before this moment.
    if (list.is_array() && !find_device(list, id)) gone_by = now_ms();
    else std::this_thread::sleep_for(250ms);
  }
  ASSERT_TRUE(gone_by) << "still listed " << (now_ms() - last_seen) << " ms after its last datagram";
  // gone_by is the moment of the first list without the peer, so it can only be later than the
  // sweep itself; the lower bound therefore holds only if the sweep really waited 30 s.
  EXPECT_GE(*gone_by - last_seen, kExpiryMs) << "dropped before 30 s of silence";
  EXPECT_LE(*gone_by, latest) << "dropped " << (*gone_by - last_seen) << " ms after its last datagram";
  // Listeners that rely on events must see the drop too: some peers-updated payload has to lack
  // the id.
  Json event = observer.process().event_where("peers-updated", [&](const Json& list) { return !find_device(list, id); });
  EXPECT_FALSE(event.is_null());
}

// Each test gets a fresh three-host LAN and is skipped where one cannot be built. The headless
// binary path must be set at build time.
class DiscoveryLan : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_STRNE(CORVANTA_HEADLESS_BIN, "");
    auto lan = NetnsLan::make(3);
    if (!lan) GTEST_SKIP() << "no namespace LAN here: " << lan.error();
    lan_ = std::move(*lan);
  }
  // Declared first: the instances end before their namespaces go.
  std::unique_ptr<NetnsLan> lan_;
};

TEST_F(DiscoveryLan, EachListsTheOtherWithItsAddressAndHttpPort) {
  LanHost a(*lan_, 0), b(*lan_, 1);
  ASSERT_NO_FATAL_FAILURE(a.start());
  ASSERT_NO_FATAL_FAILURE(b.start());

  // Checked in both directions: each host, as observer, must list the other as a peer.
  for (auto [observer, peer] : {std::pair{&a, &b}, std::pair{&b, &a}}) {
    auto seen = wait_listed(*observer, peer->id());
    ASSERT_TRUE(seen) << observer->ip() << " never listed " << peer->ip();
    auto listed = find_device(observer->devices(), peer->id());
    ASSERT_TRUE(listed);
    for (const Json& d : {*seen, *listed}) {
      EXPECT_EQ(d["ip"], peer->ip());
      EXPECT_EQ(d["port"], kDiscoveryPort);  // the HTTP port it announces
      EXPECT_EQ(d["isDiscoverable"], true);
      EXPECT_EQ(d["isManual"], false);
      EXPECT_EQ(d["isTrusted"], false);
    }
    // A round leaves by one socket to three targets (directed broadcast, 255.255.255.255,
    // the multicast group): all three arrive, so the group was joined on the real interface.
    EXPECT_TRUE(test::wait_for(
        [&] {
          // Heartbeats are counted per full source endpoint (ip:port). Three from one endpoint
          // means one socket's round reached all three targets.
          std::map<std::string, int> per_socket;
          for (const auto& e : log_entries(observer->logs(), "HEARTBEAT", "IN")) {
            const std::string from = e["fromEndpoint"].get<std::string>();
            if (from.starts_with(peer->ip() + ":") && ++per_socket[from] == 3) return true;
          }
          return false;
        },
        12s))
        << observer->ip() << " never heard a whole round from " << peer->ip();
  }
  for (LanHost* h : {&a, &b}) {
    auto rounds = log_entries(h->logs(), "HEARTBEAT", "OUT");
    ASSERT_FALSE(rounds.empty());
    for (const auto& e : rounds) {
      // Every outgoing round is logged as the host's own address, an arrow, then the directed
      // broadcast address.
      EXPECT_EQ(e["toEndpoint"], h->ip() + "→10.77.0.255");
      EXPECT_EQ(e["status"], "OK");
      // The summary must report one interface and all three sends successful.
      EXPECT_NE(e["summary"].get<std::string>().find("已通过 1 张网卡发出 (3/3 成功"), std::string::npos) << e["summary"];
    }
  }
}

// SIGKILL sends no farewell, so only silence can remove B from A's list.
TEST_F(DiscoveryLan, KilledPeerIsDroppedAfterThirtySecondsOfSilence) {
  LanHost a(*lan_, 0), b(*lan_, 1);
  ASSERT_NO_FATAL_FAILURE(a.start());
  ASSERT_NO_FATAL_FAILURE(b.start());
  ASSERT_TRUE(wait_listed(a, b.id()));

  b.process().signal(SIGKILL);
  // A death by signal is reported as 128 plus the signal number.
  EXPECT_EQ(b.process().wait_exit(), 128 + SIGKILL);
  expect_expires(a, b.id());
}

TEST_F(DiscoveryLan, HiddenPeerStopsHeartbeatsAndExpires) {
  LanHost a(*lan_, 0), b(*lan_, 1);
  ASSERT_NO_FATAL_FAILURE(a.start());
  ASSERT_NO_FATAL_FAILURE(b.start());
  ASSERT_TRUE(wait_listed(a, b.id(), [](const Json& d) { return d["isDiscoverable"] == true; }));
  // Switch between rounds (a round under way when the switch comes still goes out): the
  // start sends two back to back, the next one follows 5 s later.
  for (int round = 0; round < 2; ++round) {
    // Two outgoing heartbeats are the start's back-to-back pair. Waiting for both places the
    // switch in the gap before the next round, so no round is already under way when it comes.
    ASSERT_FALSE(b.process()
                     .event_where("protocol-log",
                                  [](const Json& e) { return e["action"] == "HEARTBEAT" && e["direction"] == "OUT"; })
                     .is_null());
  }

  // set_discoverable answers with the device as it now stands.
  ASSERT_EQ(b.call("set_discoverable", Json{{"discoverable", false}})["isDiscoverable"], false);
  // Its last word: one announcement that says it is hidden.
  ASSERT_TRUE(wait_listed(a, b.id(), [](const Json& d) { return d["isDiscoverable"] == false; }));
  expect_expires(a, b.id());

  // Nothing went out after the switch (the log is newest first).
  Json logs = b.logs();
  // Walks from the newest entry back to the VISIBILITY switch. Any outgoing heartbeat met before
  // that entry was sent after the switch.
  bool hidden_yet = false;
  for (const auto& e : logs) {
    if (e["action"] == "VISIBILITY") {
      EXPECT_EQ(e["summary"], "已关闭局域网广播（隐身模式）");
      hidden_yet = true;
      break;
    }
    EXPECT_FALSE(e["action"] == "HEARTBEAT" && e["direction"] == "OUT") << "heartbeat while hidden: " << dump(e);
  }
  EXPECT_TRUE(hidden_yet);
}

// A visible peer answers a probe at once; a hidden one records the prober and stays silent.
// The prober hears no broadcast or multicast, so only a probe reply can name a peer to it.
TEST_F(DiscoveryLan, ProbeFindsVisiblePeerAndNotHiddenOne) {
  // The prober is deafened and started last. Hidden turns hidden before the prober's start-up
  // rounds, so it learns of the prober only while already hidden.
  LanHost prober(*lan_, 0), visible(*lan_, 1), hidden(*lan_, 2);
  ASSERT_TRUE(lan_->deafen(0));
  ASSERT_NO_FATAL_FAILURE(visible.start());
  ASSERT_NO_FATAL_FAILURE(hidden.start());
  ASSERT_EQ(hidden.call("set_discoverable", Json{{"discoverable", false}})["isDiscoverable"], false);
  ASSERT_NO_FATAL_FAILURE(prober.start());
  // Heard from the prober's start-up rounds.
  ASSERT_TRUE(wait_listed(visible, prober.id()));
  ASSERT_TRUE(wait_listed(hidden, prober.id()));
  // An exact match with an empty array: the prober may list nobody until it probes.
  EXPECT_EQ(prober.devices(), Json::array()) << "the prober should hear no announcement";

  // refresh_probe answers with the devices it found.
  Json found = prober.call("refresh_probe");
  auto v = find_device(found, visible.id());
  ASSERT_TRUE(v) << dump(found);
  EXPECT_EQ((*v)["ip"], visible.ip());
  EXPECT_EQ((*v)["port"], kDiscoveryPort);
  EXPECT_FALSE(find_device(found, hidden.id())) << dump(found);

  Json logs = prober.logs();
  // The log must hold exactly three outgoing probes, no more and no fewer.
  EXPECT_EQ(log_entries(logs, "PROBE", "OUT").size(), 3u);
  bool replied = false;
  for (const auto& e : log_entries(logs, "PROBE_REPLY", "IN")) {
    replied = replied || e["fromEndpoint"] == visible.ip() + ":" + std::to_string(kDiscoveryPort);
  }
  EXPECT_TRUE(replied);
  bool answered = false;
  for (const auto& e : log_entries(visible.logs(), "PROBE_REPLY", "OUT")) {
    answered = answered || e["toEndpoint"] == prober.ip() + ":" + std::to_string(kDiscoveryPort);
  }
  EXPECT_TRUE(answered);

  Json hidden_logs = hidden.logs();
  // Hidden must have received the probe request yet sent no reply.
  EXPECT_FALSE(log_entries(hidden_logs, "PROBE_REQUEST", "IN").empty());
  EXPECT_TRUE(log_entries(hidden_logs, "PROBE_REPLY", "OUT").empty());
}

// B's id is pinned in A's store to a fingerprint that is not B's, before either instance starts.
// The offline cores only create each host's identity and database; they end with the block, before
// the processes open the same folders.
TEST_F(DiscoveryLan, ChangedFingerprintIsRefusedAndNeverListed) {
  LanHost a(*lan_, 0), b(*lan_, 1);
  std::string b_fingerprint;
  const std::string pinned = "SHA256:0000:0000:0000:0000:0000:0000:0000:0000";
  {
    auto b_core = b.open_core_offline();
    b_fingerprint = b_core->fingerprint;
    const std::string b_id = b_core->device_id;
    a.open_core_offline();
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open((a.data_folder() / "corvanta.db").c_str(), &db), SQLITE_OK);
    // Values in table column order: device id, name, pinned fingerprint, then 1.
    const std::string sql = "INSERT INTO trusted_devices VALUES ('" + b_id + "', 'B before', '" + pinned + "', 1)";
    EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(db);
  }
  ASSERT_NO_FATAL_FAILURE(a.start());
  ASSERT_NO_FATAL_FAILURE(b.start());
  // The expected refusal text is built from B's id, the pinned fingerprint and the one B really
  // has. The same text must appear in the log entry and in the error toast.
  const std::string refusal = pin_refusal_text(b.id(), pinned, b_fingerprint);

  Json mismatch = a.process().event_where("protocol-log", [](const Json& e) { return e["action"] == "FINGERPRINT_MISMATCH"; });
  ASSERT_FALSE(mismatch.is_null());
  EXPECT_EQ(mismatch["payload"]["protocol"], "UDP");
  EXPECT_EQ(mismatch["payload"]["direction"], "IN");
  EXPECT_EQ(mismatch["payload"]["status"], "ERROR");
  EXPECT_EQ(mismatch["payload"]["summary"], refusal);
  EXPECT_TRUE(mismatch["payload"]["fromEndpoint"].get<std::string>().starts_with(b.ip() + ":"));
  EXPECT_FALSE(a.process().event_where("toast", [&](const Json& t) {
                 return t["level"] == "error" && t["message"] == refusal;
               }).is_null());

  // The unpinned side lists normally; the pinned side refuses announcements and probe replies alike.
  ASSERT_TRUE(wait_listed(b, a.id()));
  Json found = a.call("refresh_probe");
  EXPECT_FALSE(find_device(found, b.id())) << dump(found);
  EXPECT_FALSE(find_device(a.devices(), b.id()));
  EXPECT_FALSE(ever_listed(a.process(), b.id()));
  EXPECT_TRUE(log_entries(a.logs(), "PROBE_REPLY", "IN").empty());
  // At least two mismatches are required: refused announcements and the refused probe reply both
  // add one.
  EXPECT_GE(log_entries(a.logs(), "FINGERPRINT_MISMATCH", "IN").size(), 2u);
}

std::string fake_id(char fill) { return "cv-" + std::string(64, fill); }

// Builds a well-formed packet whose fingerprint is derived from its id. A case built from it is
// then refused only for the one thing it alters.
std::string packet_text(const std::string& id, std::uint16_t port = 40000) {
  DiscoveryPacket p;
  p.id = id;
  p.name = "Stranger";
  p.type = DeviceType::PcLinux;
  p.port = port;
  p.fp = fingerprint_for_id(id);
  p.discoverable = true;
  return *discovery_packet_json(p);
}

// Every datagram goes to the observer's discovery socket from the third host.
void send_datagrams(const NetnsLan& lan, std::size_t from, const std::string& to_ip, const std::vector<std::string>& datagrams) {
  // Runs inside host `from`'s namespace. Once a sendto fails or sends short, all_sent stays false,
  // and `&&` skips every later datagram.
  bool all_sent = true;
  ASSERT_TRUE(lan.run_in(from, [&] {
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(kDiscoveryPort);
    ::inet_pton(AF_INET, to_ip.c_str(), &to.sin_addr);
    for (const auto& d : datagrams) {
      all_sent = all_sent && ::sendto(fd, d.data(), d.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to) ==
                                 static_cast<ssize_t>(d.size());
    }
    ::close(fd);
  }));
  EXPECT_TRUE(all_sent);
}

TEST_F(DiscoveryLan, OversizeAndMalformedDatagramsAreNeverRecorded) {
  LanHost a(*lan_, 0);
  ASSERT_NO_FATAL_FAILURE(a.start());
  const std::string self_fp = a.call("get_self_device")["publicKeyFingerprint"].get<std::string>();

  struct Case {
    const char* what;
    std::string id;
    std::string bytes;
    bool oversize = false;
  };
  // Pads with trailing spaces up to `size` bytes; `size` must not be smaller than the text.
  auto padded = [](std::string text, std::size_t size) { return text + std::string(size - text.size(), ' '); };
  // Replaces only the first occurrence of `from`, which must be present in the packet.
  auto spliced = [](const std::string& id, const std::string& from, const std::string& to) {
    std::string t = packet_text(id);
    t.replace(t.find(from), from.size(), to);
    return t;
  };
  // Each case carries the id its bytes would name, or an empty id when they name none.
  std::vector<Case> cases = {
      // Cut to the receive buffer these would read as valid packets.
      {"3000 bytes", fake_id('1'), padded(packet_text(fake_id('1')), 3000), true},
      {"one byte over the buffer", fake_id('2'), padded(packet_text(fake_id('2')), kDiscoveryRecvBuffer + 1), true},
      {"empty", "", ""},
      {"not JSON", "", "HELLO corvanta"},
      {"text after the object", fake_id('3'), packet_text(fake_id('3')) + "x"},
      {"id twice", fake_id('4'), spliced(fake_id('4'), "\"name\"", "\"id\":\"" + fake_id('4') + "\",\"name\"")},
      {"version 2", fake_id('5'), spliced(fake_id('5'), "\"v\":1", "\"v\":2")},
      {"port out of range", fake_id('6'), spliced(fake_id('6'), "\"port\":40000", "\"port\":65536")},
      {"unknown type", fake_id('7'), spliced(fake_id('7'), "\"pc_linux\"", "\"ios\"")},
      {"name not UTF-8", fake_id('8'), spliced(fake_id('8'), "Stranger", "Str\xff\xfe")},
      {"ten array values", fake_id('b'),
       "[1,\"" + fake_id('b') + "\",\"S\",\"pc_mac\",40000,\"" + fingerprint_for_id(fake_id('b')) + "\",true,false,false,true]"},
      {"this device's own id", a.id(),
       "{\"v\":1,\"id\":\"" + a.id() + "\",\"name\":\"Echo\",\"type\":\"pc_linux\",\"port\":40000,\"fp\":\"" + self_fp +
           "\",\"discoverable\":true}"},
  };
  // Cut to the receive buffer, each oversize datagram parses as a valid packet. It can therefore
  // be refused only for its length, not for bad content.
  for (const auto& c : cases) {
    if (c.oversize) {
      ASSERT_TRUE(parse_discovery_packet(std::string_view(c.bytes).substr(0, kDiscoveryRecvBuffer)));
    }
  }

  // A sound packet last: once it is listed, everything before it has been handled. It also
  // claims trust and a manual entry, which a datagram can never give.
  const std::string sentinel = fake_id('c');
  // The sentinel announces port 53318, a port none of the bad cases uses.
  std::string sentinel_text = packet_text(sentinel, 53318);
  // Inserted right after the opening brace: fields a datagram may carry but must never set.
  sentinel_text.insert(1, "\"isTrusted\":true,\"isPaired\":true,\"isManual\":true,\"ip\":\"10.77.0.99\",");

  std::vector<std::string> datagrams;
  for (const auto& c : cases) datagrams.push_back(c.bytes);
  datagrams.push_back(sentinel_text);
  ASSERT_NO_FATAL_FAILURE(send_datagrams(*lan_, 2, a.ip(), datagrams));

  auto s = wait_listed(a, sentinel);
  ASSERT_TRUE(s) << "the sound packet after the bad ones was not recorded";
  EXPECT_EQ((*s)["ip"], lan_->ip(2));
  EXPECT_EQ((*s)["port"], 53318);
  EXPECT_EQ((*s)["isTrusted"], false);
  EXPECT_EQ((*s)["isPaired"], false);
  EXPECT_EQ((*s)["isManual"], false);

  Json list = a.devices();
  for (const auto& c : cases) {
    // Cases with no id, and the one using A's own id, are not looked up in the list.
    if (!c.id.empty() && c.id != a.id()) {
      EXPECT_FALSE(find_device(list, c.id)) << c.what;
      EXPECT_FALSE(ever_listed(a.process(), c.id)) << c.what;
    }
  }
  // Only the sentinel left a trace from the third host.
  std::vector<Json> traces;
  // Gathers every log entry whose source is the third host, whatever its action.
  for (const auto& e : a.logs()) {
    if (e["fromEndpoint"].get<std::string>().starts_with(lan_->ip(2) + ":")) traces.push_back(e);
  }
  ASSERT_EQ(traces.size(), 1u) << dump(Json(traces));
  EXPECT_EQ(traces[0]["action"], "HEARTBEAT");
  // `details` is a JSON string in its own right; parsed, it names the device the heartbeat came
  // from.
  EXPECT_EQ(Json::parse(traces[0]["details"].get<std::string>())["deviceId"], sentinel);
}

}  // namespace
}  // namespace corvanta
