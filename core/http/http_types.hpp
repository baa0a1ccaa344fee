#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>

#include "core/util/error.hpp"

namespace corvanta {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// Every byte a horizontal tab or 0x20..0x7E: what may stand in a header value.
bool is_header_value_safe(std::string_view value);

// The unsigned decimal query member `key` (an optional "+"), 0 when absent; a repeated or
// unreadable value is an error that says why.
Result<std::uint64_t> read_query_u64(std::string_view query, std::string_view key);

struct RemoteEndpoint {
  boost::asio::ip::address address;
  std::uint16_t port = 0;

  std::string ip_text() const;  // dotted IPv4, or the IPv6 text
  std::string to_string() const;  // "ip:port", "[v6]:port"
};

class WebSocketUpgrade;

// One request as a route handler sees it; header names are lower case.
struct ServerRequest {
  std::string method;
  std::string target;
  std::string path;
  std::string query;
  HeaderList headers;
  std::unordered_map<std::string, std::string> params;  // decoded path captures
  std::string body;
  // Bytes of the body read, also for a route that keeps none of them.
  std::uint64_t body_length = 0;
  RemoteEndpoint remote;
  // Set for routes that may take over the connection (WebSocket upgrade).
  WebSocketUpgrade* upgrade = nullptr;

  std::optional<std::string_view> header(std::string_view lower_name) const;
  std::string param(const std::string& name) const;
};

// A streamed body: `read` fills the span and returns the count (0 before `length` bytes is an
// error). It runs on the blocking pool unless `in_memory` says it never waits (then on the
// connection's task, `piece` bytes at a time).
struct BodySource {
  std::uint64_t length = 0;
  std::function<Result<std::size_t>(std::span<std::uint8_t>)> read;
  bool in_memory = false;
  std::size_t piece = 4096;
};

struct ServerResponse {
  unsigned status = 200;
  HeaderList headers;
  std::string body;
  std::optional<BodySource> stream;
  // The handler took the connection over: nothing is written back.
  bool upgraded = false;

  static ServerResponse json(unsigned status, std::string text);
  static ServerResponse plain(unsigned status, std::string text);
  static ServerResponse empty(unsigned status);
  // The route has taken the connection over (see WebSocketUpgrade).
  static ServerResponse taken();
  ServerResponse& with_header(std::string name, std::string value);
};

using RouteHandler = std::function<boost::asio::awaitable<ServerResponse>(ServerRequest&)>;

}  // namespace corvanta
