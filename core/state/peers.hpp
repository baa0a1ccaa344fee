#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/state/device_info.hpp"

namespace corvanta {

struct AppCore;

using PeerMap = std::unordered_map<std::string, DeviceInfo>;

// Merges a record into the peer map; emits "peers-updated" when the user's view changes.
// isPaired and isTrusted come from the trusted devices alone, never from the caller.
void upsert_peer(AppCore& core, DeviceInfo device);
void emit_peers_updated(AppCore& core);
// Copies sorted by name, byte-wise.
std::vector<DeviceInfo> list_peers(const AppCore& core);
std::optional<DeviceInfo> get_peer(const AppCore& core, std::string_view id);
// This device as peers see it, built afresh.
DeviceInfo self_device_info(const AppCore& core);
// For callers walking the map under its write lock.
PeerMap::iterator erase_peer_entry(PeerMap& peers, PeerMap::iterator it);

}  // namespace corvanta
