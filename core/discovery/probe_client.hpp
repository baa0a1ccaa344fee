#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "core/state/device_info.hpp"
#include "core/state/store.hpp"
#include "core/util/error.hpp"

namespace corvanta {

struct AppCore;

// How long the start-up task waits for each saved manual peer.
inline constexpr std::chrono::milliseconds kReprobeTimeout{3'000};

// Four decimal parts 0..255 separated by dots and nothing else: no signs, blanks, leading
// zeros, hex or shortened forms, which resolvers would read as some other address.
Result<std::array<std::uint8_t, 4>> parse_dotted_quad(std::string_view text);

// Why a probe of an address did not give a device.
enum class ProbeFailureKind {
  Unreachable,  // bad address, no connection, time-out, broken answer
  HttpStatus,   // an answer outside 200..299
  NotJson,      // a body that is not JSON
  BadDevice,    // no readable "device"
  Pinned,       // the device does not match the fingerprint pinned for its id
};

struct ProbeFailure {
  ProbeFailureKind kind;
  std::string cause;  // the client's or reader's error text, "404 Not Found", or the pin refusal
};

// POST /api/probe to ip:port with this device's ProbeBody, within `timeout` for the whole
// exchange. The answer's device comes back with the address it was reached at and isManual
// set; nothing is recorded.
boost::asio::awaitable<std::expected<DeviceInfo, ProbeFailure>> probe_manual_peer(AppCore& core, std::string ip,
                                                                                  std::uint16_t port,
                                                                                  std::chrono::milliseconds timeout);

// The peer-map entry of a saved manual peer that has not answered yet.
DeviceInfo manual_peer_placeholder(std::string_view ip, std::uint16_t port, std::string_view name);

// At start-up: a placeholder for each saved manual peer, then a probe of each in turn; an
// answering peer replaces every manual entry at its address.
boost::asio::awaitable<void> reprobe_manual_peers(std::shared_ptr<AppCore> core);

// Probes one saved manual peer again; when it answers, it is listed (refreshed) and a
// placeholder at its address gives way. Returns whether it answered.
boost::asio::awaitable<bool> probe_manual_row(std::shared_ptr<AppCore> core, ManualPeerRow row,
                                              std::chrono::milliseconds timeout);

}  // namespace corvanta
