/*
 * Exercises the peer store held in AppCore. upsert_peer, upsert_requesting_peer and
 * note_confirmed_address write to it; get_peer, list_peers, trusted_peer_at and
 * is_trusted_peer_address read from it; the fixture's sink counts the peers-updated events it
 * sends. Trust comes only from rows written straight into trusted_devices, so tests call trust
 * before upserting whenever a peer should count as paired. A device is listed at one address but
 * known at every address it was seen at, and the tests pin when that listing moves and when it
 * must not. The last tests fix the JSON forms of DeviceInfo and the rules for reading them back.
 */
#include <gtest/gtest.h>

#include "core/state/peers.hpp"
#include "core/state/store.hpp"
#include "support/core_fixture.hpp"

namespace corvanta {
namespace {

using test::CoreTest;

DeviceInfo peer(std::string id, std::string name) {
  DeviceInfo d;
  d.id = std::move(id);
  d.name = std::move(name);
  d.type = DeviceType::PcWindows;
  d.ip = "192.168.1.20";
  d.port = 53317;
  d.publicKeyFingerprint = "SHA256:aaaa:bbbb:cccc:dddd:eeee:ffff:0000:1111";
  return d;
}

// Only id and name vary; the fingerprint and the last column are fixed, and the insert runs inside
// the database's write callback.
void trust(AppCore& core, const std::string& id, const std::string& name) {
  core.db.write([&](Database& db) {
    auto s = db.prepare("INSERT INTO trusted_devices VALUES(?1, ?2, 'SHA256:x', 1)");
    s->bind(1, std::string_view(id)).bind(2, std::string_view(name));
    ASSERT_TRUE(s->run());
  });
}

TEST_F(CoreTest, UpsertPeerEmitsOnlyForChangesTheUserSees) {
  DeviceInfo own = peer(core->device_id, "me");
  // The device's own id never enters the list and sends no event.
  upsert_peer(*core, own);
  EXPECT_TRUE(list_peers(*core).empty());
  EXPECT_EQ(sink->count("peers-updated"), 0u);

  DeviceInfo p = peer("cv-1", "Phone");
  p.isManual = true;
  // A new peer is a visible change, so it sends one event.
  upsert_peer(*core, p);
  EXPECT_EQ(sink->count("peers-updated"), 1u);

  // Invisible changes are stored but announce nothing.
  p.publicKeyFingerprint = "SHA256:other";
  p.type = DeviceType::Android;
  p.isManual = false;
  // The fingerprint, type and manual flag all change here, yet no event is sent; the reads below
  // show the changes were still stored.
  upsert_peer(*core, p);
  EXPECT_EQ(sink->count("peers-updated"), 1u);
  auto stored = get_peer(*core, "cv-1");
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->publicKeyFingerprint, "SHA256:other");
  EXPECT_FALSE(stored->isManual);
  EXPECT_GT(stored->lastSeen, 0);

