#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include <boost/asio/ip/address_v4.hpp>

#include "core/state/device_info.hpp"
#include "core/util/error.hpp"

namespace corvanta {

struct AppCore;

inline constexpr std::uint16_t kDiscoveryPort = 53317;
// Largest JSON text a discovery round sends.
inline constexpr std::size_t kMaxDiscoveryPacket = 1400;
// The receive buffer; a longer datagram is dropped unread.
inline constexpr std::size_t kDiscoveryRecvBuffer = 2800;
inline const boost::asio::ip::address_v4 kDiscoveryMulticastGroup{0xE00000A7};  // 224.0.0.167
inline constexpr std::uint32_t kDiscoveryPacketVersion = 1;

// One discovery datagram: a device describing itself.
struct DiscoveryPacket {
  std::uint32_t v = kDiscoveryPacketVersion;
  std::string id;
  std::string name;
  DeviceType type = DeviceType::Unknown;
  std::uint16_t port = 0;
  std::string fp;
  bool discoverable = false;
  bool probe = false;
  bool reply = false;

  bool operator==(const DiscoveryPacket&) const = default;
};

// Compact JSON, all nine keys in declared order; the callers send nothing on an error.
Result<std::string> discovery_packet_json(const DiscoveryPacket& packet);
// The receiver's strict reader: an object (or the array of the values in order) and
// nothing after it. Any `v` is read; the receive filter drops the others.
Result<DiscoveryPacket> parse_discovery_packet(std::string_view bytes);
// This device's packet, built afresh from the settings and the bound port.
DiscoveryPacket own_discovery_packet(const AppCore& core, bool probe, bool reply);

}  // namespace corvanta
