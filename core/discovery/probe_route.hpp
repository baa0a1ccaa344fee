#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "core/http/http_types.hpp"
#include "core/state/device_info.hpp"
#include "core/util/json.hpp"

namespace corvanta {

struct AppCore;

// How long the asking side (add_manual_peer, the start-up task) waits for a probe's answer.
inline constexpr std::chrono::milliseconds kProbeRequestTimeout{5'000};

// The body of POST /api/probe: an object with "senderId" and "sender", or an array of the two.
struct ProbeBody {
  std::string senderId;
  std::optional<DeviceInfo> sender;
};
Result<ProbeBody> read_probe_body(const Json& value);

// POST /api/probe: checks the asker's pinned fingerprint, records it as a peer at the address
// it connected from, logs the probe and answers with this device's record.
boost::asio::awaitable<ServerResponse> probe_handler(std::shared_ptr<AppCore> core, ServerRequest& request);

}  // namespace corvanta
