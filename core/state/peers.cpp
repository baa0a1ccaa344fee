/*
 * Maintains the table of listed peers and the address book of where each was seen, and tells the
 * window when the listing changes. Every update goes through merge_peer under the table's write
 * lock. It takes trust from the trusted-device store, notes the address, picks the listed address
 * and reports whether a visible field changed. emit_peers_updated runs after the lock is released
 * and paces peers-updated events into bursts per window, followed by one trailing list. Lookups
 * such as known_at and is_trusted_peer_address read the table, then check trust in the store with
 * no lock held. expire_peer_table drops silent learnt peers and repoints listings at addresses
 * still held.
 */
#include "core/state/peers.hpp"

#include <algorithm>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/net/net_utils.hpp"
#include "core/state/app_core.hpp"
#include "core/state/runtime.hpp"
#include "core/state/store.hpp"
#include "core/util/ids.hpp"

namespace corvanta {
namespace {

using Clock = std::chrono::steady_clock;

// Makes room for a new id under the table's write lock: past the cap the longest-silent learnt
// peer goes, an unpaired one before any paired one.
void make_room_for(PeerTable& table, const std::string& id) {
  PeerMap& peers = table.listed;
  // An id already listed needs no room. Manual peers are neither counted nor evicted.
  if (peers.contains(id)) return;
  std::size_t learnt = 0;
  auto oldest = peers.end();
  // Pair ordering puts unpaired (false) before paired, then the smaller lastSeen first, so the
  // minimum is the one evicted.
  auto rank = [](const DeviceInfo& d) { return std::pair{d.isPaired, d.lastSeen}; };
  for (auto it = peers.begin(); it != peers.end(); ++it) {
    if (it->second.isManual) continue;
    ++learnt;
    if (oldest == peers.end() || rank(it->second) < rank(oldest->second)) oldest = it;
  }
  // One entry is evicted when learnt peers have reached kMaxLearntPeers, so adding the new id
  // keeps the count at the cap.
  if (learnt >= kMaxLearntPeers && oldest != peers.end()) erase_peer_entry(table, oldest);
}

bool fresh(const SeenAddress& a, std::int64_t now) { return now - a.lastSeen < kAddressLifetimeMs; }

// Only ip, port, name, isDiscoverable and isPaired count, so a merge that changes only lastSeen
// emits no event.
bool listing_differs(const PeerMap& peers, const DeviceInfo& device) {
  auto it = peers.find(device.id);
  return it == peers.end() || it->second.ip != device.ip || it->second.port != device.port ||
         it->second.name != device.name || it->second.isDiscoverable != device.isDiscoverable ||
         it->second.isPaired != device.isPaired;
}

void send_peer_list(AppCore& core) {
  Json list = Json::array();
  for (const auto& d : list_peers(core)) list.push_back(device_info_value(d));
  emit_event(core, "peers-updated", std::move(list));
}

boost::asio::awaitable<void> trailing_peer_list(std::weak_ptr<AppCore> weak, Clock::time_point due) {
  // The wait's error result is discarded; the list is sent whenever the wait ends and the core
  // still exists.
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, due);
  (void)co_await timer.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
  auto core = weak.lock();
  if (!core) co_return;
  // Opens a new window at send time, with this send counted as its first.
  core->peers_event_pace.write([](PeersEventPace& pace) {
    pace.trailing = false;
    pace.window_start = Clock::now();
    pace.sent = 1;
  });
  send_peer_list(*core);  // the list as it is now, after every change it stands for
}

enum class MergeKind {
  Seen,       // announced, answered a probe, added or paired: its address is noted
  Request,    // a request it made: a trusted device is refreshed only where it is known
  Confirmed,  // answered this device's probe just now: the listing moves there
};

struct Merged {
  bool visible = false;
  std::optional<SeenAddress> recheck;
};

Merged merge_peer(AppCore& core, DeviceInfo device, MergeKind kind) {
  // The device's own id is never listed.
  if (device.id == core.device_id) return {};

  // Trust is the table's word only: a peer cannot call itself paired.
  auto trusted = get_trusted_device(core.db, device.id);
  device.isPaired = trusted.has_value();
  device.isTrusted = trusted.has_value();
  if (trusted && device.name.empty()) device.name = trusted->name;
  const std::int64_t now = now_ms();
  device.lastSeen = now;

  Merged out;
  out.visible = core.peers.write([&](PeerTable& table) {
    auto it = table.listed.find(device.id);
    if (kind == MergeKind::Request && trusted) {
      const bool listed_here = it != table.listed.end() && it->second.ip == device.ip;
      auto seen = table.seen.find(device.id, device.ip);
      // A trusted device's request is merged only if the device is listed at this ip, or listed
      // and freshly seen there. Otherwise nothing is noted and no event is sent.
      if (!listed_here && !(it != table.listed.end() && seen && fresh(*seen, now))) return false;
      // Where it is known, the port it was known at: a request carries only its word.
      device.port = listed_here ? it->second.port : seen->port;
      device.isManual = it->second.isManual;  // and whether the user gave that address
    }
    // An address the user gave keeps its port: answering elsewhere on that host does not move it.
    if (kind == MergeKind::Confirmed && it != table.listed.end() && it->second.isManual && it->second.ip == device.ip) {
      device.port = it->second.port;
    }
    const bool added = table.seen.note(device.id, device.ip, device.port, now);
    // For a device listed at another ip, listing_address keeps the listing on the old address
    // while it is still heard, and otherwise moves it. Confirmed skips this and moves the listing
    // to the answering ip.
    if (it != table.listed.end() && it->second.ip != device.ip && kind != MergeKind::Confirmed) {
      auto place = listing_address(table.seen.addresses(device.id), it->second.ip, now, kListingStaleMs);
      if (place && place->ip == it->second.ip) {
        // A new address appeared but the listing stays put, so the kept address is returned for
        // the caller to check.
        if (added) out.recheck = *place;
        device.ip = place->ip;
        device.port = place->port;
      } else if (place) {
        device.ip = place->ip;
        device.port = place->port;
      }
    }
    // Room is made before the insert; a manual peer never evicts others.
    if (!device.isManual) make_room_for(table, device.id);
    // Computed before insert_or_assign replaces the old listing.
    const bool changed = listing_differs(table.listed, device);
    table.listed.insert_or_assign(device.id, std::move(device));
    return changed;
  });
  // Emitted after the write lock is released, because sending the list reads the table again.
  if (out.visible) emit_peers_updated(core);
  return out;
}

}  // namespace

