/*
 * Gives the wall-clock time in milliseconds and random version-4 UUIDs.
 */
#include "core/util/ids.hpp"

#include <array>
#include <chrono>

#include "core/platform/random.hpp"
#include "core/util/encoding.hpp"

namespace corvanta {

std::int64_t now_ms() {
  auto since = std::chrono::system_clock::now().time_since_epoch();
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
  return ms < 0 ? 0 : static_cast<std::int64_t>(ms);
}

std::string new_uuid_v4() {
  std::array<std::uint8_t, 16> b{};
  platform::fill_random_or_die(b);
  // Sets the version nibble to 4 and, on the next line, the variant bits to binary 10, as the UUID
  // format requires.
  b[6] = static_cast<std::uint8_t>((b[6] & 0x0F) | 0x40);
  b[8] = static_cast<std::uint8_t>((b[8] & 0x3F) | 0x80);
  std::string hex = hex_lower(b);
  // The 32 hex digits split 8-4-4-4-12.
  return hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" + hex.substr(16, 4) + "-" +
         hex.substr(20, 12);
}

}  // namespace corvanta
