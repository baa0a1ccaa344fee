#pragma once

#include <cstdint>
#include <memory>

#include <boost/asio/awaitable.hpp>

#include "core/http/router.hpp"
#include "core/util/error.hpp"

namespace corvanta {

struct AppCore;

inline constexpr std::uint16_t kFirstServicePort = 53317;
inline constexpr std::uint16_t kLastServicePort = 53326;

// The peer API's routes, in registration order, each behind the guard.
std::shared_ptr<Router> build_router(std::shared_ptr<AppCore> core);

// Binds the first free port of 53317..53326, records it, logs SERVER_START and starts
// serving on core's run time. Returns the port.
Result<std::uint16_t> start_transfer_service(std::shared_ptr<AppCore> core);

// Brings the network up once per launch, then tells the user the device is ready.
boost::asio::awaitable<void> startup_task(std::shared_ptr<AppCore> core);

}  // namespace corvanta
