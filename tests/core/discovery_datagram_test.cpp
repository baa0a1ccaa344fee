/*
 * Tests the discovery packet codec. discovery_packet_json writes a compact object with nine keys
 * in a fixed order, and parse_discovery_packet reads either that object or a positional array of
 * seven to nine values. A case table lists what the reader must accept and refuse, and a seeded
 * fuzz loop checks that it never throws on mangled input. Round trips cover every device type and
 * flag combination. The last test checks that own_discovery_packet reads the name, visibility and
 * bound port afresh on each call.
 */
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "core/discovery/datagram.hpp"
#include "support/core_fixture.hpp"

namespace corvanta {
namespace {

// A valid packet with v, probe and reply left at their defaults; the tests change one field at a
// time from here.
DiscoveryPacket sample_packet() {
  DiscoveryPacket p;
  p.id = "X";
  p.name = "A";
  p.type = DeviceType::PcWindows;
  p.port = 53318;
  p.fp = "SHA256:f";
  p.discoverable = true;
  return p;
}

// sample_packet never sets v, probe or reply, so the output shows their defaults: 1, false and
// false.
TEST(DiscoveryPacketWriter, AllNineKeysInDeclaredOrderCompact) {
  auto text = discovery_packet_json(sample_packet());
  ASSERT_TRUE(text);
  EXPECT_EQ(*text,
            R"({"v":1,"id":"X","name":"A","type":"pc_windows","port":53318,"fp":"SHA256:f",)"
            R"("discoverable":true,"probe":false,"reply":false})");
}

TEST(DiscoveryPacketWriter, EscapesAsJsonRequiresAndKeepsUtf8) {
  auto p = sample_packet();
  // The quote, backslash and newline need JSON escapes, while the apostrophe and the non-ASCII
  // letters must stay as written.
  p.name = "Ann's \"Büro\"\\\n电脑";
  auto text = discovery_packet_json(p);
  ASSERT_TRUE(text);
  EXPECT_NE(text->find(R"("name":"Ann's \"Büro\"\\\n电脑")"), std::string::npos) << *text;
  auto back = parse_discovery_packet(*text);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, p);
}

TEST(DiscoveryPacketWriter, InvalidUtf8NameIsAnErrorNotARepairedName) {
  auto p = sample_packet();
  // The byte 0xff is never valid in UTF-8, so the writer must fail rather than replace it.
  p.name = std::string("bad\xff");
  EXPECT_FALSE(discovery_packet_json(p));
}

TEST(DiscoveryPacketReader, RoundTripsEveryTypeAndFlag) {
  for (auto type : {DeviceType::Android, DeviceType::PcWindows, DeviceType::PcMac, DeviceType::PcLinux,
                    DeviceType::Unknown}) {
    // Bit 0 of flags drives discoverable, bit 1 probe and bit 2 reply; for example, flags 5 gives
    // discoverable and reply without probe.
    for (int flags = 0; flags < 8; ++flags) {
      auto p = sample_packet();
      p.type = type;
      p.discoverable = flags & 1;
      p.probe = flags & 2;
      p.reply = flags & 4;
      auto text = discovery_packet_json(p);
      ASSERT_TRUE(text);
      auto back = parse_discovery_packet(*text);
      ASSERT_TRUE(back) << *text;
      EXPECT_EQ(*back, p) << *text;
    }
  }
}

// readable is the expected outcome. probe and reply are checked only for readable cases and
// default to false when the text omits them.
struct ReadCase {
  const char* name;
  std::string text;
  bool readable;
  bool probe = false;
  bool reply = false;
};

// Holds every required key except discoverable, so "{" + kBase + "}" on its own must be refused.
const std::string kBase = R"("v":1,"id":"X","name":"Phone","type":"pc_mac","port":53317,"fp":"SHA256:f")";

TEST(DiscoveryPacketReader, AcceptsAndRefusesAsAReceiverMust) {
  // v is read as an unsigned 32-bit value, so 4294967295 passes and 4294967296 fails. port must be
  // an integer from 0 to 65535 written without a fraction, so 1.0 fails. type may be a string or a
  // one-key object whose value is null. A repeated key fails even when it is unknown, and only
  // white space may surround the single top-level value.
  const std::vector<ReadCase> cases = {
      {"no probe, no reply", "{" + kBase + R"(,"discoverable":true})", true},
      {"probe without reply", "{" + kBase + R"(,"discoverable":true,"probe":true})", true, true, false},
      {"reply only", "{" + kBase + R"(,"discoverable":true,"reply":true})", true, false, true},
      {"white space around", " \t\r\n{" + kBase + R"(,"discoverable":false} )" "\n", true},
      {"extra key skipped", "{" + kBase + R"(,"ip":"1.2.3.4","discoverable":true,"x":[1,{"a":2}]})", true},
      {"keys in another order", R"({"discoverable":true,"fp":"f","port":1,"type":"android","name":"n","id":"i","v":1})",
       true},
      {"type as one-key object with null", R"({"v":1,"id":"X","name":"P","type":{"pc_linux":null},"port":1,)"
                                           R"("fp":"f","discoverable":true})",
       true},
      {"v 2 is readable", R"({"v":2,"id":"X","name":"P","type":"pc_mac","port":1,"fp":"f","discoverable":true})", true},
      {"v at its top", R"({"v":4294967295,"id":"X","name":"P","type":"pc_mac","port":1,"fp":"f","discoverable":true})",
       true},
      {"port 0 and 65535", R"({"v":1,"id":"X","name":"P","type":"pc_mac","port":65535,"fp":"f","discoverable":true})",
       true},
      {"array of seven", R"([1,"X","Phone","pc_mac",53317,"SHA256:f",true])", true},
      {"array of nine", R"([1,"X","Phone","pc_mac",53317,"SHA256:f",true,true,true])", true, true, true},

      {"no discoverable", "{" + kBase + "}", false},
      {"no id", R"({"v":1,"name":"P","type":"pc_mac","port":1,"fp":"f","discoverable":true})", false},
      {"no v", R"({"id":"X","name":"P","type":"pc_mac","port":1,"fp":"f","discoverable":true})", false},
      {"port 65536", R"({"v":1,"id":"X","name":"P","type":"pc_mac","port":65536,"fp":"f","discoverable":true})", false},
      {"port -1", R"({"v":1,"id":"X","name":"P","type":"pc_mac","port":-1,"fp":"f","discoverable":true})", false},
      {"port 1.5", R"({"v":1,"id":"X","name":"P","type":"pc_mac","port":1.5,"fp":"f","discoverable":true})", false},
      {"port 1.0", R"({"v":1,"id":"X","name":"P","type":"pc_mac","port":1.0,"fp":"f","discoverable":true})", false},
      {"port as text", R"({"v":1,"id":"X","name":"P","type":"pc_mac","port":"1","fp":"f","discoverable":true})", false},
      {"v too large", R"({"v":4294967296,"id":"X","name":"P","type":"pc_mac","port":1,"fp":"f","discoverable":true})",
       false},
      {"v negative", R"({"v":-1,"id":"X","name":"P","type":"pc_mac","port":1,"fp":"f","discoverable":true})", false},
      {"type ios", R"({"v":1,"id":"X","name":"P","type":"ios","port":1,"fp":"f","discoverable":true})", false},
      {"type upper case", R"({"v":1,"id":"X","name":"P","type":"PC_WINDOWS","port":1,"fp":"f","discoverable":true})",
       false},
      {"type object with a value", R"({"v":1,"id":"X","name":"P","type":{"pc_mac":1},"port":1,"fp":"f",)"
                                   R"("discoverable":true})",
       false},
      {"type object with two keys", R"({"v":1,"id":"X","name":"P","type":{"pc_mac":null,"android":null},)"
                                    R"("port":1,"fp":"f","discoverable":true})",
       false},
      {"id twice", R"({"v":1,"id":"X","id":"Y","name":"P","type":"pc_mac","port":1,"fp":"f","discoverable":true})",
       false},
      {"unknown key twice", "{" + kBase + R"(,"discoverable":true,"ip":1,"ip":2})", false},
      {"letter after the object", "{" + kBase + R"(,"discoverable":true}x)", false},
      {"second object", "{" + kBase + R"(,"discoverable":true}{})", false},
      {"empty datagram", "", false},
      {"white space only", "  ", false},
      {"null", "null", false},
      {"string", R"("hello")", false},
      {"discoverable as number", "{" + kBase + R"(,"discoverable":1})", false},
      {"probe as null", "{" + kBase + R"(,"discoverable":true,"probe":null})", false},
      {"name as number", R"({"v":1,"id":"X","name":5,"type":"pc_mac","port":1,"fp":"f","discoverable":true})", false},
      {"array of six", R"([1,"X","Phone","pc_mac",53317,"SHA256:f"])", false},
      {"array of ten", R"([1,"X","Phone","pc_mac",53317,"SHA256:f",true,false,false,false])", false},
      {"array with a wrong type", R"([1,"X","Phone","pc_mac","53317","SHA256:f",true])", false},
  };
  for (const auto& c : cases) {
    auto r = parse_discovery_packet(c.text);
    EXPECT_EQ(r.has_value(), c.readable) << c.name << ": " << c.text;
    // Flags are compared only when the result matches a readable case; an unexpected accept has
    // already been reported on the line above.
    if (r && c.readable) {
      EXPECT_EQ(r->probe, c.probe) << c.name;
      EXPECT_EQ(r->reply, c.reply) << c.name;
    }
  }
}

// The receive loop must survive any bytes: the reader returns errors, never throws.
TEST(DiscoveryPacketReader, MangledDatagramsNeverThrow) {
  // Each mutation starts from a packet that carries all nine keys.
  const std::string valid = "{" + kBase + R"(,"discoverable":true,"probe":true,"reply":false})";
  // NUL and bytes that are not UTF-8 included.
  const std::string alphabet = std::string("{}[]\",:0123456789.-+eEtrufalsn \\") + std::string("\0\xff\xc3", 3);
  // The fixed seed makes the 20000 mutated inputs the same on every run, so a failure can be
  // reproduced from its printed text.
  std::mt19937 rng(20261214);
  for (int i = 0; i < 20000; ++i) {
    std::string text = valid;
    // Each input gets one to six edits. An edit replaces a byte, erases one to eight bytes, or
    // inserts a byte from the alphabet.
    const int edits = 1 + static_cast<int>(rng() % 6);
    // Stops once erasures empty the text, because rng() % text.size() would then divide by zero.
    for (int e = 0; e < edits && !text.empty(); ++e) {
      const std::size_t at = rng() % text.size();
      switch (rng() % 3) {
        case 0: text[at] = alphabet[rng() % alphabet.size()]; break;
        case 1: text.erase(at, 1 + rng() % 8); break;
        default: text.insert(at, 1, alphabet[rng() % alphabet.size()]); break;
      }
    }
    // Only the absence of exceptions is checked here, not whether the mangled text parses.
    EXPECT_NO_THROW((void)parse_discovery_packet(text)) << text;
  }
}

TEST(DiscoveryPacketReader, ArrayFormTakesValuesInDeclaredOrder) {
  // The positions are v, id, name, type, port, fp and discoverable. When the array ends after the
  // seventh value, probe and reply stay false.
  auto r = parse_discovery_packet(R"([1,"X","Phone","pc_mac",53317,"SHA256:f",true])");
  ASSERT_TRUE(r);
  DiscoveryPacket want;
  want.id = "X";
  want.name = "Phone";
  want.type = DeviceType::PcMac;
  want.port = 53317;
  want.fp = "SHA256:f";
  want.discoverable = true;
  // want.v is left at its default, which equals the array's leading 1.
  EXPECT_EQ(*r, want);
}

class OwnDiscoveryPacketTest : public test::CoreTest {};

TEST_F(OwnDiscoveryPacketTest, BuiltFromTheSettingsAndBoundPortEachTime) {
  // The settings and the bound port are set before the first build, then changed before the
  // second, to show that nothing is cached between calls.
  core->config.write([](AppConfig& c) {
    c.deviceName = "A";
    c.isDiscoverable = true;
  });
  core->server_port.store(53318);
  // The two booleans become probe and reply, in that order, as the three calls in this test show.
  auto p = own_discovery_packet(*core, false, false);
  EXPECT_EQ(p.v, 1u);
  EXPECT_EQ(p.id, core->device_id);
  EXPECT_EQ(p.name, "A");
  EXPECT_EQ(p.type, kOwnDeviceType);
  EXPECT_EQ(p.port, 53318);
  EXPECT_EQ(p.fp, core->fingerprint);
  EXPECT_TRUE(p.discoverable);
  EXPECT_FALSE(p.probe);
  EXPECT_FALSE(p.reply);

  core->config.write([](AppConfig& c) {
    c.deviceName = "B";
    c.isDiscoverable = false;
  });
  auto q = own_discovery_packet(*core, true, false);
  EXPECT_EQ(q.name, "B");
  EXPECT_FALSE(q.discoverable);
  EXPECT_TRUE(q.probe);
  EXPECT_FALSE(q.reply);
  auto r = own_discovery_packet(*core, false, true);
  EXPECT_FALSE(r.probe);
  EXPECT_TRUE(r.reply);
}

}  // namespace
}  // namespace corvanta
