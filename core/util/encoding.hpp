#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/util/error.hpp"

namespace corvanta {

// Standard alphabet with "=" padding (RFC 4648).
std::string base64_encode(std::span<const std::uint8_t> bytes);
// Strict: padding required and canonical, no white space, unused bits zero.
Result<std::vector<std::uint8_t>> base64_decode(std::string_view text);

std::string hex_lower(std::span<const std::uint8_t> bytes);

// Turns every %XX (either case) into its byte; none when a '%' is not followed by two hex
// digits. '+' stays '+' (a path, not a form) and %00 gives a NUL byte: what a result may
// hold is the caller's to check.
std::optional<std::string> percent_decode(std::string_view text);

bool is_valid_utf8(std::string_view text);
// Invalid sequences become U+FFFD (file names on Linux are bytes).
std::string repair_utf8(std::string_view text);

// Unicode White_Space, as trimming of user-entered texts requires.
std::string_view trim_unicode_whitespace(std::string_view text);

}  // namespace corvanta
