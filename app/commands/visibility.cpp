/*
 * Counts each visibility announcement under a mutex, then hands it to discovery's shared state.
 * The counter lets callers read how many announcements have started and the last value.
 */
#include "app/commands/visibility.hpp"

#include <mutex>

#include "core/discovery/discovery.hpp"

namespace corvanta {
namespace {

std::mutex g_mutex;
VisibilityAnnouncements g_announcements;  // guarded by g_mutex

}  // namespace

boost::asio::awaitable<void> announce_new_visibility(std::shared_ptr<AppCore> core, bool visible) {
  {
    std::lock_guard lock(g_mutex);
    ++g_announcements.count;
    g_announcements.last = visible;
  }
  // The lock is released before this await, so readers of the counter never wait on discovery.
  co_await announce_visibility(std::move(core), visible, DiscoveryState::instance());
}

VisibilityAnnouncements visibility_announcements() {
  std::lock_guard lock(g_mutex);
  return g_announcements;
}

}  // namespace corvanta
