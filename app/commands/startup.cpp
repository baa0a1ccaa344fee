#include "app/commands/startup.hpp"

namespace corvanta {

boost::asio::awaitable<void> startup_task(std::shared_ptr<AppCore> core) {
  // The transfer service starts here once it exists.
  (void)core;
  co_return;
}

}  // namespace corvanta
