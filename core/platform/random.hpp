#pragma once

#include <cstdint>
#include <span>

#include "core/util/error.hpp"

namespace corvanta::platform {

// Bytes from the kernel's cryptographic source (getrandom); the error is the system's.
Result<void> fill_random(std::span<std::uint8_t> out);

// For ids, where no random source means the process cannot go on.
void fill_random_or_die(std::span<std::uint8_t> out);

}  // namespace corvanta::platform
