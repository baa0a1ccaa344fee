/*
 * Follows a connection's incoming bytes and reads each WebSocket frame header for its declared
 * payload length, after first skipping an HTTP head up to its blank line when the meter starts
 * there. A frame declaring more than the limit moves the meter to Over, which ends every later
 * feed. Partial header bytes, the blank-line match and the payload still to skip persist between
 * calls, so any split of the stream gives the same result.
 */
#include "core/chat/frame_meter.hpp"

#include <algorithm>

namespace corvanta {
namespace {

// Bytes of a frame header once its first two are known (RFC 6455 section 5.2).
std::size_t header_length(std::uint8_t second) {
  // A second byte of 0xFE has the mask bit and len7 126, giving 2 + 2 + 4 = 8 bytes.
  const std::uint8_t len7 = second & 0x7F;
  const std::size_t extended = len7 == 126 ? 2 : len7 == 127 ? 8 : 0;
  return 2 + extended + ((second & 0x80) != 0 ? 4 : 0);
}

std::uint64_t payload_length(const std::array<std::uint8_t, 14>& h) {
  const std::uint8_t len7 = h[1] & 0x7F;
  if (len7 < 126) return len7;
  const std::size_t bytes = len7 == 126 ? 2 : 8;
  std::uint64_t n = 0;
  // The extended length is big-endian right after the first two bytes: bytes 0x01 0x00 give 256.
  for (std::size_t i = 0; i < bytes; ++i) n = (n << 8) | h[2 + i];
  return n;
}

}  // namespace

bool FrameMeter::feed(std::span<const std::uint8_t> bytes) {
  static constexpr std::uint8_t kBlankLine[] = {'\r', '\n', '\r', '\n'};
  std::size_t i = 0;
  while (i < bytes.size() && state_ != State::Over) {
    switch (state_) {
      case State::HttpHead: {
        const std::uint8_t c = bytes[i++];
        // A stray '\r' restarts the match at one.
        if (c == kBlankLine[head_matched_]) ++head_matched_;
        else head_matched_ = c == '\r' ? 1 : 0;
        if (head_matched_ == sizeof kBlankLine) state_ = State::Header;
        break;
      }
      case State::Header: {
        header_[header_have_++] = bytes[i++];
        // The full header length is known only once its second byte is in.
        if (header_have_ < 2 || header_have_ < header_length(header_[1])) break;
        payload_left_ = payload_length(header_);
        header_have_ = 0;
        // The declared length is checked, so an oversized frame fails before its payload arrives.
        if (payload_left_ > limit_) state_ = State::Over;
        else if (payload_left_ > 0) state_ = State::Payload;
        break;
      }
      case State::Payload: {
        // The rest of the payload carries over to the next call.
        const auto take = static_cast<std::size_t>(std::min<std::uint64_t>(payload_left_, bytes.size() - i));
        i += take;
        payload_left_ -= take;
        if (payload_left_ == 0) state_ = State::Header;
        break;
      }
      case State::Over: break;
    }
  }
  return state_ != State::Over;
}

}  // namespace corvanta
