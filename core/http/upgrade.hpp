#pragma once

// Only for the server and the route that takes a connection over: it brings in Beast's HTTP
// types (but not its WebSocket).

#include <functional>
#include <memory>

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>

#include "core/http/http_types.hpp"

namespace corvanta {

// The connection as the server hands it over: the stream (its executor a strand of its own),
// the bytes read past the request head, the request itself and the other end's address. The
// stream has no deadline left: the taker keeps its own. `place` is the connection's place
// among the server's connections; whoever takes the connection holds it until it closes.
struct UpgradedConnection {
  boost::beast::tcp_stream stream;
  boost::beast::flat_buffer buffer;
  boost::beast::http::request<boost::beast::http::string_body> request;
  RemoteEndpoint remote;
  std::shared_ptr<void> place;
};

// Given to the handler of a route that may take its connection over. The handler calls take()
// and answers ServerResponse::taken(); the server then writes nothing, hands the connection to
// the taker and forgets it.
class WebSocketUpgrade {
 public:
  using Taker = std::function<void(UpgradedConnection)>;

  explicit WebSocketUpgrade(unsigned http_version) : http_version_(http_version) {}
  unsigned http_version() const { return http_version_; }  // 11 for HTTP/1.1
  void take(Taker taker) { taker_ = std::move(taker); }
  bool taken() const { return static_cast<bool>(taker_); }
  Taker& taker() { return taker_; }

 private:
  unsigned http_version_;
  Taker taker_;
};

}  // namespace corvanta
