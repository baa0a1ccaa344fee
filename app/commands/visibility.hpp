#pragma once

#include <cstdint>
#include <memory>
#include <optional>

#include <boost/asio/awaitable.hpp>

namespace corvanta {

struct AppCore;

// Tells the local network that this device is now visible or hidden: the one place where
// the commands reach discovery. Never fails.
boost::asio::awaitable<void> announce_new_visibility(std::shared_ptr<AppCore> core, bool visible);

// How many announcements have started in this process, and the last value; tests use it
// to see which commands announce and how often.
struct VisibilityAnnouncements {
  std::uint64_t count = 0;
  std::optional<bool> last;
};
VisibilityAnnouncements visibility_announcements();

}  // namespace corvanta
