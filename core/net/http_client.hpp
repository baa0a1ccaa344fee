#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "core/http/http_types.hpp"
#include "core/util/error.hpp"
#include "core/util/json.hpp"

namespace corvanta {

// A request under construction. A builder that carries a failure is never sent: sending it
// yields that failure at once.
struct ClientRequest {
  std::string method;
  std::string host;  // numeric IPv4 (peers are addressed by address only)
  std::uint16_t port = 80;
  std::string target;  // path and query
  HeaderList headers;
  std::string body;
  // Sent instead of `body` when set: bytes the caller keeps alive until send() returns, so a
  // buffer can carry one chunk after another without being copied or given away.
  std::optional<std::span<const char>> body_view;
  std::optional<std::chrono::milliseconds> timeout;  // for the whole exchange
  std::optional<std::chrono::milliseconds> connect_timeout;  // for a new connection, within `timeout`
  std::optional<Error> failure;
};

struct ClientResponse {
  unsigned status = 0;
  HeaderList headers;
  std::string body;

  std::optional<std::string_view> header(std::string_view lower_name) const;
};

struct HttpClientOptions {
  // A connection whose sent bytes stay unacknowledged this long is given up (0: the system's
  // default of many minutes). That is a peer gone from its address or a broken path, never a
  // slow answer: a live peer acknowledges what it received while it works on the request.
  std::chrono::milliseconds unacknowledged_limit{5'000};
};

// The one outgoing HTTP client. Connections to a peer are kept alive and reused, so one
// connection carries every chunk of a send. A kept-alive connection from an address this host
// no longer has is dropped before it would be reused. Thread-safe.
class HttpClient {
 public:
  explicit HttpClient(HttpClientOptions options = {});
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // Sends and reads the whole answer. The error text says what failed (connect, time-out, ...).
  boost::asio::awaitable<Result<ClientResponse>> send(ClientRequest request);

  // Drops idle connections. Must run before the run time they were made on is destroyed.
  void close_idle();

 private:
  struct Pool;
  const HttpClientOptions options_;
  std::unique_ptr<Pool> pool_;
};

// "http://a.b.c.d:port/path?query"; anything else makes the builder carry a failure.
ClientRequest new_request(HttpClient& client, std::string_view method, std::string_view url);
// Appends the protocol-version header; a value with a byte other than tab or 0x20..0x7E fails.
ClientRequest add_version_header(ClientRequest request, std::string_view value);
ClientRequest with_json_body(ClientRequest request, const Json& value);
ClientRequest with_json_body(ClientRequest request, const OJson& value);
ClientRequest with_timeout(ClientRequest request, std::chrono::milliseconds timeout);
ClientRequest with_connect_timeout(ClientRequest request, std::chrono::milliseconds timeout);

// The code and its standard reason phrase: "404 Not Found", "599 <unknown status code>".
std::string status_with_reason(unsigned status);

}  // namespace corvanta
