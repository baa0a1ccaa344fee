#include <gtest/gtest.h>

#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <limits>
#include <optional>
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
#include "support/raw_websocket.hpp"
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
  // An answer: status and body (by its content-length, at most `body_up_to` of it).
  std::pair<unsigned, std::string> read_answer(std::size_t body_up_to = std::numeric_limits<std::size_t>::max()) {
    boost::asio::streambuf buf;
    auto head_end = boost::asio::read_until(sock, buf, "\r\n\r\n");
    std::string text(boost::asio::buffers_begin(buf.data()), boost::asio::buffers_end(buf.data()));
    const std::string head = text.substr(0, head_end);
    std::size_t length = 0;
    if (auto at = head.find("Content-Length: "); at != std::string::npos) length = std::stoul(head.substr(at + 16));
    length = std::min(length, body_up_to);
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

// Writes `piece` every 200 ms (or only waits, when it is empty) until the server ends the
// connection; how long that took, or none within `limit`.
std::optional<std::chrono::steady_clock::duration> trickle_until_closed(Raw& raw, std::string_view piece,
                                                                        std::chrono::seconds limit) {
  const auto start = std::chrono::steady_clock::now();
  while (std::chrono::steady_clock::now() - start < limit) {
    boost::system::error_code ec;
    if (!piece.empty()) boost::asio::write(raw.sock, boost::asio::buffer(piece.data(), piece.size()), ec);
    if (ec || raw.closed_within(std::chrono::milliseconds(200))) return std::chrono::steady_clock::now() - start;
  }
  return std::nullopt;
}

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
  const std::string counted = "POST /api/speedtest/upload HTTP/1.1\r\nHost: a\r\n";  // read and counted
  const std::string kept = "PUT /api/upload/none?offset=0 HTTP/1.1\r\nHost: a\r\n";   // held whole
  // In one write: each body ends exactly where the next request starts.
  raw.send(kept + "Content-Length: 300000\r\n\r\n" + std::string(300000, 'b') + counted +
           "Content-Length: 5\r\n\r\nhello" + kept + "Content-Length: 3\r\n\r\nabc" + counted +
           "Transfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n");
  for (const char* expected : {"404", "\"received\":5,", "404", "\"received\":3,"}) {
    auto answer = read_answer(raw.sock, buf);
    EXPECT_NE(answer.find(expected), std::string::npos) << answer;
  }
  // A body in pieces with pauses between them.
  raw.send(kept + "Content-Length: 10\r\n\r\n0123");
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  raw.send("456");
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  raw.send("789" + counted + "Content-Length: 2\r\n\r\nok");
  EXPECT_TRUE(read_answer(raw.sock, buf).starts_with("HTTP/1.1 404"));
  EXPECT_NE(read_answer(raw.sock, buf).find("\"received\":2,"), std::string::npos);
  // The stream ends inside a body: answered as a broken body, then closed.
  raw.send(kept + "Content-Length: 10\r\n\r\n0123");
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
  auto took = trickle_until_closed(raw, "x", std::chrono::seconds(8));
  ASSERT_TRUE(took) << "a trickle held the connection";
  EXPECT_LT(*took, std::chrono::seconds(5));
}

class HeadDeadlineServerTest : public ServerTest {
  ServerOptions options() const override {
    ServerOptions o;
    o.head_timeout = std::chrono::milliseconds(300);  // the idle time stays a minute
    return o;
  }
};

