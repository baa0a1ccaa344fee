#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/http/http_types.hpp"

namespace corvanta {

inline constexpr std::uint64_t kDefaultBodyLimit = 8ull * 1024 * 1024;

struct Route {
  std::string method;
  std::vector<std::string> segments;  // "{name}" captures one segment
  std::uint64_t body_limit = kDefaultBodyLimit;
  RouteHandler handler;
  bool takes_connection = false;  // may upgrade to a WebSocket
  bool keeps_body = true;         // false: the body is read and counted, never held
};

// Paths to handlers, in the order of registration. Matching knows nothing of the network.
class Router {
 public:
  enum class Outcome { Found, NotFound, MethodNotAllowed, BadPath };
  struct Match {
    Outcome outcome = Outcome::NotFound;
    const Route* route = nullptr;
    std::unordered_map<std::string, std::string> params;
    std::string allow;  // for MethodNotAllowed: "POST", "GET,HEAD", ...
  };

  Router& add(std::string method, std::string_view pattern, RouteHandler handler,
              std::uint64_t body_limit = kDefaultBodyLimit, bool takes_connection = false);
  // The route added last sees only its body's length (ServerRequest::body_length).
  Router& counting_body_only();
  Match match(std::string_view method, std::string_view path) const;

 private:
  std::vector<Route> routes_;
};

// Percent-decodes one path segment; none for a broken escape or text that is not UTF-8.
std::optional<std::string> decode_path_segment(std::string_view raw);

}  // namespace corvanta
