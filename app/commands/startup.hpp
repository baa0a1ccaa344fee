#pragma once

#include <memory>

#include <boost/asio/awaitable.hpp>

namespace corvanta {

struct AppCore;

// Brings the network up once the shell is ready: server, discovery, probes of saved manual
// peers, then the ready toast. Runs detached; reports only through toasts and stderr.
boost::asio::awaitable<void> startup_task(std::shared_ptr<AppCore> core);

}  // namespace corvanta
