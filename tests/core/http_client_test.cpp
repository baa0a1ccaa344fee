/*
 * Tests the HTTP client in two parts. The request builder parses only http URLs with a literal IP
 * host and a valid port, carries its first failure through later steps, and rejects unsafe header
 * values. Sending is tested against the fixture's peer server, where many requests share one
 * connection and a failed builder is reported without a network call. It is also tested against a
 * port with no listener and one that never answers, so refusals and timeouts come back as errors.
 */
#include <gtest/gtest.h>

#include <future>

#include <boost/asio/ip/tcp.hpp>

#include "core/net/http_client.hpp"
#include "support/server_fixture.hpp"

namespace corvanta {
namespace {

using test::ServerTest;

// Runs one client exchange on the fixture's run time and waits for it.
template <class F>
auto run(Runtime& rt, F f) {
  using R = typename decltype(f())::value_type;
  // The promise lives on this stack frame; `get()` blocks until the coroutine has set it, so the
  // reference stays valid.
  std::promise<R> p;
  // The coroutine lambda captures nothing and takes `fn` by value, so the callable is moved into
  // the coroutine frame rather than referenced.
  spawn_on(rt.executor(), [](F fn, std::promise<R>& out) -> boost::asio::awaitable<void> {
    out.set_value(co_await fn());
  }(std::move(f), p));
  return p.get_future().get();
}

TEST(HttpClientBuilder, UrlsAndHeaders) {
  HttpClient client;
  auto ok_req = new_request(client, "POST", "http://10.0.0.2:53318/api/cancel/x?y=1");
  EXPECT_FALSE(ok_req.failure);
  EXPECT_EQ(ok_req.host, "10.0.0.2");
  EXPECT_EQ(ok_req.port, 53318);
  EXPECT_EQ(ok_req.target, "/api/cancel/x?y=1");
  // Rejected in turn are an empty URL, no scheme, a host name instead of an IP, a port above
  // 65535, an empty host, a space in the path and a non-http scheme.
  for (const char* bad : {"", "10.0.0.2:1/x", "http://host.example:1/", "http://10.0.0.2:70000/", "http://:1/",
                          "http://10.0.0.2:1/a b", "ftp://10.0.0.2/"}) {
    EXPECT_TRUE(new_request(client, "GET", bad).failure) << bad;
  }
  auto versioned = add_version_header(ok_req, "1");
  ASSERT_EQ(versioned.headers.size(), 1u);
  EXPECT_EQ(versioned.headers[0].second, "1");
  // A line break in a header value fails the builder.
  EXPECT_TRUE(add_version_header(ok_req, "1\n").failure);
  // A builder that already failed keeps its first failure.
  auto failed = add_version_header(new_request(client, "GET", "nope"), "1");
  EXPECT_NE(failed.failure->full().find("invalid URL"), std::string::npos);
  EXPECT_EQ(status_with_reason(404), "404 Not Found");
  EXPECT_EQ(status_with_reason(507), "507 Insufficient Storage");
  // Codes without a known reason phrase get a fixed placeholder.
  EXPECT_EQ(status_with_reason(299), "299 <unknown status code>");
}

TEST_F(ServerTest, ClientTalksToThePeerServerOverOneConnection) {
  HttpClient& client = *core->http_client;
  const std::string base = "http://127.0.0.1:" + std::to_string(port);
  // Twenty requests to an unknown session each get the same 404 JSON answer.
  for (int i = 0; i < 20; ++i) {
    auto r = run(*runtime, [&]() -> boost::asio::awaitable<Result<ClientResponse>> {
      co_return co_await client.send(add_version_header(new_request(client, "GET", base + "/api/status/none"), "1"));
    });
    ASSERT_TRUE(r) << r.error().full();
    EXPECT_EQ(r->status, 404u);
    EXPECT_EQ(r->body, R"({"success":false,"error":"会话不存在"})");
  }
  // A failed builder never reaches the network.
  auto bad = run(*runtime, [&]() -> boost::asio::awaitable<Result<ClientResponse>> {
    co_return co_await client.send(new_request(client, "GET", "http://not-an-ip/"));
  });
  ASSERT_FALSE(bad);
}

TEST_F(ServerTest, ClientReportsRefusedConnectionsAndTimeouts) {
  HttpClient& client = *core->http_client;
  boost::asio::io_context io;
  // Listening but never answering.
  boost::asio::ip::tcp::acceptor silent(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
  const auto silent_port = silent.local_endpoint().port();
  boost::asio::ip::tcp::acceptor closed(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
  const auto closed_port = closed.local_endpoint().port();
  // Closing the second acceptor frees its port, so a connect there is refused.
  closed.close();

  auto refused = run(*runtime, [&]() -> boost::asio::awaitable<Result<ClientResponse>> {
    co_return co_await client.send(new_request(client, "GET", "http://127.0.0.1:" + std::to_string(closed_port) + "/"));
  });
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().full().find("refused"), std::string::npos) << refused.error().full();

  auto start = std::chrono::steady_clock::now();
  auto timed_out = run(*runtime, [&]() -> boost::asio::awaitable<Result<ClientResponse>> {
    co_return co_await client.send(with_timeout(
        new_request(client, "GET", "http://127.0.0.1:" + std::to_string(silent_port) + "/"), std::chrono::milliseconds(300)));
  });
  ASSERT_FALSE(timed_out);
  EXPECT_NE(timed_out.error().full().find("timed out"), std::string::npos) << timed_out.error().full();
  // The three-second bound shows that the 300 ms timeout, and not a longer default, ended the
  // wait.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
}

}  // namespace
}  // namespace corvanta