std::optional<SeenAddress> upsert_peer(AppCore& core, DeviceInfo device) {
  return merge_peer(core, std::move(device), MergeKind::Seen).recheck;
}

void upsert_requesting_peer(AppCore& core, DeviceInfo device) { merge_peer(core, std::move(device), MergeKind::Request); }

void note_confirmed_address(AppCore& core, DeviceInfo device) {
  auto known = get_peer(core, device.id);
  // Carries over the listing's manual flag, so a confirmed answer keeps a port the user gave.
  device.isManual = known && known->isManual;
  merge_peer(core, std::move(device), MergeKind::Confirmed);
}

void forget_peer_address(AppCore& core, std::string_view device_id, std::string_view ip) {
  const std::string id(device_id);
  const bool visible = core.peers.write([&](PeerTable& table) {
    table.seen.forget(id, ip);
    auto it = table.listed.find(id);
    if (it == table.listed.end() || it->second.ip != ip) return false;
    auto left = table.seen.addresses(id);
    if (left.empty()) return false;  // nowhere else to point; expiry decides
    // Repoints the listing to the freshest remaining address without checking its age.
    it->second.ip = left.front().ip;
    it->second.port = left.front().port;
    return true;
  });
  if (visible) emit_peers_updated(core);
}

std::vector<SeenAddress> peer_addresses(const AppCore& core, std::string_view device_id) {
  const std::int64_t now = now_ms();
  auto all = core.peers.read([&](const PeerTable& table) { return table.seen.addresses(std::string(device_id)); });
  // Only addresses seen within kAddressLifetimeMs are returned.
  std::erase_if(all, [&](const SeenAddress& a) { return !fresh(a, now); });
  return all;
}

bool known_at(const AppCore& core, std::string_view device_id, std::string_view ip) {
  const std::int64_t now = now_ms();
  const std::string id(device_id);
  return core.peers.read([&](const PeerTable& table) {
    auto it = table.listed.find(id);
    if (it == table.listed.end()) return false;
    // The listed address counts however old it is; other addresses count only while fresh.
    if (it->second.ip == ip) return true;
    auto seen = table.seen.find(id, ip);
    return seen && fresh(*seen, now);
  });
}

bool trusted_peer_at(AppCore& core, std::string_view device_id, std::string_view ip) {
  return known_at(core, device_id, ip) && get_trusted_device(core.db, device_id).has_value();
}

