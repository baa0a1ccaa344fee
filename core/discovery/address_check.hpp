#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "core/state/peer_addresses.hpp"

namespace corvanta {

struct AppCore;

// A request under a paired device's id came from `ip`, where this device does not know it
// (after a restart of either side, a new address, a network without broadcast). This device
// asks for itself: first at the addresses where it knows the device, and while the device
// answers at one of them the request stays a stranger's; the addresses that no longer answer
// are forgotten. Then it probes `ip` (at `port`, else the port the device was known at, else
// the default): an answer with that id and its pinned fingerprint lists the device there.
// Returns whether the request counts as the paired device's. Answers are remembered briefly,
// so a burst of requests costs one probe.
boost::asio::awaitable<bool> confirm_paired_request(std::shared_ptr<AppCore> core, std::string device_id,
                                                    std::string ip, std::optional<std::uint16_t> port);

// As confirm_paired_request, started on its own: for a route that answers at once (the
// probe), whose asker must not wait on a probe of its own.
void confirm_paired_request_later(const std::shared_ptr<AppCore>& core, std::string device_id, std::string ip,
                                  std::optional<std::uint16_t> port);

// The device showed itself at a new address while its listing stays at `listed`: asks there
// whether it still is, and forgets that address when it is not (one check per device at a
// time). Started on its own.
void recheck_listed_address(const std::shared_ptr<AppCore>& core, std::string device_id, SeenAddress listed);

// Probes every peer the user added by address, every manual_probe_interval, for as long as
// the core lives: where broadcast does not reach, this is how both sides keep hearing of each
// other.
boost::asio::awaitable<void> manual_peer_heartbeat(std::weak_ptr<AppCore> weak);

}  // namespace corvanta