TEST_F(HeadDeadlineServerTest, AHeadMustBeCompleteSoonAfterTheConnectionOrItsFirstByte) {
  struct Case {
    const char* what;
    std::string served_first;  // a whole request answered before
    std::string start;
    std::string trickled;      // then every 200 ms
  } cases[] = {
      {"silent from the start", "", "", ""},
      {"a head trickled", "", "GET /api/status/x HTTP/1.1\r\nX-Pad: ", "x"},
      {"a kept-alive connection's next head trickled", "GET /api/status/x HTTP/1.1\r\nHost: a\r\n\r\n",
       "GET /api/status/x HTTP/1.1\r\nX-Pad: ", "x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Raw raw(port);
    if (!c.served_first.empty()) {
      raw.send(c.served_first);
      ASSERT_EQ(raw.read_answer().first, 404u);
    }
    if (!c.start.empty()) raw.send(c.start);
    EXPECT_TRUE(trickle_until_closed(raw, c.trickled, std::chrono::seconds(8)));
  }
}

// Its answer is 64 MiB made as it is written: a client that reads none of it keeps its
// connection busy.
constexpr const char* kLongAnswer = "GET /api/speedtest/download?bytes=67108864 HTTP/1.1\r\nHost: a\r\n\r\n";
constexpr std::size_t kLongAnswerSize = 64 * 1024 * 1024;

class FloorRateServerTest : public ServerTest {
  ServerOptions options() const override {
    ServerOptions o;
    o.idle_timeout = std::chrono::seconds(3);
    o.response_floor_rate = 8 * 1024 * 1024;
    return o;
  }
};

TEST_F(FloorRateServerTest, AnAnswerReadBelowTheFloorRateEnds) {
  {
    Raw fast(port);
    fast.send(kLongAnswer);
    auto [status, body] = fast.read_answer();
    EXPECT_EQ(status, 200u);
    EXPECT_EQ(body.size(), kLongAnswerSize) << "a reader that keeps up gets it whole";
  }
  // 64 KiB every 60 ms, about 1 MiB/s: each piece moves on well within the idle time, but the
  // whole stays under the floor.
  Raw slow(port);
  slow.send(kLongAnswer);
  ASSERT_EQ(slow.read_answer(0).first, 200u);
  std::vector<char> piece(64 * 1024);
  std::size_t got = 0;
  bool ended = false;
  const auto start = std::chrono::steady_clock::now();
  while (!ended && std::chrono::steady_clock::now() - start < std::chrono::seconds(30)) {
    std::this_thread::sleep_for(std::chrono::milliseconds(60));
    boost::system::error_code ec;
    got += slow.sock.read_some(boost::asio::buffer(piece), ec);
    ended = static_cast<bool>(ec);
  }
  EXPECT_TRUE(ended) << "a slow reader held its connection";
  EXPECT_LT(got, kLongAnswerSize);
}

constexpr std::string_view kPairedAddress = "127.0.0.50";

class BoundsServerTest : public ServerTest {
  ServerOptions options() const override {
    ServerOptions o;
    o.max_connections = 6;
    o.max_connections_per_address = 3;
    o.reserved_for_trusted = 2;
    o.is_trusted_address = [](std::string_view ip) { return ip == kPairedAddress; };
    return o;
  }
};

TEST_F(BoundsServerTest, BusyConnectionsAreBoundedPerAddressAndInAllWithAShareForPairedPeers) {
  const std::string from_address = R"({"success":false,"error":"来自该设备的连接过多，请稍后再试"})";
  const std::string full = R"({"success":false,"error":"连接数已达上限，请稍后再试"})";
  struct Step {
    const char* from;
    unsigned status;
    const char* why;
  } steps[] = {
      {"127.0.0.2", 200, ""},
      {"127.0.0.2", 200, ""},
      {"127.0.0.2", 200, ""},
      {"127.0.0.2", 429, "its address's bound"},
      {"127.0.0.3", 200, "the last place open to everyone"},
      {"127.0.0.3", 503, "the rest is kept for paired peers"},
      {"127.0.0.50", 200, "a paired peer's address takes the kept share"},
      {"127.0.0.50", 200, ""},
      {"127.0.0.50", 503, "every place is busy: nobody gives way"},
  };
  std::vector<std::unique_ptr<Raw>> held;
  // Past a bound the answer comes from the request's head alone: the long answer is not made.
  for (const auto& step : steps) {
    auto raw = std::make_unique<Raw>(port, step.from);
    raw->send(kLongAnswer);
    auto [status, body] = raw->read_answer(step.status == 200 ? 0 : 1024);
    EXPECT_EQ(status, step.status) << step.from << ": " << step.why;
    if (status == 429) {
      EXPECT_EQ(body, from_address);
    }
    if (status == 503) {
      EXPECT_EQ(body, full);
    }
    if (status == 200) held.push_back(std::move(raw));
  }

  // A connection that ends gives its place back.
  held.erase(held.begin());
  EXPECT_TRUE(test::wait_for([&] {
    auto raw = std::make_unique<Raw>(port, "127.0.0.3");
    raw->send(kLongAnswer);
    if (raw->read_answer(0).first != 200) return false;
    held.push_back(std::move(raw));
    return true;
  }));
}

class ChatPlacesServerTest : public ServerTest {
  ServerOptions options() const override {
    ServerOptions o;
    o.max_connections = 8;  // 6 open to everyone
    o.max_connections_per_address = 4;
    o.reserved_for_trusted = 2;
    o.max_untrusted_taken = 3;
    o.is_trusted_address = [](std::string_view ip) { return ip == kPairedAddress; };
    return o;
  }
};

TEST_F(ChatPlacesServerTest, StrangersChatsHoldOnlyTheirShareOfTheOpenPlaces) {
  const std::string full = R"({"success":false,"error":"未配对设备的聊天连接数已达上限，请稍后再试"})";
  std::vector<std::unique_ptr<Raw>> chats;
  // The status of a chat's opening handshake from `from`; an accepted chat stays open.
  auto chat = [&](const char* from) {
    auto raw = std::make_unique<Raw>(port, from);
    raw->send(test::upgrade_request(port, "/chat"));
    const auto status = static_cast<unsigned>(std::stoul(raw->read_head().substr(9, 3)));
    if (status == 101) chats.push_back(std::move(raw));
    return status;
  };
  struct Step {
    const char* from;
    unsigned status;
  } steps[] = {{"127.0.0.2", 101}, {"127.0.0.2", 101}, {"127.0.0.3", 101},
               {"127.0.0.3", 503}, {"127.0.0.4", 503}, {"127.0.0.4", 503}};
  for (const auto& step : steps) EXPECT_EQ(chat(step.from), step.status) << step.from;
  // An offer or probe from a device never seen is still served.
  Raw probe(port, "127.0.0.5");
  const std::string body = R"({"senderId":"cv-new"})";
  probe.send("POST /api/probe HTTP/1.1\r\nHost: a\r\nContent-Type: application/json\r\nContent-Length: " +
             std::to_string(body.size()) + "\r\n\r\n" + body);
  EXPECT_EQ(probe.read_answer().first, 200u);
  {
    Raw refused(port, "127.0.0.6");
    refused.send(test::upgrade_request(port, "/chat"));
    auto [status, answer] = refused.read_answer();
    EXPECT_EQ(status, 503u);
    EXPECT_EQ(answer, full);
  }
  EXPECT_EQ(chat(std::string(kPairedAddress).c_str()), 101u) << "a paired device's chat is not counted";

  // A stranger's chat that ends gives its share back.
  chats.erase(chats.begin());
  EXPECT_TRUE(test::wait_for([&] { return chat("127.0.0.7") == 101; }));
}

class FullServerTest : public ServerTest {
  ServerOptions options() const override {
    ServerOptions o;
    o.max_connections = 4;
    o.reserved_for_trusted = 0;
    o.head_timeout = std::chrono::seconds(30);  // only giving way ends the silent ones here
    return o;
  }
};

TEST_F(FullServerTest, WhenAllIsTakenTheConnectionWaitingLongestGivesWay) {
  // Two silent connections, one kept alive after its request, one busy with a long answer.
  Raw silent_first(port, "127.0.0.2");
  Raw silent_second(port, "127.0.0.2");
  Raw kept(port, "127.0.0.3");
  kept.send("GET /api/status/none HTTP/1.1\r\nHost: a\r\n\r\n");
  ASSERT_EQ(kept.read_answer().first, 404u);
  Raw busy(port, "127.0.0.4");
  busy.send(kLongAnswer);
  ASSERT_EQ(busy.read_answer(0).first, 200u);

  std::vector<std::unique_ptr<Raw>> newcomers;
  for (Raw* gives_way : {&silent_first, &silent_second, &kept}) {
    newcomers.push_back(std::make_unique<Raw>(port, "127.0.0.5"));
    newcomers.back()->send("GET /api/status/none HTTP/1.1\r\nHost: a\r\n\r\n");
    EXPECT_EQ(newcomers.back()->read_answer().first, 404u) << newcomers.size();
    EXPECT_TRUE(gives_way->closed_within(std::chrono::seconds(5))) << newcomers.size();
  }
  // The busy one was never chosen: its answer still flows.
  std::vector<char> piece(1024 * 1024);
  boost::system::error_code ec;
  boost::asio::read(busy.sock, boost::asio::buffer(piece), ec);
  EXPECT_FALSE(ec) << ec.message();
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

TEST_F(ServerTest, OutOfDescriptorsTheServerWaitsAndGoesOn) {
  // Under UBSan the first check of any vptr opens a pipe, which finds no descriptor below. So
  // the server does once, while descriptors are left, all it will do meanwhile: its first accept
  // and a whole request on a connection, whose next request it then awaits (the second answer
  // shows the first was done with).
  Raw served(port);
  for (int i = 0; i < 2; ++i) {
    served.send("GET /api/status/none HTTP/1.1\r\nHost: a\r\n\r\n");
    ASSERT_EQ(served.read_answer().first, 404u);
  }
  // The clients' sockets exist before descriptors run out; only the server's accepts find none.
  boost::asio::io_context io;
  std::vector<boost::asio::ip::tcp::socket> clients;
  for (int i = 0; i < 3; ++i) clients.emplace_back(io).open(boost::asio::ip::tcp::v4());
  rlimit before{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &before), 0);
  std::vector<int> fillers;
  {
    // A limit a little above the lowest free descriptor, and every free one below it taken.
    const int lowest_free = ::dup(0);
    ::close(lowest_free);
    rlimit low = before;
    low.rlim_cur = static_cast<rlim_t>(lowest_free) + 16;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
    for (int fd = ::dup(0); fd >= 0; fd = ::dup(0)) fillers.push_back(fd);
    ASSERT_EQ(errno, EMFILE);
    for (auto& c : clients) c.connect({boost::asio::ip::make_address("127.0.0.1"), port});  // the backlog takes them
    std::this_thread::sleep_for(std::chrono::milliseconds(300));  // several failed accepts
    for (int fd : fillers) ::close(fd);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &before), 0);
  }
  for (auto& c : clients) {
    boost::asio::write(c, boost::asio::buffer(std::string_view("GET /api/status/none HTTP/1.1\r\nHost: a\r\n\r\n")));
    boost::asio::streambuf buf;
    EXPECT_TRUE(read_answer(c, buf).starts_with("HTTP/1.1 404"));
  }
}

}  // namespace
}  // namespace corvanta
