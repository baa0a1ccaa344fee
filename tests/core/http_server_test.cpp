#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>

#include "core/http/peer_api.hpp"
#include "core/http/router.hpp"
#include "support/sandbox.hpp"
#include "support/server_fixture.hpp"

namespace corvanta {
namespace {

using test::ServerTest;

ServerRequest from(const char* ip, std::optional<std::string> version = std::nullopt) {
  ServerRequest r;
  r.remote.address = boost::asio::ip::make_address(ip);
  r.remote.port = 40000;
  if (version) r.headers.emplace_back("x-corvanta-version", *version);
  return r;
}

TEST(Guard, RefusesOutsidersAndOtherVersions) {
  for (const char* ip : {"192.168.1.20", "10.0.0.5", "172.16.0.9", "169.254.3.4", "127.0.0.1", "::ffff:10.1.1.1"}) {
    EXPECT_FALSE(guard_middleware(from(ip))) << ip;
  }
  auto outsider = guard_middleware(from("8.8.8.8", "1"));
  ASSERT_TRUE(outsider);
  EXPECT_EQ(outsider->status, 403u);
  EXPECT_EQ(outsider->body, R"({"success":false,"error":"仅接受局域网内的请求"})");

  struct Case {
    const char* value;
    bool passes;
  } versions[] = {{"1", true},   {"+1", true}, {"01", true}, {"", false},    {"2", false},
                  {"-1", false}, {" 1", false}, {"1 ", false}, {"1.0", false}, {"+", false},
                  {"4294967297", false}, {"x", false}, {"1\x01", false}};
  for (const auto& c : versions) {
    auto r = guard_middleware(from("10.0.0.5", c.value));
    EXPECT_EQ(!r, c.passes) << '"' << c.value << '"';
    if (r) {
      EXPECT_EQ(r->status, 426u);
      EXPECT_EQ(r->body, R"({"error":"Unsupported protocol version","success":false,"supported":[1]})");
    }
  }
}

TEST(RouterMatch, CapturesDecodesAndTellsAllowedMethods) {
  Router router;
  auto none = [](ServerRequest&) -> boost::asio::awaitable<ServerResponse> { co_return ServerResponse::empty(200); };
  router.add("POST", "/api/probe", none).add("GET", "/api/status/{file_id}", none).add("PUT", "/api/upload/{file_id}", none);

  auto m = router.match("GET", "/api/status/a%20b");
  ASSERT_EQ(m.outcome, Router::Outcome::Found);
  EXPECT_EQ(m.params["file_id"], "a b");
  EXPECT_EQ(router.match("HEAD", "/api/status/x").outcome, Router::Outcome::Found);
  auto wrong = router.match("POST", "/api/status/x");
  EXPECT_EQ(wrong.outcome, Router::Outcome::MethodNotAllowed);
  EXPECT_EQ(wrong.allow, "GET,HEAD");
  EXPECT_EQ(router.match("GET", "/api/probe").allow, "POST");
  EXPECT_EQ(router.match("GET", "/api/status/").outcome, Router::Outcome::NotFound);
  EXPECT_EQ(router.match("GET", "/api/status/x/y").outcome, Router::Outcome::NotFound);
  EXPECT_EQ(router.match("GET", "/api/status/%FF").outcome, Router::Outcome::BadPath);
  EXPECT_EQ(router.match("GET", "/api/status/%2").outcome, Router::Outcome::BadPath);
  EXPECT_EQ(router.match("GET", "/nothing").outcome, Router::Outcome::NotFound);
}

TEST_F(ServerTest, UnknownPathsAndMethods) {
  auto http = connect();
  auto missing = http.request("GET", "/nothing", "", {{"x-corvanta-version", "1"}});
  EXPECT_EQ(missing.status, 404u);
  EXPECT_EQ(missing.body, "");
  EXPECT_EQ(http.request("GET", "/nothing", "", {{"x-corvanta-version", "2"}}).status, 426u);

  auto wrong = http.request("POST", "/api/status/x");
  EXPECT_EQ(wrong.status, 405u);
  EXPECT_EQ(wrong.header("allow"), "GET,HEAD");
  EXPECT_EQ(http.request("GET", "/api/send-request").header("allow"), "POST");
  auto head = http.request("HEAD", "/api/speedtest/download?bytes=5");
  EXPECT_EQ(head.status, 200u);
  EXPECT_EQ(head.header("content-length"), "5");
  EXPECT_EQ(head.body, "");
  EXPECT_EQ(http.get("/api/speedtest/download?bytes=5").body.size(), 5u);
}

TEST_F(ServerTest, BodyLimitsAnswer413BeforeAnyHandler) {
  auto http = connect();
  auto too_big = http.put("/api/upload/some-id", std::string(8 * 1024 * 1024 + 1, 'x'));
  EXPECT_EQ(too_big.status, 413u);
  EXPECT_EQ(too_big.body, "Failed to buffer the request body: length limit exceeded");
  // Exactly at the limit reaches the handler (which then finds no session).
  EXPECT_EQ(http.put("/api/upload/some-id", std::string(8 * 1024 * 1024, 'x')).status, 404u);
}

// Raw socket helpers for what a library client would hide.
struct Raw {
  boost::asio::io_context io;
  boost::asio::ip::tcp::socket sock{io};
  explicit Raw(std::uint16_t port, const char* source = "127.0.0.1") {
    sock.open(boost::asio::ip::tcp::v4());
    sock.bind({boost::asio::ip::make_address(source), 0});
    sock.connect({boost::asio::ip::make_address("127.0.0.1"), port});
  }
  void send(const std::string& text) { boost::asio::write(sock, boost::asio::buffer(text)); }
  std::string read_head() {
    boost::asio::streambuf buf;
    boost::asio::read_until(sock, buf, "\r\n\r\n");
    return std::string(boost::asio::buffers_begin(buf.data()), boost::asio::buffers_end(buf.data()));
  }
  // A whole answer: status and body (by its content-length).
  std::pair<unsigned, std::string> read_answer() {
    boost::asio::streambuf buf;
    auto head_end = boost::asio::read_until(sock, buf, "\r\n\r\n");
    std::string text(boost::asio::buffers_begin(buf.data()), boost::asio::buffers_end(buf.data()));
    const std::string head = text.substr(0, head_end);
    std::size_t length = 0;
    if (auto at = head.find("Content-Length: "); at != std::string::npos) length = std::stoul(head.substr(at + 16));
    std::string body = text.substr(head_end);
    if (body.size() < length) {
      std::string rest(length - body.size(), '\0');
      boost::asio::read(sock, boost::asio::buffer(rest));
      body += rest;
    }
    return {static_cast<unsigned>(std::stoul(head.substr(9, 3))), body.substr(0, length)};
  }
  // Whether the server ends the connection within `wait`.
  bool closed_within(std::chrono::milliseconds wait) {
    pollfd pfd{sock.native_handle(), POLLIN, 0};
    if (::poll(&pfd, 1, static_cast<int>(wait.count())) <= 0) return false;
    char c;
    return ::recv(sock.native_handle(), &c, 1, MSG_DONTWAIT) <= 0;
  }
};

TEST_F(ServerTest, ExpectContinueIsAnsweredBeforeTheBody) {
  Raw raw(port);
  raw.send("PUT /api/upload/x HTTP/1.1\r\nHost: a\r\nContent-Length: 3\r\nExpect: 100-continue\r\n\r\n");
  EXPECT_TRUE(raw.read_head().starts_with("HTTP/1.1 100 Continue"));
  raw.send("abc");
  EXPECT_TRUE(raw.read_head().starts_with("HTTP/1.1 404"));
}

class IdleServerTest : public ServerTest {
  ServerOptions options() const override {
    ServerOptions o;
    o.idle_timeout = std::chrono::milliseconds(300);
    return o;
  }
};

TEST_F(IdleServerTest, ASilentConnectionIsClosed) {
  auto http = connect();
  EXPECT_EQ(http.get("/api/speedtest/download?bytes=1").status, 200u);
  EXPECT_TRUE(http.closed_by_server(3000));
}

class DeadlineServerTest : public ServerTest {
  ServerOptions options() const override {
    ServerOptions o;
    o.idle_timeout = std::chrono::milliseconds(1000);
    o.body_timeout = std::chrono::milliseconds(1500);
    return o;
  }
};

TEST_F(DeadlineServerTest, ATrickledBodyEndsAtItsDeadline) {
  Raw raw(port);
  raw.send("PUT /api/upload/x?offset=0 HTTP/1.1\r\nHost: a\r\nContent-Length: 1000\r\n\r\n");
  // A byte every 200 ms: far within the idle time, so only the body's own deadline can end it.
  const auto start = std::chrono::steady_clock::now();
  bool closed = false;
  while (!closed && std::chrono::steady_clock::now() - start < std::chrono::seconds(8)) {
    boost::system::error_code ec;
    boost::asio::write(raw.sock, boost::asio::buffer("x", 1), ec);
    closed = ec || raw.closed_within(std::chrono::milliseconds(200));
  }
  EXPECT_TRUE(closed) << "a trickle held the connection";
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
}

TEST_F(ServerTest, ConnectionsAreBoundedPerAddressAndInAll) {
  const ServerOptions limits;  // what this server runs with
  std::vector<std::unique_ptr<Raw>> held;
  auto served = [&](const char* from) {
    auto raw = std::make_unique<Raw>(port, from);
    raw->send("GET /api/status/none HTTP/1.1\r\nHost: a\r\n\r\n");
    auto [status, body] = raw->read_answer();
    held.push_back(std::move(raw));
    return status;
  };
  // Past the bound a request is answered from its head alone: this one's body never comes.
  auto refused = [&](const char* from) {
    Raw raw(port, from);
    raw.send("PUT /api/upload/x?offset=0 HTTP/1.1\r\nHost: a\r\nContent-Length: 8388608\r\n\r\n");
    return raw.read_answer();
  };

  for (std::size_t i = 0; i < limits.max_connections_per_address; ++i) ASSERT_EQ(served("127.0.0.1"), 404u) << i;
  EXPECT_EQ(refused("127.0.0.1"), (std::pair<unsigned, std::string>{
                                      429, R"({"success":false,"error":"来自该设备的连接过多，请稍后再试"})"}));

  // Other addresses have their own room, until the whole server is full.
  const std::size_t addresses = limits.max_connections / limits.max_connections_per_address;
  std::vector<std::string> sources;
  for (std::size_t a = 2; a <= addresses + 1; ++a) sources.push_back("127.0.0." + std::to_string(a));
  for (std::size_t a = 0; a + 1 < addresses; ++a) {
    for (std::size_t i = 0; i < limits.max_connections_per_address; ++i) ASSERT_EQ(served(sources[a].c_str()), 404u);
  }
  EXPECT_EQ(refused(sources.back().c_str()),
            (std::pair<unsigned, std::string>{503, R"({"success":false,"error":"连接数已达上限，请稍后再试"})"}));

  // A connection that ends gives its place back.
  held.erase(held.begin());
  EXPECT_TRUE(test::wait_for([&] {
    Raw raw(port);
    raw.send("GET /api/status/none HTTP/1.1\r\nHost: a\r\n\r\n");
    return raw.read_answer().first == 404;
  }));
}

TEST_F(ServerTest, OneConnectionCarriesManyRequests) {
  Raw raw(port);
  for (int i = 0; i < 50; ++i) {
    raw.send("GET /api/status/none HTTP/1.1\r\nHost: a\r\n\r\n");
    auto head = raw.read_head();
    ASSERT_TRUE(head.starts_with("HTTP/1.1 404")) << head;
    auto len_at = head.find("Content-Length: ");
    ASSERT_NE(len_at, std::string::npos);
    // The body follows the head in the stream; skip it.
    std::size_t len = std::stoul(head.substr(len_at + 16));
    std::size_t extra = head.size() - (head.find("\r\n\r\n") + 4);
    std::string rest(len - extra, '\0');
    boost::asio::read(raw.sock, boost::asio::buffer(rest));
  }
}

}  // namespace
}  // namespace corvanta
