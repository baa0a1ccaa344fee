/*
 * Keeps, per device id, up to kPerDevice addresses it was seen at, sorted freshest first after
 * every change, and picks where a device's listing should point. note and refresh only move
 * lastSeen forward. expire and forget drop entries and remove a device whose list becomes empty.
 * listing_address relies on the freshest-first order the book keeps.
 */
#include "core/state/peer_addresses.hpp"

#include <algorithm>

namespace corvanta {
namespace {

void freshest_first(std::vector<SeenAddress>& v) {
  // stable_sort keeps equal lastSeen values in their current order, so ties are not reshuffled.
  std::stable_sort(v.begin(), v.end(), [](const SeenAddress& a, const SeenAddress& b) { return a.lastSeen > b.lastSeen; });
}

}  // namespace

bool AddressBook::note(const std::string& id, std::string_view ip, std::uint16_t port, std::int64_t now) {
  auto& v = seen_[id];
  auto it = std::find_if(v.begin(), v.end(), [&](const SeenAddress& a) { return a.ip == ip; });
  const bool added = it == v.end();
  if (added) {
    v.push_back({std::string(ip), port, now});
  } else {
    it->port = port;
    it->lastSeen = std::max(it->lastSeen, now);
  }
  freshest_first(v);
  // Truncating after the sort drops the least recently seen addresses.
  if (v.size() > kPerDevice) v.resize(kPerDevice);
  return added;
}

bool AddressBook::refresh(const std::string& id, std::string_view ip, std::int64_t now) {
  auto found = seen_.find(id);
  if (found == seen_.end()) return false;
  auto& v = found->second;
  auto it = std::find_if(v.begin(), v.end(), [&](const SeenAddress& a) { return a.ip == ip; });
  if (it == v.end()) return false;
  it->lastSeen = std::max(it->lastSeen, now);
  freshest_first(v);
  return true;
}

void AddressBook::forget(const std::string& id, std::string_view ip) {
  auto found = seen_.find(id);
  if (found == seen_.end()) return;
  std::erase_if(found->second, [&](const SeenAddress& a) { return a.ip == ip; });
  if (found->second.empty()) seen_.erase(found);
}

void AddressBook::forget_device(const std::string& id) { seen_.erase(id); }

std::optional<SeenAddress> AddressBook::find(const std::string& id, std::string_view ip) const {
  auto found = seen_.find(id);
  if (found == seen_.end()) return std::nullopt;
  for (const auto& a : found->second) {
    if (a.ip == ip) return a;
  }
  return std::nullopt;
}

std::vector<SeenAddress> AddressBook::addresses(const std::string& id) const {
  auto found = seen_.find(id);
  return found == seen_.end() ? std::vector<SeenAddress>{} : found->second;
}

void AddressBook::expire(std::int64_t now, std::int64_t max_age) {
  for (auto it = seen_.begin(); it != seen_.end();) {
    // Signed difference: a lastSeen ahead of now gives a negative age and is kept. With max_age
    // 1000, an address seen exactly 1000 ms ago is dropped.
    std::erase_if(it->second, [&](const SeenAddress& a) { return now - a.lastSeen >= max_age; });
    it = it->second.empty() ? seen_.erase(it) : std::next(it);
  }
}

std::optional<SeenAddress> listing_address(const std::vector<SeenAddress>& seen, std::string_view listed_ip,
                                           std::int64_t now, std::int64_t stale_after) {
  if (seen.empty()) return std::nullopt;
  auto current = std::find_if(seen.begin(), seen.end(), [&](const SeenAddress& a) { return a.ip == listed_ip; });
  // For example, with stale_after 3000, a listed address heard 1000 ms ago stays. If it was heard
  // 3000 ms ago or is absent, the freshest address at the front wins.
  if (current != seen.end() && now - current->lastSeen < stale_after) return *current;
  return seen.front();
}

}  // namespace corvanta
