#include "core/state/peers.hpp"

#include <algorithm>

#include "core/net/net_utils.hpp"
#include "core/state/app_core.hpp"
#include "core/state/store.hpp"
#include "core/util/ids.hpp"

namespace corvanta {

void upsert_peer(AppCore& core, DeviceInfo device) {
  if (device.id == core.device_id) return;

  // Trust is the table's word only: a peer cannot call itself paired.
  auto trusted = get_trusted_device(core.db, device.id);
  device.isPaired = trusted.has_value();
  device.isTrusted = trusted.has_value();
  if (trusted && device.name.empty()) device.name = trusted->name;
  device.lastSeen = now_ms();

  bool visible = core.peers.write([&](PeerMap& peers) {
    auto it = peers.find(device.id);
    bool changed = it == peers.end() || it->second.ip != device.ip || it->second.port != device.port ||
                   it->second.name != device.name || it->second.isDiscoverable != device.isDiscoverable ||
                   it->second.isPaired != device.isPaired;
    peers.insert_or_assign(device.id, std::move(device));
    return changed;
  });
  if (visible) emit_peers_updated(core);
}

void emit_peers_updated(AppCore& core) {
  Json list = Json::array();
  for (const auto& d : list_peers(core)) list.push_back(device_info_value(d));
  emit_event(core, "peers-updated", std::move(list));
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
