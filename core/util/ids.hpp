#pragma once

#include <cstdint>
#include <string>

namespace corvanta {

// Milliseconds since the Unix epoch; 0 when the clock reads before 1970.
std::int64_t now_ms();

// Lower-case hyphenated UUID version 4 from the system's random source.
std::string new_uuid_v4();

}  // namespace corvanta
