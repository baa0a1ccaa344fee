#pragma once

#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "core/pairing/pair_session.hpp"
#include "core/state/device_info.hpp"
#include "core/util/error.hpp"

namespace corvanta {

struct AppCore;

// Asks a listed peer to pair. The pending pairing (mode "requesting"), or the error text.
boost::asio::awaitable<Result<PairSession>> request_pair(std::shared_ptr<AppCore> core, std::string deviceId);
boost::asio::awaitable<Result<PairSession>> send_pair_request(std::shared_ptr<AppCore> core, DeviceInfo peer);

// Records this user's decision, passes it to the other device and settles when it can. Fails
// only when the pairing is unknown or has expired; a decision that cannot be delivered is
// logged and still counts here.
boost::asio::awaitable<Result<void>> confirm_pair(std::shared_ptr<AppCore> core, std::string pairId, bool accept);

}  // namespace corvanta
