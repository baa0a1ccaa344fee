#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "core/util/json.hpp"

namespace corvanta::test {

struct HttpReply {
  unsigned status = 0;
  std::vector<std::pair<std::string, std::string>> headers;  // names lower case
  std::string body;

  std::string header(const std::string& lower_name) const;
  Json json() const { return Json::parse(body); }
};

// A blocking HTTP/1.1 client on one keep-alive connection to 127.0.0.1:port, as a peer
// would speak to the server. Reconnects when the server closed the connection. `source` is the
// loopback address it speaks from (any of 127.0.0.0/8 plays another device).
class HttpConnection {
 public:
  explicit HttpConnection(std::uint16_t port, std::string source = "127.0.0.1");
  ~HttpConnection();

  HttpReply request(const std::string& method, const std::string& target, const std::string& body = "",
                    std::vector<std::pair<std::string, std::string>> headers = {});
  HttpReply post_json(const std::string& target, const Json& body);
  HttpReply put(const std::string& target, const std::string& body) { return request("PUT", target, body); }
  HttpReply get(const std::string& target) { return request("GET", target); }

  // Whether the server has closed this connection (reads EOF within `wait_ms`).
  bool closed_by_server(int wait_ms);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace corvanta::test
