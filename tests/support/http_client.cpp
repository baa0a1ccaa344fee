/*
 * Implements a blocking HTTP client over Boost.Beast, kept behind a pointer to Impl. Impl owns the
 * io_context, the stream and the read buffer, and connect() replaces the stream with a fresh
 * connection. request() writes one request and reads one response, reconnecting and retrying once
 * if either step fails. It also reconnects after any response that does not keep the connection
 * alive.
 */
#include "support/http_client.hpp"

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

namespace corvanta::test {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using asio::ip::tcp;

std::string HttpReply::header(const std::string& lower_name) const {
  for (const auto& [name, value] : headers) {
    if (name == lower_name) return value;
  }
  return {};
}

struct HttpConnection::Impl {
  std::uint16_t port;
  std::string source;
  asio::io_context io;
  std::optional<beast::tcp_stream> stream;
  beast::flat_buffer buffer;

  void connect() {
    stream.emplace(io);
    stream->socket().open(tcp::v4());
    // Binding the source address before connecting makes the server see this address; port 0 lets
    // the kernel pick one.
    stream->socket().bind(tcp::endpoint(asio::ip::make_address(source), 0));
    stream->connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
    // Bytes buffered from the old connection must not be parsed as part of the new one.
    buffer.clear();
  }
};

HttpConnection::HttpConnection(std::uint16_t port, std::string source) : impl_(std::make_unique<Impl>()) {
  impl_->port = port;
  impl_->source = std::move(source);
  impl_->connect();
}

HttpConnection::~HttpConnection() = default;

HttpReply HttpConnection::request(const std::string& method, const std::string& target, const std::string& body,
                                  std::vector<std::pair<std::string, std::string>> headers) {
  // The first failure, such as a server that dropped an idle keep-alive connection, reconnects and
  // sends the request again; the second throws.
  for (int attempt = 0; attempt < 2; ++attempt) {
    // 11 is HTTP/1.1.
    http::request<http::string_body> req{http::string_to_verb(method), target, 11};
    req.set(http::field::host, "127.0.0.1");
    for (auto& [name, value] : headers) req.set(name, value);
    req.body() = body;
    req.prepare_payload();
    beast::error_code ec;
    http::write(*impl_->stream, req, ec);
    http::response_parser<http::string_body> parser;
    // The parser's default body limit is lifted so large responses are read whole.
    parser.body_limit(std::numeric_limits<std::uint64_t>::max());
    // A HEAD response has headers such as Content-Length but no body, so the parser must not wait
    // for one.
    if (method == "HEAD") parser.skip(true);
    // One error code covers both steps: a failed write skips the read and goes straight to the
    // retry.
    if (!ec) http::read(*impl_->stream, impl_->buffer, parser, ec);
    if (ec) {
      if (attempt == 0) {
        impl_->connect();
        continue;
      }
      throw beast::system_error(ec);
    }
    auto& res = parser.get();
    HttpReply reply;
    reply.status = res.result_int();
    for (const auto& f : res) {
      std::string name(f.name_string());
      // Names are lowercased so header() can compare them exactly.
      for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      reply.headers.emplace_back(name, std::string(f.value()));
    }
    reply.body = std::move(res.body());
    if (!res.keep_alive()) impl_->connect();
    return reply;
  }
  // Never reached: each pass either returns, throws or continues to the second attempt.
  return {};
}

HttpReply HttpConnection::post_json(const std::string& target, const Json& body) {
  return request("POST", target, body.dump(), {{"content-type", "application/json"}});
}

bool HttpConnection::closed_by_server(int wait_ms) {
  auto& sock = impl_->stream->socket();
  sock.non_blocking(false);
  // For example, 1500 ms gives {1 s, 500000 µs}. A timeout and arriving data both return false,
  // and a byte that arrives is consumed.
  timeval tv{wait_ms / 1000, (wait_ms % 1000) * 1000};
  setsockopt(sock.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  char c;
  ssize_t n = ::recv(sock.native_handle(), &c, 1, 0);
  return n == 0;
}

}  // namespace corvanta::test
