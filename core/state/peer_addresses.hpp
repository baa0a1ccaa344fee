#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace corvanta {

// One address a device showed itself from: an announcement, a probe reply, a probe of ours, a
// pairing, or a request from an address it was already known at.
struct SeenAddress {
  std::string ip;
  std::uint16_t port = 0;
  std::int64_t lastSeen = 0;
};

// Every address each device showed itself from lately, freshest first. A laptop on two
// interfaces announces from both and sends its requests from whichever its route picks, so one
// address per device is not enough to tell it from a stranger.
class AddressBook {
 public:
  // Addresses kept per device: more interfaces than this on one LAN is not a real case.
  static constexpr std::size_t kPerDevice = 4;

  // Notes `ip` (with its port) as seen at `now`. Returns whether the address is new.
  bool note(const std::string& id, std::string_view ip, std::uint16_t port, std::int64_t now);
  // Refreshes an address already noted; false (nothing changes) when it is not there.
  bool refresh(const std::string& id, std::string_view ip, std::int64_t now);
  void forget(const std::string& id, std::string_view ip);
  void forget_device(const std::string& id);
  std::optional<SeenAddress> find(const std::string& id, std::string_view ip) const;
  // Freshest first; empty when none.
  std::vector<SeenAddress> addresses(const std::string& id) const;
  // Drops addresses not seen for `max_age` or longer (a lastSeen in the future stays).
  void expire(std::int64_t now, std::int64_t max_age);
  void clear() { seen_.clear(); }

 private:
  std::unordered_map<std::string, std::vector<SeenAddress>> seen_;
};

// Where the listing of a device should point, given the address it points at now and the
// addresses the book holds: it stays where it is while that address is still heard (within
// `stale_after`), so a device on two interfaces does not flap between them; otherwise it moves
// to the freshest. Nullopt: keep what the listing has.
std::optional<SeenAddress> listing_address(const std::vector<SeenAddress>& seen, std::string_view listed_ip,
                                           std::int64_t now, std::int64_t stale_after);

// How this device asks an address whether a device is there (its own probe), and what it
// remembers of the answers. One per AppCore; tests shorten the waits.
struct AddressChecks {
  struct Timings {
    // The whole probe of one address.
    std::chrono::milliseconds probe_timeout{1500};
    // How long an answer stands for the same device and address before it is asked again, so
    // that a burst of requests costs one probe.
    std::chrono::milliseconds remember{5000};
    // How often this device probes the peers the user added by address, so that they keep
    // hearing of it where broadcast does not reach.
    std::chrono::milliseconds manual_probe_interval{10'000};
  };
  static constexpr std::size_t kMaxRemembered = 256;

  struct Answer {
    bool confirmed = false;
    std::chrono::steady_clock::time_point at;
  };

  Timings timings;
  std::unordered_map<std::string, Answer> answers;  // by "id ip"
  std::unordered_set<std::string> running;          // checks under way, by "id ip" or "id"
};

}  // namespace corvanta