bool is_trusted_peer_address(AppCore& core, std::string_view ip) {
  const std::int64_t now = now_ms();
  // Ids are collected under the read lock, and the store is asked after the lock is released.
  auto listed = core.peers.read([&](const PeerTable& table) {
    std::vector<std::string> ids;
    for (const auto& [id, d] : table.listed) {
      if (!d.isTrusted) continue;
      auto seen = table.seen.find(id, ip);
      if (d.ip == ip || (seen && fresh(*seen, now))) ids.push_back(id);
    }
    return ids;
  });
  // The listing's flag is the last merge's view; the table has the word now.
  return std::any_of(listed.begin(), listed.end(),
                     [&](const std::string& id) { return get_trusted_device(core.db, id).has_value(); });
}

void emit_peers_updated(AppCore& core) {
  auto runtime = runtime_of(core);
  auto weak = core.weak_from_this();
  // Without a runtime to run the timer, or when the core is not owned by a shared_ptr, every
  // change is sent at once.
  if (!runtime || weak.expired()) {
    send_peer_list(core);  // nothing to pace on
    return;
  }
  enum class Step { Now, Later, Nothing };
  Clock::time_point due;
  const Step step = core.peers_event_pace.write([&](PeersEventPace& pace) {
    if (pace.trailing) return Step::Nothing;  // the list due at the window's end will show this too
    const auto now = Clock::now();
    if (now - pace.window_start >= kPeersEventWindow) {
      pace.window_start = now;
      pace.sent = 0;
    }
    // For example, if kPeersEventBurst were 3, the first three changes in a window send at once.
    // The fourth schedules one list for the window's end, and later ones send nothing until it
    // runs.
    if (pace.sent < kPeersEventBurst) {
      ++pace.sent;
      return Step::Now;
    }
    pace.trailing = true;
    due = pace.window_start + kPeersEventWindow;
    return Step::Later;
  });
  if (step == Step::Now) send_peer_list(core);
  if (step == Step::Later) spawn_on(runtime->executor(), trailing_peer_list(std::move(weak), due));
}

std::vector<DeviceInfo> list_peers(const AppCore& core) {
  auto out = core.peers.read([](const PeerTable& table) {
    std::vector<DeviceInfo> v;
    v.reserve(table.listed.size());
    for (const auto& [id, d] : table.listed) v.push_back(d);
    return v;
  });
  // Sorted by name; equal names keep the table's iteration order.
  std::stable_sort(out.begin(), out.end(), [](const DeviceInfo& a, const DeviceInfo& b) { return a.name < b.name; });
  return out;
}

std::optional<DeviceInfo> get_peer(const AppCore& core, std::string_view id) {
  return core.peers.read([&](const PeerTable& table) -> std::optional<DeviceInfo> {
    auto it = table.listed.find(std::string(id));
    if (it == table.listed.end()) return std::nullopt;
    return it->second;
  });
}

DeviceInfo self_device_info(const AppCore& core) {
  DeviceInfo d;
  d.id = core.device_id;
  d.type = kOwnDeviceType;
  d.port = core.server_port.load();
  d.publicKeyFingerprint = core.fingerprint;
  d.lastSeen = now_ms();
  core.config.read([&](const AppConfig& c) {
    d.name = c.deviceName;
    d.isDiscoverable = c.isDiscoverable;
    // local_ip is called while the config read lock is held.
    d.ip = local_ip();
  });
  return d;
}

PeerMap::iterator erase_peer_entry(PeerTable& table, PeerMap::iterator it) {
  // Also drops the device's addresses, and returns the next iterator so loops can keep erasing.
  table.seen.forget_device(it->first);
  return table.listed.erase(it);
}

ExpiredPeers expire_peer_table(PeerTable& table, std::int64_t now) {
  // The book is expired first, so the loop below sees only addresses still within their lifetime.
  table.seen.expire(now, kAddressLifetimeMs);
  ExpiredPeers out;
  for (auto it = table.listed.begin(); it != table.listed.end();) {
    DeviceInfo& d = it->second;
    // Signed difference: a lastSeen in the future never expires.
    if (!d.isManual && now - d.lastSeen >= kAddressLifetimeMs) {
      it = erase_peer_entry(table, it);
      ++out.removed;
      continue;
    }
    // A listing whose address has expired moves to the freshest one left and sets moved. With none
    // left, it keeps its address.
    if (!table.seen.find(it->first, d.ip)) {
      auto left = table.seen.addresses(it->first);
      if (!left.empty()) {
        d.ip = left.front().ip;
        d.port = left.front().port;
        out.moved = true;
      }
    }
    ++it;
  }
  return out;
}

}  // namespace corvanta
