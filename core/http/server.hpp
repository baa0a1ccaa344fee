#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>

#include <boost/asio/awaitable.hpp>

#include "core/http/router.hpp"
#include "core/util/error.hpp"

namespace corvanta {

class Runtime;

struct ServerOptions {
  // A connection that sends nothing for this long is closed.
  std::chrono::milliseconds idle_timeout{std::chrono::seconds(60)};
  std::size_t header_limit = 64 * 1024;
};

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
