#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/platform/files.hpp"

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

// Whether this host's IPv4 addresses may have changed, asked without waiting: the system's
// notices of added and removed addresses, read as they come. Not thread-safe.
class AddressWatch {
 public:
  AddressWatch();
  // True when a change was noticed since the last call, and on every call where the system
  // cannot be watched.
  bool changed();

 private:
  FileHandle notices_;
};

}  // namespace corvanta::platform
