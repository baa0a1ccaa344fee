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

// Makes room for a new id under the map's write lock: past the cap the longest-silent learnt
// peer goes, an unpaired one before any paired one.
void make_room_for(PeerMap& peers, const std::string& id) {
  if (peers.contains(id)) return;
  std::size_t learnt = 0;
  auto oldest = peers.end();
  auto rank = [](const DeviceInfo& d) { return std::pair{d.isPaired, d.lastSeen}; };
  for (auto it = peers.begin(); it != peers.end(); ++it) {
    if (it->second.isManual) continue;
    ++learnt;
    if (oldest == peers.end() || rank(it->second) < rank(oldest->second)) oldest = it;
  }
  if (learnt >= kMaxLearntPeers && oldest != peers.end()) erase_peer_entry(peers, oldest);
}

void send_peer_list(AppCore& core) {
  Json list = Json::array();
  for (const auto& d : list_peers(core)) list.push_back(device_info_value(d));
  emit_event(core, "peers-updated", std::move(list));
}

boost::asio::awaitable<void> trailing_peer_list(std::weak_ptr<AppCore> weak, Clock::time_point due) {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, due);
  (void)co_await timer.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
  auto core = weak.lock();
  if (!core) co_return;
  core->peers_event_pace.write([](PeersEventPace& pace) {
    pace.trailing = false;
    pace.window_start = Clock::now();
    pace.sent = 1;
  });
  send_peer_list(*core);  // the list as it is now, after every change it stands for
}

// The merge of both kinds of upsert. `from_request`: the record comes from a request made to
// this device, which never sets a trusted peer's address.
void merge_peer(AppCore& core, DeviceInfo device, bool from_request) {
  if (device.id == core.device_id) return;

  // Trust is the table's word only: a peer cannot call itself paired.
  auto trusted = get_trusted_device(core.db, device.id);
  device.isPaired = trusted.has_value();
  device.isTrusted = trusted.has_value();
  if (trusted && device.name.empty()) device.name = trusted->name;
  device.lastSeen = now_ms();
  const bool keep_address = from_request && trusted;

  bool visible = core.peers.write([&](PeerMap& peers) {
    auto it = peers.find(device.id);
    if (keep_address) {
      if (it == peers.end() || it->second.ip != device.ip) return false;
      device.port = it->second.port;
      device.isManual = it->second.isManual;  // and whether the user gave that address
    }
    if (!device.isManual) make_room_for(peers, device.id);
    it = peers.find(device.id);
    bool changed = it == peers.end() || it->second.ip != device.ip || it->second.port != device.port ||
                   it->second.name != device.name || it->second.isDiscoverable != device.isDiscoverable ||
                   it->second.isPaired != device.isPaired;
    peers.insert_or_assign(device.id, std::move(device));
    return changed;
  });
  if (visible) emit_peers_updated(core);
}

}  // namespace

void upsert_peer(AppCore& core, DeviceInfo device) { merge_peer(core, std::move(device), false); }

void upsert_requesting_peer(AppCore& core, DeviceInfo device) { merge_peer(core, std::move(device), true); }

bool trusted_peer_at(AppCore& core, std::string_view device_id, std::string_view ip) {
  auto known = get_peer(core, device_id);
  return known && known->ip == ip && get_trusted_device(core.db, device_id).has_value();
}

bool is_trusted_peer_address(AppCore& core, std::string_view ip) {
  auto listed = core.peers.read([&](const PeerMap& peers) {
    std::vector<std::string> ids;
    for (const auto& [id, d] : peers) {
      if (d.isTrusted && d.ip == ip) ids.push_back(id);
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
  auto out = core.peers.read([](const PeerMap& peers) {
    std::vector<DeviceInfo> v;
    v.reserve(peers.size());
    for (const auto& [id, d] : peers) v.push_back(d);
    return v;
  });
  std::stable_sort(out.begin(), out.end(), [](const DeviceInfo& a, const DeviceInfo& b) { return a.name < b.name; });
  return out;
}

std::optional<DeviceInfo> get_peer(const AppCore& core, std::string_view id) {
  return core.peers.read([&](const PeerMap& peers) -> std::optional<DeviceInfo> {
    auto it = peers.find(std::string(id));
    if (it == peers.end()) return std::nullopt;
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
    d.ip = local_ip();
  });
  return d;
}

PeerMap::iterator erase_peer_entry(PeerMap& peers, PeerMap::iterator it) { return peers.erase(it); }

}  // namespace corvanta
