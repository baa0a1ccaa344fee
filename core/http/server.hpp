#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "core/http/router.hpp"
#include "core/util/error.hpp"

namespace corvanta {

class Runtime;

struct ServerOptions {
  // A connection that sends nothing for this long is closed; a request's head must arrive
  // within it.
  std::chrono::milliseconds idle_timeout{std::chrono::seconds(60)};
  // The whole body of one request must arrive within this after its head, however it trickles
  // in: with the head's time, one request holds its connection two minutes at most.
  std::chrono::milliseconds body_timeout{std::chrono::seconds(60)};
  std::size_t header_limit = 64 * 1024;
  // Connections served at once from one address (429 beyond) and from all (503 beyond). A
  // device's parallel sends, status polls, chat handshake, probe and speed test fit many times.
  std::size_t max_connections_per_address = 16;
  std::size_t max_connections = 128;
};

// The JSON errors of connections past those bounds.
inline constexpr std::string_view kTooManyFromAddressText = "来自该设备的连接过多，请稍后再试";
inline constexpr std::string_view kServerFullText = "连接数已达上限，请稍后再试";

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
