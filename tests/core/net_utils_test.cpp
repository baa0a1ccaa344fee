/*
 * Tests three things: which addresses count as LAN, how raw IPv4 interface listings are filtered
 * into usable interfaces with broadcast addresses, and how one local address is ranked and picked.
 * Most checks are tables of text addresses parsed through boost::asio. One test runs against the
 * host's real interfaces and can only check the filtering rules there.
 */
#include <gtest/gtest.h>

#include "core/net/net_utils.hpp"

namespace corvanta {
namespace {

namespace ip = boost::asio::ip;
using platform::RawIpv4Address;

// Converts dotted text to the host-order integer that the raw listing stores.
std::uint32_t v4(const char* text) { return ip::make_address_v4(text).to_uint(); }

Ipv4Interface iface(const char* addr, const char* broadcast) {
  return {ip::make_address_v4(addr), ip::make_address_v4(broadcast)};
}

TEST(IsLanAddr, Table) {
  const std::pair<const char*, bool> cases[] = {
      {"10.1.2.3", true},         {"10.255.255.255", true},    {"127.5.5.5", true},
      {"172.16.0.1", true},       {"172.31.255.255", true},    {"192.168.0.1", true},
      {"169.254.0.1", true},      {"0.0.0.0", true},           {"::1", true},
      {"fe80::1", true},          {"febf::1", true},           {"fc00::1", true},
      {"fdff::1", true},          {"::ffff:192.168.1.5", true}, {"::ffff:10.0.0.1", true},
      {"172.15.255.255", false},  {"172.32.0.1", false},       {"192.169.0.1", false},
      {"192.167.255.255", false}, {"169.253.0.1", false},      {"169.255.0.1", false},
      {"100.64.0.1", false},      {"0.0.0.1", false},          {"8.8.8.8", false},
      {"11.0.0.1", false},        {"9.255.255.255", false},    {"128.0.0.1", false},
      {"fec0::1", false},         {"fe00::1", false},          {"fbff::1", false},
      {"fe7f::1", false},         {"2001:db8::1", false},      {"::", false},
      {"::7f00:1", false},        {"::ffff:8.8.8.8", false},   {"::2", false},
  };
  for (const auto& [text, lan] : cases) EXPECT_EQ(is_lan_addr(ip::make_address(text)), lan) << text;
}

TEST(Ipv4Interfaces, FromRawListing) {
  // Fields are name, address, netmask, optional listed broadcast, loopback flag and up flag.
  // Entries flagged loopback, in 127/8, in 169.254/16 or down are dropped, whatever their other
  // fields say.
  const std::vector<RawIpv4Address> raw = {
      {"lo", v4("127.0.0.1"), v4("255.0.0.0"), std::nullopt, true, true},
      {"eth0", v4("192.168.1.20"), v4("255.255.255.0"), std::nullopt, false, true},
      {"eth1", v4("10.8.3.4"), v4("255.255.0.0"), std::nullopt, false, true},
      {"tun0", v4("172.20.0.9"), 0, std::nullopt, false, true},
      {"eth2", v4("169.254.10.20"), v4("255.255.0.0"), v4("169.254.255.255"), false, true},
      {"wlan0", v4("192.168.7.3"), v4("255.255.255.0"), v4("192.168.7.127"), false, true},
      {"down0", v4("192.168.9.9"), v4("255.255.255.0"), std::nullopt, false, false},
      {"odd", v4("127.0.1.1"), v4("255.0.0.0"), std::nullopt, false, true},    // 127/8 without the flag
      {"lo2", v4("192.168.50.1"), v4("255.255.255.0"), std::nullopt, true, true},  // flagged loopback
      {"eth0:1", v4("192.168.1.21"), v4("255.255.255.0"), std::nullopt, false, true},
  };
  const std::vector<Ipv4Interface> expected = {
      iface("192.168.1.20", "192.168.1.255"),
      iface("10.8.3.4", "10.8.255.255"),
      iface("172.20.0.9", "255.255.255.255"),
      iface("192.168.7.3", "192.168.7.127"),  // the listed broadcast wins over the computed one
      iface("192.168.1.21", "192.168.1.255"),  // same subnet as eth0, still its own entry
  };
  EXPECT_EQ(ipv4_interfaces_from(raw), expected);
  EXPECT_TRUE(ipv4_interfaces_from({}).empty());
}

// Uses the host's real interfaces, so it checks only the filtering: no 127/8 (top byte 127) and no
// 169.254/16 (top 16 bits 0xA9FE).
TEST(Ipv4Interfaces, ThisMachineHasNoLoopbackOrLinkLocal) {
  for (const auto& i : ipv4_interfaces()) {
    EXPECT_NE(i.addr.to_uint() >> 24, 127u) << i.addr;
    EXPECT_NE(i.addr.to_uint() >> 16, 0xA9FEu) << i.addr;
  }
  auto ip = local_ip();
  // local_ip must return text that parses as IPv4.
  EXPECT_FALSE(ip.empty());
  EXPECT_NO_THROW((void)ip::make_address_v4(ip)) << ip;
}

TEST(LocalIp, RankAndChoice) {
  // 192.168/16 ranks 0, 10/8 ranks 1, 172.16/12 ranks 2, link-local 169.254/16 ranks 4, and
  // anything else, public or shared, ranks 3. Lower is preferred.
  const std::pair<const char*, int> ranks[] = {
      {"192.168.0.1", 0}, {"192.168.255.255", 0}, {"10.0.0.1", 1},    {"10.255.255.255", 1},
      {"172.16.0.1", 2},  {"172.31.255.255", 2},  {"172.32.0.1", 3},  {"172.15.0.1", 3},
      {"8.8.8.8", 3},     {"100.64.0.1", 3},      {"169.254.1.1", 4}, {"192.169.0.1", 3},
  };
  for (const auto& [addr, rank] : ranks) EXPECT_EQ(local_ip_rank(ip::make_address_v4(addr)), rank) << addr;

  struct Case {
    std::vector<const char*> addrs;
    const char* expected;
  };
  const Case cases[] = {
      {{"10.0.0.5", "192.168.1.7"}, "192.168.1.7"},
      {{"172.20.1.1", "10.1.1.1"}, "10.1.1.1"},
      {{"172.32.0.1", "8.8.8.8"}, "172.32.0.1"},
      {{"192.168.1.7", "192.168.2.8"}, "192.168.1.7"},  // a tie keeps the first
      {{"169.254.3.3", "8.8.8.8"}, "8.8.8.8"},
      {{"8.8.8.8", "172.16.5.5", "10.0.0.1", "192.168.0.9", "10.0.0.2"}, "192.168.0.9"},
      {{"169.254.3.3"}, "169.254.3.3"},
      {{}, "127.0.0.1"},
  };
  for (const auto& c : cases) {
    std::vector<Ipv4Interface> list;
    // The broadcast plays no part in the choice, so every entry gets the same one.
    for (const char* a : c.addrs) list.push_back(iface(a, "255.255.255.255"));
    EXPECT_EQ(local_ip_from(list), c.expected) << "first of " << c.addrs.size();
  }
}

}  // namespace
}  // namespace corvanta
