#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/state/device_info.hpp"

namespace corvanta {

struct AppCore;

using PeerMap = std::unordered_map<std::string, DeviceInfo>;

// Peers learnt from the network (all but manual ones) that the map holds at most: a new id
// past it evicts the longest-silent one, unpaired ones first.
inline constexpr std::size_t kMaxLearntPeers = 1024;

// "peers-updated" of a burst: up to kPeersEventBurst lists go out at once in a window, then
// one more at the window's end carrying the list as it is then.
inline constexpr std::size_t kPeersEventBurst = 8;
inline constexpr std::chrono::milliseconds kPeersEventWindow{1000};

struct PeersEventPace {
  std::chrono::steady_clock::time_point window_start{};
  std::size_t sent = 0;
  bool trailing = false;  // a list is due at the window's end
};

// Merges a record into the peer map; emits "peers-updated" when the user's view changes.
// isPaired and isTrusted come from the trusted devices alone, never from the caller.
void upsert_peer(AppCore& core, DeviceInfo device);
// Tells the page the current list, at once or (in a burst) at the end of the window.
void emit_peers_updated(AppCore& core);
// Copies sorted by name, byte-wise.
std::vector<DeviceInfo> list_peers(const AppCore& core);
std::optional<DeviceInfo> get_peer(const AppCore& core, std::string_view id);
// This device as peers see it, built afresh.
DeviceInfo self_device_info(const AppCore& core);
// For callers walking the map under its write lock.
PeerMap::iterator erase_peer_entry(PeerMap& peers, PeerMap::iterator it);

}  // namespace corvanta
