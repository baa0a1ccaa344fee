#pragma once

#include <string>
#include <vector>

#include <boost/asio/ip/address.hpp>

#include "core/platform/interfaces.hpp"

namespace corvanta {

struct Ipv4Interface {
  boost::asio::ip::address_v4 addr;
  boost::asio::ip::address_v4 broadcast;
  bool operator==(const Ipv4Interface&) const = default;
};

// This machine's IPv4 addresses (no loopback, no 169.254/16) with their broadcast addresses.
std::vector<Ipv4Interface> ipv4_interfaces();
// The same rules over a given listing (tests inject one).
std::vector<Ipv4Interface> ipv4_interfaces_from(const std::vector<platform::RawIpv4Address>& raw);

// Preferred own address by private-range rank; "127.0.0.1" when none.
std::string local_ip();
std::string local_ip_from(const std::vector<Ipv4Interface>& list);
// Rank of an address for local_ip (lower preferred).
int local_ip_rank(const boost::asio::ip::address_v4& addr);

// Whether `addr` is one of this machine's addresses now (loopback always is).
bool is_own_address(const boost::asio::ip::address& addr);

// Whether a remote address belongs to a local network.
bool is_lan_addr(const boost::asio::ip::address& addr);

}  // namespace corvanta
