/*
 * Lists the host's IPv4 addresses through getifaddrs, converted to host byte order. AddressWatch
 * subscribes a non-blocking netlink route socket to IPv4 address notices. Each changed() call
 * drains that socket without waiting. When the socket cannot be set up, changed() always reports a
 * change, so callers fall back to asking every time.
 */
#include "core/platform/interfaces.hpp"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>

#include <memory>

namespace corvanta::platform {
namespace {

// The caller must pass an AF_INET sockaddr. The netmask and broadcast entries of an IPv4 address
// are read with the same layout.
std::uint32_t ipv4_of(const sockaddr* sa) {
  return ntohl(reinterpret_cast<const sockaddr_in*>(sa)->sin_addr.s_addr);
}

}  // namespace

std::vector<RawIpv4Address> list_ipv4_addresses() {
  ifaddrs* head = nullptr;
  if (getifaddrs(&head) != 0) return {};
  // The unique_ptr frees the whole list on every return path.
  std::unique_ptr<ifaddrs, decltype(&freeifaddrs)> owner(head, &freeifaddrs);

  std::vector<RawIpv4Address> out;
  for (const ifaddrs* ifa = head; ifa != nullptr; ifa = ifa->ifa_next) {
    // Entries without an address, and those of other families, are skipped.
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

AddressWatch::AddressWatch() {
  // Any failure leaves notices_ invalid, which changed() treats as "always changed".
  FileHandle fd(::socket(AF_NETLINK, SOCK_RAW | SOCK_NONBLOCK | SOCK_CLOEXEC, NETLINK_ROUTE));
  if (!fd.valid()) return;
  sockaddr_nl local{};
  local.nl_family = AF_NETLINK;
  local.nl_groups = RTMGRP_IPV4_IFADDR;
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) return;
  notices_ = std::move(fd);
}

bool AddressWatch::changed() {
  if (!notices_.valid()) return true;
  bool any = false;
  char buf[512];
  while (true) {
    // Only whether something came counts: longer notices are cut.
    ssize_t n = ::recv(notices_.get(), buf, sizeof buf, MSG_DONTWAIT | MSG_TRUNC);
    if (n >= 0) {
      any = true;
      continue;
    }
    if (errno == EINTR) continue;
    // ENOBUFS: notices were lost, so something changed.
    if (errno != EAGAIN && errno != EWOULDBLOCK) any = true;
    // After an overflow the queue may still hold notices, so reading goes on until EAGAIN.
    if (errno == ENOBUFS) continue;
    return any;
  }
}

}  // namespace corvanta::platform
