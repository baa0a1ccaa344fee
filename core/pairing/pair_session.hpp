#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "core/state/device_info.hpp"

namespace corvanta {

// A pending pairing; each decision is unknown until that side has decided.
struct PairSession {
  std::string pairId;
  DeviceInfo targetDevice;
  std::string code;
  std::int64_t expiresAt = 0;
  std::optional<bool> localDecision;
  std::optional<bool> peerDecision;
  // Opened by another device's request (as opposed to one this device sent). Only these count
  // against the bounds on what other devices can make this one hold.
  bool incoming = false;
};

}  // namespace corvanta
