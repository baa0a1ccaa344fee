#include <gtest/gtest.h>

#include <thread>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>

#include "core/http/peer_api.hpp"
#include "core/http/router.hpp"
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
  auto head = http.request("HEAD", "/api/received-files");
  EXPECT_EQ(head.status, 200u);
  EXPECT_EQ(head.body, "");
  EXPECT_EQ(http.get("/api/received-files").json(), (Json{{"files", Json::array()}, {"success", true}}));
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
  explicit Raw(std::uint16_t port) {
    sock.connect({boost::asio::ip::make_address("127.0.0.1"), port});
  }
  void send(const std::string& text) { boost::asio::write(sock, boost::asio::buffer(text)); }
  std::string read_head() {
    boost::asio::streambuf buf;
    boost::asio::read_until(sock, buf, "\r\n\r\n");
    return std::string(boost::asio::buffers_begin(buf.data()), boost::asio::buffers_end(buf.data()));
  }
};

TEST_F(ServerTest, ExpectContinueIsAnsweredBeforeTheBody) {
  Raw raw(port);
  raw.send("PUT /api/upload/x HTTP/1.1\r\nHost: a\r\nContent-Length: 3\r\nExpect: 100-continue\r\n\r\n");
  EXPECT_TRUE(raw.read_head().starts_with("HTTP/1.1 100 Continue"));
  raw.send("abc");
  EXPECT_TRUE(raw.read_head().starts_with("HTTP/1.1 404"));
}

// The answer of one request (head and body) from a raw stream, leaving what follows.
std::string read_answer(boost::asio::ip::tcp::socket& sock, boost::asio::streambuf& buf) {
  auto end = boost::asio::read_until(sock, buf, "\r\n\r\n");
  std::string head(boost::asio::buffers_begin(buf.data()), boost::asio::buffers_begin(buf.data()) + end);
  buf.consume(end);
  auto at = head.find("Content-Length: ");
  std::size_t len = at == std::string::npos ? 0 : std::stoul(head.substr(at + 16));
  if (buf.size() < len) boost::asio::read(sock, buf, boost::asio::transfer_exactly(len - buf.size()));
  std::string body(boost::asio::buffers_begin(buf.data()), boost::asio::buffers_begin(buf.data()) + len);
  buf.consume(len);
  return head + body;
}

TEST_F(ServerTest, BodiesKeepTheirBoundsHoweverTheyArrive) {
  Raw raw(port);
  boost::asio::streambuf buf;
  const std::string big(300000, 'b');
  const std::string upload = "POST /api/speedtest/upload HTTP/1.1\r\nHost: a\r\n";
  // Three requests in one write: the body of each ends exactly where the next one starts.
  raw.send(upload + "Content-Length: 5\r\n\r\nhello" + upload + "Transfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n" +
           upload + "Content-Length: 300000\r\n\r\n" + big);
  for (const char* received : {"\"received\":5,", "\"received\":3,", "\"received\":300000,"}) {
    auto answer = read_answer(raw.sock, buf);
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 200")) << answer;
    EXPECT_NE(answer.find(received), std::string::npos) << answer;
  }
  // A body in pieces with pauses between them.
  raw.send(upload + "Content-Length: 10\r\n\r\n0123");
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  raw.send("456");
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  raw.send("789");
  EXPECT_NE(read_answer(raw.sock, buf).find("\"received\":10,"), std::string::npos);
  // The stream ends inside a body: answered as a broken body, then closed.
  raw.send(upload + "Content-Length: 10\r\n\r\n0123");
  raw.sock.shutdown(boost::asio::ip::tcp::socket::shutdown_send);
  auto answer = read_answer(raw.sock, buf);
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 400")) << answer;
  EXPECT_TRUE(answer.ends_with("Failed to buffer the request body: partial message")) << answer;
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
  EXPECT_EQ(http.get("/api/received-files").status, 200u);
  EXPECT_TRUE(http.closed_by_server(3000));

  // Also in the middle of a body.
  Raw raw(port);
  raw.send("POST /api/speedtest/upload HTTP/1.1\r\nHost: a\r\nContent-Length: 10\r\n\r\n0123");
  const auto start = std::chrono::steady_clock::now();
  char byte;
  boost::system::error_code ec;
  raw.sock.read_some(boost::asio::buffer(&byte, 1), ec);
  EXPECT_EQ(ec, boost::asio::error::eof);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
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
