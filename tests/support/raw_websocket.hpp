#pragma once

// A blocking client on 127.0.0.1 that speaks just enough HTTP and RFC 6455 to play a peer that
// misbehaves: raw handshakes, forged frames, silence.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace corvanta::test {

class RawSocket {
 public:
  explicit RawSocket(std::uint16_t port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd_ < 0 || ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      throw std::runtime_error("connect failed");
    }
  }
  ~RawSocket() {
    if (fd_ >= 0) ::close(fd_);
  }
  RawSocket(const RawSocket&) = delete;
  RawSocket& operator=(const RawSocket&) = delete;

  void write(std::string_view bytes) {
    while (!bytes.empty()) {
      ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) throw std::runtime_error("send failed");
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
  }

  // Reads until `buffer` holds at least `want` bytes; false on the end of the stream, an error or
  // the time-out.
  bool fill(std::size_t want, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (buffer.size() < want) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      pollfd pfd{fd_, POLLIN, 0};
      if (::poll(&pfd, 1, static_cast<int>(left.count())) <= 0) continue;
      char chunk[65536];
      ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
      if (n <= 0) {
        eof = true;
        return false;
      }
      buffer.append(chunk, static_cast<std::size_t>(n));
    }
    return true;
  }

  // The answer's head up to the blank line, or none.
  std::optional<std::string> read_head(std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      if (auto end = buffer.find("\r\n\r\n"); end != std::string::npos) {
        std::string head = buffer.substr(0, end + 4);
        buffer.erase(0, end + 4);
        return head;
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0 || !fill(buffer.size() + 1, left)) return std::nullopt;
    }
  }

  std::string buffer;
  bool eof = false;

 private:
  int fd_ = -1;
};

// The status code of an HTTP answer head ("HTTP/1.1 400 ..." gives 400), 0 when unreadable.
inline int status_of(const std::string& head) {
  if (head.size() < 12 || !head.starts_with("HTTP/1.1 ")) return 0;
  return std::stoi(head.substr(9, 3));
}

inline std::string upgrade_request(std::uint16_t port, std::string_view target, std::string_view extra = {}) {
  return "GET " + std::string(target) + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
         "\r\nConnection: Upgrade\r\nUpgrade: websocket\r\nSec-WebSocket-Version: 13\r\n"
         "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n" +
         std::string(extra) + "\r\n";
}

class RawWebSocket {
 public:
  struct Frame {
    int opcode = 0;
    std::string payload;
  };

  RawWebSocket(std::uint16_t port, std::string_view target) : socket_(port) {
    socket_.write(upgrade_request(port, target));
    auto head = socket_.read_head();
    if (!head || status_of(*head) != 101) throw std::runtime_error("no upgrade: " + head.value_or("(nothing)"));
  }

  static constexpr std::size_t kBig = 64 * 1024;

  // One frame; `fin` false leaves its message open for continuation frames (opcode 0).
  void send_frame(int opcode, std::string_view payload, bool fin = true) {
    std::string f;
    f += static_cast<char>((fin ? 0x80 : 0) | opcode);
    const unsigned char mask[4] = {0x11, 0x22, 0x33, 0x44};
    if (payload.size() < 126) {
      f += static_cast<char>(0x80 | payload.size());
    } else if (payload.size() < 65536) {
      f += static_cast<char>(0x80 | 126);
      f += static_cast<char>(payload.size() >> 8);
      f += static_cast<char>(payload.size() & 0xff);
    } else {
      f += static_cast<char>(0x80 | 127);
      for (int i = 7; i >= 0; --i) f += static_cast<char>((static_cast<std::uint64_t>(payload.size()) >> (8 * i)) & 0xff);
    }
    if (payload.size() >= kBig) {
      // Masked with a zero key, as RFC 6455 allows: megabytes need no byte-wise loop.
      f.append(4, '\0');
      socket_.write(f);
      socket_.write(payload);
      return;
    }
    f.append(reinterpret_cast<const char*>(mask), 4);
    for (std::size_t i = 0; i < payload.size(); ++i) f += static_cast<char>(payload[i] ^ mask[i % 4]);
    socket_.write(f);
  }
  void send_text(std::string_view text) { send_frame(0x1, text); }

  // The next frame from the server (unmasked), or none on the end of the stream or time-out.
  std::optional<Frame> read_frame(std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
    auto& b = socket_.buffer;
    if (!socket_.fill(2, timeout)) return std::nullopt;
    std::size_t len = static_cast<unsigned char>(b[1]) & 0x7f;
    std::size_t at = 2;
    if (len == 126 || len == 127) {
      const std::size_t n = len == 126 ? 2 : 8;
      if (!socket_.fill(2 + n, timeout)) return std::nullopt;
      len = 0;
      for (std::size_t i = 0; i < n; ++i) len = (len << 8) | static_cast<unsigned char>(b[2 + i]);
      at += n;
    }
    if (!socket_.fill(at + len, timeout)) return std::nullopt;
    Frame f{static_cast<unsigned char>(b[0]) & 0x0f, b.substr(at, len)};
    b.erase(0, at + len);
    return f;
  }

  // The next text frame, skipping control frames.
  std::optional<std::string> read_text(std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::nullopt;
      auto f = read_frame(left);
      if (!f) return std::nullopt;
      if (f->opcode == 0x1) return f->payload;
    }
  }

  // True once the server has closed the connection (frames before it are skipped).
  bool closed_within(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (!read_frame(left) && socket_.eof) return true;
    }
    return socket_.eof;
  }

 private:
  RawSocket socket_;
};

}  // namespace corvanta::test