  struct Change {
    const char* what;
    void (*apply)(DeviceInfo&);
  } changes[] = {
      // (A new ip is another address of the device; ADeviceIsKnownAtEveryAddressItShowsItself.)
      {"port", [](DeviceInfo& d) { d.port = 53318; }},
      {"name", [](DeviceInfo& d) { d.name = "Phone 2"; }},
      {"visibility", [](DeviceInfo& d) { d.isDiscoverable = false; }},
  };
  // Each change is applied on top of the one before, so every case must raise the count by exactly
  // one: 2, then 3, then 4.
  std::size_t expected = 1;
  for (const auto& c : changes) {
    c.apply(p);
    upsert_peer(*core, p);
    EXPECT_EQ(sink->count("peers-updated"), ++expected) << c.what;
  }
}

TEST_F(CoreTest, TrustComesFromTheTableNeverFromThePeer) {
  DeviceInfo liar = peer("cv-liar", "Liar");
  // The peer claims both flags, but with no table row the stored copy must drop them.
  liar.isPaired = liar.isTrusted = true;
  upsert_peer(*core, liar);
  auto stored = get_peer(*core, "cv-liar");
  EXPECT_FALSE(stored->isPaired);
  EXPECT_FALSE(stored->isTrusted);

  trust(*core, "cv-friend", "Friend's PC");
  // The peer announces an empty name, and the stored copy takes the table's name instead; a later
  // non-empty name replaces it.
  upsert_peer(*core, peer("cv-friend", ""));
  stored = get_peer(*core, "cv-friend");
  EXPECT_TRUE(stored->isPaired);
  EXPECT_TRUE(stored->isTrusted);
  EXPECT_EQ(stored->name, "Friend's PC");
  upsert_peer(*core, peer("cv-friend", "Renamed"));
  EXPECT_EQ(get_peer(*core, "cv-friend")->name, "Renamed");

  // A pairing that becomes known is a visible change.
  sink->clear();
  // Announcing the same peer again sends nothing; the identical announcement after its table row
  // appears sends exactly one event.
  upsert_peer(*core, peer("cv-liar", "Liar"));
  EXPECT_EQ(sink->count("peers-updated"), 0u);
  trust(*core, "cv-liar", "Liar");
  upsert_peer(*core, peer("cv-liar", "Liar"));
  EXPECT_EQ(sink->count("peers-updated"), 1u);
}

TEST_F(CoreTest, ARequestNeverMovesATrustedPeer) {
  trust(*core, "cv-friend", "Friend");
  DeviceInfo known = peer("cv-friend", "Friend");
  known.isManual = true;
  upsert_peer(*core, known);

  struct Case {
    const char* what;
    const char* ip;
    std::uint16_t port;
  } cases[] = {
      {"another address", "192.168.1.66", 54000},
      {"the known address, another port", "192.168.1.20", 54000},
  };
  // A request from a new ip, or from the known ip on a new port, must leave the listing where it
  // was.
  for (const auto& c : cases) {
    DeviceInfo asker = peer("cv-friend", "Friend");
    asker.ip = c.ip;
    asker.port = c.port;
    upsert_requesting_peer(*core, asker);
    auto stored = get_peer(*core, "cv-friend");
    ASSERT_TRUE(stored) << c.what;
    EXPECT_EQ(stored->ip, "192.168.1.20") << c.what;
    EXPECT_EQ(stored->port, 53317) << c.what;
    EXPECT_TRUE(stored->isManual) << c.what;
  }
  // Nor does its answer to this device's probe on another port of the host the user gave.
  DeviceInfo answered = peer("cv-friend", "Friend");
  answered.port = 54000;
  note_confirmed_address(*core, answered);
  EXPECT_EQ(get_peer(*core, "cv-friend")->port, 53317);
  // Unheard of, a trusted id gets no address from a request; a stranger's id does.
  trust(*core, "cv-away", "Away");
  upsert_requesting_peer(*core, peer("cv-away", "Away"));
  EXPECT_FALSE(get_peer(*core, "cv-away"));
  upsert_requesting_peer(*core, peer("cv-stranger", "Stranger"));
  EXPECT_TRUE(get_peer(*core, "cv-stranger"));
  // Discovery and this device's probes still show it elsewhere; the listing follows once the
  // known address no longer answers.
  DeviceInfo moved = peer("cv-friend", "Friend");
  moved.ip = "192.168.1.30";
  // Discovery from a new ip makes that ip a known, trusted address, but the listing stays put
  // until the old address is forgotten.
  upsert_peer(*core, moved);
  EXPECT_TRUE(trusted_peer_at(*core, "cv-friend", "192.168.1.30"));
  forget_peer_address(*core, "cv-friend", "192.168.1.20");
  EXPECT_EQ(get_peer(*core, "cv-friend")->ip, "192.168.1.30");
}

TEST_F(CoreTest, TrustHoldsOnlyAtTheKnownAddress) {
  trust(*core, "cv-friend", "Friend");
  trust(*core, "cv-away", "Away");
  upsert_peer(*core, peer("cv-friend", "Friend"));
  DeviceInfo stranger = peer("cv-stranger", "Stranger");
  stranger.ip = "192.168.1.40";
  // The stranger has no table row, so it is untrusted even at the address where it was seen.
  upsert_peer(*core, stranger);

  struct Case {
    const char* id;
    const char* ip;
    bool trusted;
  } cases[] = {
      {"cv-friend", "192.168.1.20", true},
      {"cv-friend", "192.168.1.66", false},
      {"cv-away", "192.168.1.20", false},  // paired, but not known there
      {"cv-stranger", "192.168.1.40", false},
  };
  // Trust needs both a table row for the id and that id being known at the ip.
  for (const auto& c : cases) EXPECT_EQ(trusted_peer_at(*core, c.id, c.ip), c.trusted) << c.id << " at " << c.ip;
  // The same question, asked about an ip for any id.
  EXPECT_TRUE(is_trusted_peer_address(*core, "192.168.1.20"));
  EXPECT_FALSE(is_trusted_peer_address(*core, "192.168.1.40"));
  EXPECT_FALSE(is_trusted_peer_address(*core, "192.168.1.66"));

  // Unpaired since it was listed: the table's word counts, not the listing's flag.
  ASSERT_TRUE(delete_trusted_row(core->db, "cv-friend"));
  // Once the row is deleted, the peer still listed as paired no longer counts as trusted.
  EXPECT_FALSE(trusted_peer_at(*core, "cv-friend", "192.168.1.20"));
  EXPECT_FALSE(is_trusted_peer_address(*core, "192.168.1.20"));
}

// A laptop on two interfaces announces from both and sends from either: it is known at both,
// listed at one, and the listing moves only when its address no longer answers.
TEST_F(CoreTest, ADeviceIsKnownAtEveryAddressItShowsItself) {
  trust(*core, "cv-laptop", "Laptop");
  DeviceInfo wired = peer("cv-laptop", "Laptop");
  DeviceInfo wireless = wired;
  wireless.ip = "192.168.1.21";
  // The first sighting lists the device and returns nothing.
  EXPECT_FALSE(upsert_peer(*core, wired));
  // New beside the listed one: worth asking whether it is still at the listed address.
  auto recheck = upsert_peer(*core, wireless);
  ASSERT_TRUE(recheck);
  EXPECT_EQ(recheck->ip, "192.168.1.20");
  EXPECT_FALSE(upsert_peer(*core, wireless));  // known now
  // Announcements alternating between both addresses must keep the listing at the first one.
  for (int round = 0; round < 3; ++round) {
    upsert_peer(*core, wired);
    upsert_peer(*core, wireless);
    EXPECT_EQ(get_peer(*core, "cv-laptop")->ip, "192.168.1.20") << "the listing flapped";
  }
  for (const char* ip : {"192.168.1.20", "192.168.1.21"}) {
    EXPECT_TRUE(trusted_peer_at(*core, "cv-laptop", ip)) << ip;
    EXPECT_TRUE(is_trusted_peer_address(*core, ip)) << ip;
  }
  EXPECT_FALSE(trusted_peer_at(*core, "cv-laptop", "192.168.1.66"));
  // Both addresses are kept side by side.
  EXPECT_EQ(peer_addresses(*core, "cv-laptop").size(), 2u);

  // A request from a known address keeps it listed there; from elsewhere it merges nothing.
  DeviceInfo asker = wireless;
  asker.port = 54000;
  // A request from a known ip but a new port leaves the listed port unchanged.
  upsert_requesting_peer(*core, asker);
  EXPECT_EQ(get_peer(*core, "cv-laptop")->port, 53317);
  asker.ip = "192.168.1.66";
  upsert_requesting_peer(*core, asker);
  // The request from an unknown ip added no third address.
  EXPECT_EQ(peer_addresses(*core, "cv-laptop").size(), 2u);

  // It no longer answers at the listed address: the listing moves to the other.
  const auto before = sink->count("peers-updated");
  // Forgetting the listed address moves the listing to the other known one, sends one event, and
  // ends trust at the forgotten ip.
  forget_peer_address(*core, "cv-laptop", "192.168.1.20");
  EXPECT_EQ(get_peer(*core, "cv-laptop")->ip, "192.168.1.21");
  EXPECT_EQ(sink->count("peers-updated"), before + 1);
  EXPECT_FALSE(trusted_peer_at(*core, "cv-laptop", "192.168.1.20"));

  // It answered this device's probe at a new address: listed there at once.
  DeviceInfo confirmed = wired;
  confirmed.ip = "192.168.1.30";
  // An address confirmed by a probe is listed at once, and the other known address stays trusted.
  note_confirmed_address(*core, confirmed);
  EXPECT_EQ(get_peer(*core, "cv-laptop")->ip, "192.168.1.30");
  EXPECT_TRUE(trusted_peer_at(*core, "cv-laptop", "192.168.1.21"));
}

TEST_F(CoreTest, ExpiryDropsSilentAddressesAndMovesTheListing) {
  DeviceInfo first = peer("cv-1", "One");
  DeviceInfo second = first;
  second.ip = "192.168.1.21";
  upsert_peer(*core, first);
  upsert_peer(*core, second);
  const std::int64_t start = get_peer(*core, "cv-1")->lastSeen;
  // Only the second address is heard again.
  core->peers.write([&](PeerTable& table) { table.seen.refresh("cv-1", "192.168.1.21", start + 20'000); });
  core->peers.write([&](PeerTable& table) { table.listed["cv-1"].lastSeen = start + 20'000; });
  // At start + kAddressLifetimeMs only the first address has expired, so the peer stays and moves
  // to the second. At 20'000 ms later the second expires too, which removes the peer and all its
  // addresses.
  auto expired = core->peers.write([&](PeerTable& table) { return expire_peer_table(table, start + kAddressLifetimeMs); });
  EXPECT_EQ(expired.removed, 0u);
  EXPECT_TRUE(expired.moved);
  EXPECT_EQ(get_peer(*core, "cv-1")->ip, "192.168.1.21");
  expired = core->peers.write([&](PeerTable& table) { return expire_peer_table(table, start + 20'000 + kAddressLifetimeMs); });
  EXPECT_EQ(expired.removed, 1u);
  EXPECT_FALSE(get_peer(*core, "cv-1"));
  EXPECT_TRUE(peer_addresses(*core, "cv-1").empty());
}

TEST_F(CoreTest, PeersAreListedByNameByteWise) {
  // The names show byte order: uppercase Z comes before lowercase letters, a name comes before a
  // longer name it begins, and the multi-byte é sorts last.
  for (auto [id, name] : {std::pair{"1", "b"}, {"2", "ab"}, {"3", "Z"}, {"4", "a"}, {"5", "é"}}) {
    upsert_peer(*core, peer(id, name));
  }
  std::vector<std::string> names;
  for (const auto& d : list_peers(*core)) names.push_back(d.name);
  EXPECT_EQ(names, (std::vector<std::string>{"Z", "a", "ab", "b", "é"}));

  // The last event carries the whole list in the same order; an entry's first key is id and its
  // last key is type.
  auto payload = sink->payloads("peers-updated").back();
  ASSERT_EQ(payload.size(), 5u);
  EXPECT_EQ(payload[0].begin().key(), "id");
  EXPECT_EQ((--payload[0].end()).key(), "type");
  EXPECT_EQ(payload[0]["name"], "Z");
}

TEST_F(CoreTest, SelfDeviceReflectsTheSettingsAndThePort) {
  core->config.write([](AppConfig& c) {
    c.deviceName = "Desk";
    c.isDiscoverable = false;
  });
  // Set directly, with no config step; self_device_info takes its port from here and the name and
  // discoverability from config.
  core->server_port = 53320;
  DeviceInfo self = self_device_info(*core);
  EXPECT_EQ(self.id, core->device_id);
  EXPECT_EQ(self.name, "Desk");
  EXPECT_EQ(self.type, DeviceType::PcLinux);
  EXPECT_EQ(self.port, 53320);
  EXPECT_EQ(self.publicKeyFingerprint, core->fingerprint);
  EXPECT_FALSE(self.isDiscoverable);
  EXPECT_FALSE(self.isPaired || self.isTrusted || self.isManual);
  // The ip is filled even though the test never set one.
  EXPECT_FALSE(self.ip.empty());
}

TEST(DeviceInfoJson, DeclaredAndGenericForms) {
  DeviceInfo d = peer("cv-1", "N");
  // device_info_json writes keys in field order; device_info_value below holds the same fields
  // with their keys sorted.
  EXPECT_EQ(dump(device_info_json(d)),
            R"({"id":"cv-1","name":"N","type":"pc_windows","ip":"192.168.1.20","port":53317,)"
            R"("publicKeyFingerprint":"SHA256:aaaa:bbbb:cccc:dddd:eeee:ffff:0000:1111","lastSeen":0,)"
            R"("isDiscoverable":true,"isPaired":false,"isTrusted":false,"isManual":false})");
  EXPECT_EQ(dump(device_info_value(d)),
            R"({"id":"cv-1","ip":"192.168.1.20","isDiscoverable":true,"isManual":false,"isPaired":false,)"
            R"("isTrusted":false,"lastSeen":0,"name":"N","port":53317,)"
            R"("publicKeyFingerprint":"SHA256:aaaa:bbbb:cccc:dddd:eeee:ffff:0000:1111","type":"pc_windows"})");
  // An empty list is written as an empty array, and entries are joined with a bare comma.
  EXPECT_EQ(device_list_json({}), "[]");
  EXPECT_EQ(device_list_json({d, d}), "[" + dump(device_info_json(d)) + "," + dump(device_info_json(d)) + "]");
}

TEST(DeviceInfoJson, ReadingRule) {
  // The six fields every reading needs. Without the rest, lastSeen is 0, isDiscoverable is true
  // and the other flags are false.
  const std::string six = R"("id":"cv-1","name":"N","type":"android","ip":"10.0.0.2","port":1,"publicKeyFingerprint":"F")";
  auto read = [](const std::string& text) -> Result<DeviceInfo> {
    auto v = parse_strict(text);
    if (!v) return fail(v.error());
    return read_device_info(*v);
  };
  auto minimal = read("{" + six + "}");
  ASSERT_TRUE(minimal) << minimal.error().full();
  EXPECT_EQ(minimal->lastSeen, 0);
  EXPECT_TRUE(minimal->isDiscoverable);
  EXPECT_FALSE(minimal->isPaired || minimal->isTrusted || minimal->isManual);
  // Unknown keys, a negative lastSeen and an optional flag are all accepted.
  EXPECT_TRUE(read("{" + six + R"(,"extra":{"deep":[1]},"lastSeen":-5,"isManual":true})"));

  // Each bad text is six with one part broken; the replace count of 8 is the length of "port":1
  // with its quotes.
  struct Case {
    const char* what;
    std::string text;
    const char* names;  // a word the error must carry
  } bad[] = {
      {"no port", R"({"id":"a","name":"N","type":"android","ip":"x","publicKeyFingerprint":"F"})", "port"},
      {"port 70000", "{" + std::string(six).replace(six.find("\"port\":1"), 8, "\"port\":70000") + "}", "port"},
      {"negative port", "{" + std::string(six).replace(six.find("\"port\":1"), 8, "\"port\":-1") + "}", "port"},
      {"fractional port", "{" + std::string(six).replace(six.find("\"port\":1"), 8, "\"port\":1.5") + "}", "port"},
      {"type in capitals", "{" + std::string(six).replace(six.find("android"), 7, "ANDROID") + "}", "ANDROID"},
      {"unknown type", "{" + std::string(six).replace(six.find("android"), 7, "toaster") + "}", "toaster"},
      {"flag as string", "{" + six + R"(,"isPaired":"yes"})", "isPaired"},
      {"key twice", "{" + six + R"(,"id":"cv-2"})", "id"},
      {"null", "null", "DeviceInfo"},
  };
  // Every case must fail, and its full error text must name the offending key or value.
  for (const auto& c : bad) {
    auto r = read(c.text);
    ASSERT_FALSE(r) << c.what;
    EXPECT_NE(r.error().full().find(c.names), std::string::npos) << c.what << ": " << r.error().full();
  }
}

TEST(DeviceInfoJson, ProbeReplyReaderAlsoTakesArraysAndTaggedTypes) {
  // A six-element array in field order is accepted, and the type may be an object whose only key
  // is the type name.
  auto v = Json::parse(R"(["cv-1","N",{"pc_mac":null},"10.0.0.2",80,"F"])");
  auto d = device_info_from_value(v);
  ASSERT_TRUE(d) << d.error().full();
  EXPECT_EQ(d->type, DeviceType::PcMac);
  EXPECT_TRUE(d->isDiscoverable);
  // Five elements are too few and twelve too many.
  EXPECT_FALSE(device_info_from_value(Json::parse(R"(["cv-1","N","pc_mac","10.0.0.2",80])")));
  EXPECT_FALSE(device_info_from_value(Json::parse(R"(["cv-1","N","pc_mac","10.0.0.2",80,"F",0,true,false,false,false,1])")));
  // A null Json is refused.
  EXPECT_FALSE(device_info_from_value(Json()));
  // In object form a missing fingerprint fails, and the error names it.
  auto missing = device_info_from_value(Json::parse(R"({"id":"a","name":"N","type":"android","ip":"x","port":1})"));
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().full().find("publicKeyFingerprint"), std::string::npos);
}

}  // namespace
}  // namespace corvanta
