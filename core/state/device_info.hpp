#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/util/json.hpp"

namespace corvanta {

enum class DeviceType { Android, PcWindows, PcMac, PcLinux, Unknown };

// What this build reports for itself.
inline constexpr DeviceType kOwnDeviceType = DeviceType::PcLinux;

std::string_view device_type_name(DeviceType t);
std::optional<DeviceType> device_type_from_name(std::string_view name);

// A device as peers exchange it and the user sees it.
struct DeviceInfo {
  std::string id;
  std::string name;
  DeviceType type = DeviceType::Unknown;
  std::string ip;
  std::uint16_t port = 0;
  std::string publicKeyFingerprint;
  std::int64_t lastSeen = 0;
  bool isDiscoverable = true;
  bool isPaired = false;
  bool isTrusted = false;
  bool isManual = false;

  bool operator==(const DeviceInfo&) const = default;
};

// Declared key order (request bodies, datagrams, command answers).
OJson device_info_json(const DeviceInfo& d);
// Generic value, keys in byte-wise order (events, probe answers).
Json device_info_value(const DeviceInfo& d);
inline Json device_info_object(const DeviceInfo& d) { return device_info_value(d); }

// "[...]" of records in declared order.
std::string device_list_json(const std::vector<DeviceInfo>& devices);

// The reading rule for a device a peer describes: six required keys, optional flags with
// their defaults, unknown keys skipped, exact type names, port 0..65535.
Result<DeviceInfo> read_device_info(const Json& value);

// The probe reply reader: as read_device_info, and also a type given as a one-key object
// ({"pc_linux": null}) and the array form of the eleven values in order.
Result<DeviceInfo> device_info_from_value(const Json& value);

}  // namespace corvanta
