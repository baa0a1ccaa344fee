#include "core/platform/interfaces.hpp"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <memory>

namespace corvanta::platform {
namespace {

std::uint32_t ipv4_of(const sockaddr* sa) {
  return ntohl(reinterpret_cast<const sockaddr_in*>(sa)->sin_addr.s_addr);
}

}  // namespace

std::vector<RawIpv4Address> list_ipv4_addresses() {
  ifaddrs* head = nullptr;
  if (getifaddrs(&head) != 0) return {};
  std::unique_ptr<ifaddrs, decltype(&freeifaddrs)> owner(head, &freeifaddrs);

  std::vector<RawIpv4Address> out;
  for (const ifaddrs* ifa = head; ifa != nullptr; ifa = ifa->ifa_next) {
    if (ifa->ifa_addr == nullptr || ifa->ifa_addr->sa_family != AF_INET) continue;
    RawIpv4Address a;
    a.interface_name = ifa->ifa_name ? ifa->ifa_name : "";
    a.addr = ipv4_of(ifa->ifa_addr);
    if (ifa->ifa_netmask != nullptr) a.netmask = ipv4_of(ifa->ifa_netmask);
    // ifa_broadaddr shares its storage with the point-to-point peer; the flag tells which.
    if ((ifa->ifa_flags & IFF_BROADCAST) && ifa->ifa_broadaddr != nullptr) a.broadcast = ipv4_of(ifa->ifa_broadaddr);
    a.loopback = (ifa->ifa_flags & IFF_LOOPBACK) != 0;
    a.up = (ifa->ifa_flags & IFF_UP) != 0;
    out.push_back(std::move(a));
  }
  return out;
}

}  // namespace corvanta::platform
