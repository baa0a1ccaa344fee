#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "core/http/http_types.hpp"
#include "core/state/device_info.hpp"
#include "core/util/json.hpp"

namespace corvanta {

struct AppCore;

// The body of POST /api/pair, both for "request" and for "confirm".
struct PairRequestPayload {
  std::string action;
  std::optional<DeviceInfo> fromDevice;
  std::optional<std::string> toDeviceId;
  std::optional<std::string> pairId;
  std::optional<bool> accept;
};
OJson pair_request_json(const PairRequestPayload& p);
Result<PairRequestPayload> read_pair_request(const Json& value);

// The answer of POST /api/pair.
struct PairResponse {
  bool success = true;
  std::string pairId;
  std::optional<std::string> code;
  std::string status;
  std::optional<std::int64_t> expiresAt;
};
OJson pair_response_json(const PairResponse& r);
Result<PairResponse> read_pair_response(const Json& value);

// POST /api/pair: opens a pairing for another device's "request" and takes its "confirm".
boost::asio::awaitable<ServerResponse> pair_handler(std::shared_ptr<AppCore> core, ServerRequest& request);

}  // namespace corvanta
