#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace corvanta {

// Follows the WebSocket frame headers in the bytes a peer sends, as they arrive in pieces of any
// size, and tells when one announces a payload above the limit. The WebSocket library bounds
// whole messages only; this bounds each frame.
class FrameMeter {
 public:
  // The dialling side first reads the HTTP answer to its handshake; frames follow its blank line.
  enum class Start { AtFrame, AfterHttpHead };

  FrameMeter(std::uint64_t frame_limit, Start start)
      : limit_(frame_limit), state_(start == Start::AtFrame ? State::Header : State::HttpHead) {}

  // False once a frame over the limit has been announced (and from then on).
  bool feed(std::span<const std::uint8_t> bytes);

 private:
  enum class State { HttpHead, Header, Payload, Over };
  std::uint64_t limit_;
  State state_;
  std::size_t head_matched_ = 0;       // of "\r\n\r\n"
  std::array<std::uint8_t, 14> header_{};
  std::size_t header_have_ = 0;
  std::uint64_t payload_left_ = 0;
};

}  // namespace corvanta
