#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/state/device_info.hpp"
#include "core/state/peer_addresses.hpp"

namespace corvanta {

struct AppCore;

using PeerMap = std::unordered_map<std::string, DeviceInfo>;

// The peers this device knows: the listing (one address each, the one files and chat go to)
// and every address each listed device showed itself from lately.
struct PeerTable {
  PeerMap listed;
  AddressBook seen;
};

// An address counts as where a device is while it was heard within this long; a learnt
// listing with no such address left goes.
inline constexpr std::int64_t kAddressLifetimeMs = 30'000;
// The listing stays at an address heard within this long (two announcements and a margin),
// even when the device shows itself elsewhere too.
inline constexpr std::int64_t kListingStaleMs = 11'000;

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

// Merges a record into the peer map and notes its address; emits "peers-updated" when the
// user's view changes. isPaired and isTrusted come from the trusted devices alone, never from
// the caller. When the device showed itself at a new address while its listing stays at
// another, returns that listed address: worth asking whether the device is still there.
std::optional<SeenAddress> upsert_peer(AppCore& core, DeviceInfo device);
// Merges a peer met through a request it made to this device (`device.ip` is where the request
// came from). A trusted peer is never learnt at a new address from a request: a request from
// an address where it is known keeps it listed there, one from elsewhere merges nothing (the
// caller may ask that address itself, see confirm_paired_request).
void upsert_requesting_peer(AppCore& core, DeviceInfo device);
// Lists the device at the address a probe of this device's found it at, and points the listing
// there: it answered just now.
void note_confirmed_address(AppCore& core, DeviceInfo device);
// The device did not answer at `ip`: that address is no longer one of its own. The listing
// moves to another address when one is left.
void forget_peer_address(AppCore& core, std::string_view device_id, std::string_view ip);
// The addresses the device showed itself from within kAddressLifetimeMs, freshest first.
std::vector<SeenAddress> peer_addresses(const AppCore& core, std::string_view device_id);
// Whether the device is known at `ip`: its listing's address, or one it showed itself from
// within kAddressLifetimeMs.
bool known_at(const AppCore& core, std::string_view device_id, std::string_view ip);
// Whether `device_id` is a trusted device that this device knows at `ip`. The protocol carries
// no proof of a key, so the known addresses are all that tell a paired device from a stranger
// using its id: from anywhere else a request under a trusted id is a stranger's.
bool trusted_peer_at(AppCore& core, std::string_view device_id, std::string_view ip);
// Whether `ip` is where this device knows some trusted device.
bool is_trusted_peer_address(AppCore& core, std::string_view ip);
// Drops addresses not heard for kAddressLifetimeMs and learnt listings left without one (or
// silent as long); a listing whose address went moves to another.
struct ExpiredPeers {
  std::size_t removed = 0;
  bool moved = false;
};
ExpiredPeers expire_peer_table(PeerTable& table, std::int64_t now);
// Tells the page the current list, at once or (in a burst) at the end of the window.
void emit_peers_updated(AppCore& core);
// Copies sorted by name, byte-wise.
std::vector<DeviceInfo> list_peers(const AppCore& core);
std::optional<DeviceInfo> get_peer(const AppCore& core, std::string_view id);
// This device as peers see it, built afresh.
DeviceInfo self_device_info(const AppCore& core);
// For callers walking the listing under the table's write lock: the addresses go with it.
PeerMap::iterator erase_peer_entry(PeerTable& table, PeerMap::iterator it);

}  // namespace corvanta
