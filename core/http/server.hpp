#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "core/http/router.hpp"
#include "core/util/error.hpp"

namespace corvanta {

class Runtime;

struct ServerOptions {
  // A connection waiting for its next request is closed after this; it is also the longest
  // stall of an answer being written.
  std::chrono::milliseconds idle_timeout{std::chrono::seconds(60)};
  // A request's head must be complete this long after the connection opened, or after the
  // first byte of a later request: a silent or trickling caller cannot hold a place.
  std::chrono::milliseconds head_timeout{std::chrono::seconds(5)};
  // The whole body of one request must arrive within this after its head, however it trickles
  // in: with the head's time, one request holds its connection a minute and a few seconds.
  std::chrono::milliseconds body_timeout{std::chrono::seconds(60)};
  // A streamed answer must leave at least this fast (bytes per second): each piece buys time
  // at this rate, never more than the idle time ahead, so a reader that takes a few bytes now
  // and then loses its connection. 0: only the idle time counts.
  std::size_t response_floor_rate = 16 * 1024;
  std::size_t header_limit = 64 * 1024;
  // Connections served at once from one address (429 beyond) and from all (503 beyond), chat
  // connections included. A device's parallel sends, status polls, chat, probe and speed test
  // fit many times. When all are taken, one waiting for a request (or for the rest of its
  // head) is closed to make room; only when every one is busy is a newcomer refused.
  std::size_t max_connections_per_address = 16;
  std::size_t max_connections = 128;
  // Of max_connections, this many only connections from an address that `is_trusted_address`
  // names may take: devices never paired cannot fill what paired ones need.
  std::size_t reserved_for_trusted = 32;
  // Of the share open to everyone, at most this many connections taken over (chat) from
  // addresses `is_trusted_address` does not name, about a third: strangers' long-lived chats
  // cannot keep new devices' offers and probes out. A take-over past it is answered 503.
  std::size_t max_untrusted_taken = 32;
  // Whether a paired (trusted) peer is known at this address. Asked when the share open to
  // everyone is full, and before a connection is taken over. None: no address is.
  std::function<bool(std::string_view ip)> is_trusted_address;
};

// The JSON errors of connections past those bounds.
inline constexpr std::string_view kTooManyFromAddressText = "来自该设备的连接过多，请稍后再试";
inline constexpr std::string_view kServerFullText = "连接数已达上限，请稍后再试";
inline constexpr std::string_view kUntrustedTakenFullText = "未配对设备的聊天连接数已达上限，请稍后再试";

// A bound, listening IPv4 TCP socket (Asio stays out of this header).
class HttpListener {
 public:
  struct Impl;
  explicit HttpListener(std::unique_ptr<Impl> impl);
  ~HttpListener();
  std::uint16_t port() const;
  Impl& impl() { return *impl_; }

 private:
  std::unique_ptr<Impl> impl_;
};

// 0.0.0.0 on the first port of [first, last] that binds and listens (no address reuse).
std::optional<std::shared_ptr<HttpListener>> bind_first_free(Runtime& runtime, std::uint16_t first, std::uint16_t last);

// Serves the router on the listener, one task per connection, HTTP/1.1 keep-alive.
// Returns only when accepting fails for good, with that error.
boost::asio::awaitable<Error> serve(std::shared_ptr<HttpListener> listener, std::shared_ptr<const Router> router,
                                    Runtime& runtime, ServerOptions options = {});

}  // namespace corvanta
