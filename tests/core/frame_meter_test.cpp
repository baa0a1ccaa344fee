/*
 * Checks that FrameMeter follows WebSocket frame headers across the byte stream and refuses any
 * frame whose payload length is over its limit. The `header` helper builds frame headers, and
 * `feed` replays a byte string in fixed-size pieces. Each case runs at several piece sizes, so a
 * header is split at every point a peer could split it. A meter can start at a frame or after an
 * HTTP response head, and once it refuses, it keeps refusing.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/chat/frame_meter.hpp"

namespace corvanta {
namespace {

// A frame header as a peer writes it: FIN and opcode, the length in its shortest form, masked or not.
std::string header(std::uint64_t length, bool masked, int opcode = 0x1) {
  // The header is the first byte (FIN plus opcode), then a length byte. A length over 125 is
  // followed by a 2-byte or 8-byte big-endian length, e.g. 300 gives 126, 0x01, 0x2C.
  std::string h;
  h += static_cast<char>(0x80 | opcode);
  const char mask_bit = masked ? static_cast<char>(0x80) : 0;
  if (length < 126) {
    h += static_cast<char>(mask_bit | static_cast<char>(length));
  } else if (length < 65536) {
    h += static_cast<char>(mask_bit | 126);
    h += static_cast<char>(length >> 8);
    h += static_cast<char>(length & 0xff);
  } else {
    h += static_cast<char>(mask_bit | 127);
    for (int i = 7; i >= 0; --i) h += static_cast<char>((length >> (8 * i)) & 0xff);
  }
  // A masked frame carries a 4-byte key after the length; its bytes only matter as bytes the meter
  // must skip.
  if (masked) h += "MASK";
  return h;
}

// Feeds `bytes` in pieces of `piece` bytes; false once the meter refuses.
bool feed(FrameMeter& meter, const std::string& bytes, std::size_t piece) {
  bool fine = true;
  for (std::size_t at = 0; at < bytes.size(); at += piece) {
    const std::string part = bytes.substr(at, piece);
    // Only the last piece's answer is kept, so this reports refusal only because a refused meter
    // keeps refusing.
    fine = meter.feed(std::span(reinterpret_cast<const std::uint8_t*>(part.data()), part.size()));
  }
  return fine;
}

TEST(FrameMeter, FollowsFramesInPiecesOfAnySizeAndRefusesOneOverTheLimit) {
  constexpr std::uint64_t kLimit = 70'000;
  const std::string body(kLimit, 'p');
  struct Case {
    const char* what;
    FrameMeter::Start start;
    std::string bytes;
    bool within;
  } cases[] = {
      {"small frames, masked", FrameMeter::Start::AtFrame,
       header(5, true) + "hello" + header(0, true, 0x9) + header(300, true) + std::string(300, 'x'), true},
      {"exactly the limit, 64-bit length", FrameMeter::Start::AtFrame, header(kLimit, true) + body + header(1, true) + "z", true},
      {"one byte over", FrameMeter::Start::AtFrame, header(kLimit + 1, true) + "x", false},
      {"over after a good frame", FrameMeter::Start::AtFrame, header(3, false) + "abc" + header(kLimit + 1, false), false},
      {"a length with its top bit set", FrameMeter::Start::AtFrame, std::string("\x82\xff\x80\0\0\0\0\0\0\0MASK", 14), false},
      {"payload that looks like a header", FrameMeter::Start::AtFrame, header(10, true) + "\x82\x7f\xff\xff\xff\xff\xff\xff\xff\xff", true},
      {"after the handshake answer", FrameMeter::Start::AfterHttpHead,
       "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n\r\n" + header(kLimit, false) + body, true},
      {"over after the handshake answer", FrameMeter::Start::AfterHttpHead,
       "HTTP/1.1 101 Switching Protocols\r\n\r\r\n\r\n" + header(kLimit + 1, false), false},
      {"the answer's head is not read as frames", FrameMeter::Start::AfterHttpHead,
       "HTTP/1.1 101 \xff\xff\xff\xff\xff\xff\xff\xff\xff\xff\r\n\r\n" + header(2, false) + "ok", true},
  };
  for (const auto& c : cases) {
    // Pieces of 1, 3 and 7 bytes cut headers and 8-byte lengths mid-way; 4096 and the whole string
    // check the large-piece paths.
    for (std::size_t piece : {std::size_t{1}, std::size_t{3}, std::size_t{7}, std::size_t{4096}, c.bytes.size()}) {
      // A fresh meter for every piece size, so no state carries between runs.
      FrameMeter meter(kLimit, c.start);
      EXPECT_EQ(feed(meter, c.bytes, piece), c.within) << c.what << ", pieces of " << piece;
    }
  }
  // Once refused, it stays refused.
  FrameMeter meter(kLimit, FrameMeter::Start::AtFrame);
  EXPECT_FALSE(feed(meter, header(kLimit + 1, true), 64));
  // A valid one-byte frame after a refusal is still refused.
  EXPECT_FALSE(feed(meter, header(1, true) + "a", 64));
}

}  // namespace
}  // namespace corvanta
