#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace corvanta::platform {

// One IPv4 address as the system lists it (host byte order).
struct RawIpv4Address {
  std::string interface_name;
  std::uint32_t addr = 0;
  std::uint32_t netmask = 0;                 // 0 when unknown
  std::optional<std::uint32_t> broadcast;    // only where the interface has IFF_BROADCAST
  bool loopback = false;
  bool up = true;
};

// getifaddrs, in listing order; empty when the system cannot be asked.
std::vector<RawIpv4Address> list_ipv4_addresses();

}  // namespace corvanta::platform
