#pragma once

#include <cstdint>

#include "core/util/error.hpp"

namespace corvanta::platform {

// Raises this process's soft limit of open descriptors to its hard limit: a desktop's usual
// soft limit of 1024 is far below what the peer server and its transfers may need at once.
// Returns the soft limit now in force.
Result<std::uint64_t> raise_descriptor_limit();

}  // namespace corvanta::platform
