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
// Merges a peer met through a request it made to this device (`device.ip` is where the request
// came from). A trusted peer's address is where this device sends its files and is never taken
// from a request: it keeps what discovery, a probe this device made or pairing gave it, and a
// request from any other address merges nothing.
void upsert_requesting_peer(AppCore& core, DeviceInfo device);
// Whether `device_id` is a trusted device that this device knows at `ip`. The protocol carries
// no proof of a key, so the known address is all that tells a paired device from a stranger
// using its id: from anywhere else a request under a trusted id is a stranger's.
bool trusted_peer_at(AppCore& core, std::string_view device_id, std::string_view ip);
// Whether `ip` is where this device knows some trusted device.
bool is_trusted_peer_address(AppCore& core, std::string_view ip);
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
