#pragma once

namespace corvanta {

// The one outgoing HTTP client; every request to a peer goes through it and sets its own
// deadline (there is no client-wide time-out).
class HttpClient {
 public:
  HttpClient() = default;
};

}  // namespace corvanta
