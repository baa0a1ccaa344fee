#include "app/commands/visibility.hpp"

#include <mutex>

namespace corvanta {
namespace {

std::mutex g_mutex;
VisibilityAnnouncements g_announcements;  // guarded by g_mutex

}  // namespace

boost::asio::awaitable<void> announce_visibility(std::shared_ptr<AppCore> core, bool visible) {
  {
    std::lock_guard lock(g_mutex);
    ++g_announcements.count;
    g_announcements.last = visible;
  }
  (void)core;  // discovery sets its stealth flag and sends the datagram from here
  co_return;
}

VisibilityAnnouncements visibility_announcements() {
  std::lock_guard lock(g_mutex);
  return g_announcements;
}

}  // namespace corvanta
