/*
 * Reads this machine's IPv4 addresses from the platform listing and filters them into address and
 * broadcast pairs. It picks one preferred own address by block rank and sorts remote addresses
 * into own or local-network. The `*_from` forms hold the rules and take the listing as input; the
 * plain forms feed them the live listing.
 */
#include "core/net/net_utils.hpp"

namespace corvanta {

namespace ip = boost::asio::ip;

namespace {

bool in_net(std::uint32_t addr, std::uint32_t net, int prefix) {
  // A 32-bit shift by 32 is undefined, so prefix 0 is mapped to an empty mask; prefix 12 keeps the
  // top 12 bits. `net` must have its host bits clear to match.
  std::uint32_t mask = prefix == 0 ? 0 : ~std::uint32_t{0} << (32 - prefix);
  return (addr & mask) == net;
}

bool is_lan_v4(std::uint32_t a) {
  return a == 0 || in_net(a, 0x0A000000, 8) || in_net(a, 0x7F000000, 8) || in_net(a, 0xAC100000, 12) ||
         in_net(a, 0xC0A80000, 16) || in_net(a, 0xA9FE0000, 16);
}

}  // namespace

std::vector<Ipv4Interface> ipv4_interfaces_from(const std::vector<platform::RawIpv4Address>& raw) {
  std::vector<Ipv4Interface> out;
  for (const auto& r : raw) {
    if (r.loopback || !r.up || in_net(r.addr, 0x7F000000, 8) || in_net(r.addr, 0xA9FE0000, 16)) continue;
    std::uint32_t broadcast = r.broadcast.value_or(r.addr | ~r.netmask);
    out.push_back({ip::address_v4(r.addr), ip::address_v4(broadcast)});
  }
  return out;
}

std::vector<Ipv4Interface> ipv4_interfaces() { return ipv4_interfaces_from(platform::list_ipv4_addresses()); }

int local_ip_rank(const ip::address_v4& addr) {
  std::uint32_t a = addr.to_uint();
  if (in_net(a, 0xC0A80000, 16)) return 0;
  if (in_net(a, 0x0A000000, 8)) return 1;
  if (in_net(a, 0xAC100000, 12)) return 2;
  if (in_net(a, 0xA9FE0000, 16)) return 4;
  return 3;
}

std::string local_ip_from(const std::vector<Ipv4Interface>& list) {
  if (list.empty()) return "127.0.0.1";
  const Ipv4Interface* best = &list.front();
  for (const auto& i : list) {
    // The strict comparison keeps the earliest entry among equal ranks.
    if (local_ip_rank(i.addr) < local_ip_rank(best->addr)) best = &i;
  }
  return best->addr.to_string();
}

std::string local_ip() { return local_ip_from(ipv4_interfaces()); }

bool is_own_address(const ip::address& addr) {
  if (addr.is_loopback()) return true;
  if (!addr.is_v4()) return false;
  const std::uint32_t wanted = addr.to_v4().to_uint();
  // Compares against the unfiltered listing, so down interfaces count too.
  for (const auto& raw : platform::list_ipv4_addresses()) {
    if (raw.addr == wanted) return true;
  }
  return false;
}

bool is_lan_addr(const ip::address& addr) {
  if (addr.is_v4()) return is_lan_v4(addr.to_v4().to_uint());
  const ip::address_v6 v6 = addr.to_v6();
  if (v6.is_loopback()) return true;
  auto b = v6.to_bytes();
  unsigned g0 = (unsigned{b[0]} << 8) | b[1];
  // Reached only for a non-loopback address; a v4-mapped address has a zero first group, so it
  // falls through to the next check.
  if (g0 != 0) return (g0 & 0xFFC0) == 0xFE80 || (g0 & 0xFE00) == 0xFC00;
  if (v6.is_v4_mapped()) return is_lan_v4(ip::make_address_v4(ip::v4_mapped, v6).to_uint());
  return false;
}

}  // namespace corvanta
