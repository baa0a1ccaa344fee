// Kept-alive connections when an address moves, on hosts of a private namespace LAN: the HTTP
// client on its own, then corvanta-headless instances sending files.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "core/net/http_client.hpp"
#include "core/util/json.hpp"
#include "support/headless_process.hpp"
#include "support/netns_lan.hpp"
#include "support/sandbox.hpp"

namespace corvanta {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using test::NetnsLan;

constexpr int kSubnet = 41;
constexpr std::uint16_t kWhoPort = 8080;

// Moves a host from its address to `to` in the same subnet, as a new lease does.
void move_host(const NetnsLan& lan, std::size_t host, const std::string& from, const std::string& to) {
  auto ip = [&](std::vector<std::string> args) {
    auto argv = lan.exec_prefix(host);
    argv.insert(argv.end(), args.begin(), args.end());
    auto r = test::run_command(argv);
    ASSERT_EQ(r.status, 0) << r.output;
  };
  ip({"ip", "addr", "del", from + "/24", "dev", "eth0"});
  ip({"ip", "addr", "add", to + "/24", "brd", "+", "dev", "eth0"});
  ip({"ip", "route", "replace", "default", "dev", "eth0"});
}

// A keep-alive HTTP server on one host that answers every GET with the address it came from.
class WhoServer {
 public:
  WhoServer(const NetnsLan& lan, std::size_t host) {
    lan.run_in(host, [&] { fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0); });
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(kWhoPort);
    addr.sin_addr.s_addr = INADDR_ANY;
    int one = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd_, 8) != 0) {
      throw std::runtime_error("who server cannot listen");
    }
    acceptor_ = std::thread([this] {
      while (true) {
        sockaddr_in from{};
        socklen_t len = sizeof from;
        int c = ::accept4(fd_, reinterpret_cast<sockaddr*>(&from), &len, SOCK_CLOEXEC);
        if (c < 0) return;
        char text[INET_ADDRSTRLEN] = {};
        ::inet_ntop(AF_INET, &from.sin_addr, text, sizeof text);
        connections_.push_back(c);
        links_.emplace_back([c, who = std::string(text)] { answer(c, who); });
      }
    });
  }

  ~WhoServer() {
    ::shutdown(fd_, SHUT_RDWR);
    acceptor_.join();
    for (int c : connections_) ::shutdown(c, SHUT_RDWR);
    for (auto& t : links_) t.join();
    for (int c : connections_) ::close(c);
    ::close(fd_);
  }

 private:
  static void answer(int c, const std::string& who) {
    std::string pending;
    char buf[4096];
    while (true) {
      ssize_t n = ::recv(c, buf, sizeof buf, 0);
      if (n <= 0) return;
      pending.append(buf, static_cast<std::size_t>(n));
      for (auto end = pending.find("\r\n\r\n"); end != std::string::npos; end = pending.find("\r\n\r\n")) {
        pending.erase(0, end + 4);
        const std::string reply = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(who.size()) + "\r\n\r\n" + who;
        if (::send(c, reply.data(), reply.size(), MSG_NOSIGNAL) < 0) return;
      }
    }
  }

  int fd_ = -1;
  std::thread acceptor_;
  // Touched by the acceptor only until it is joined.
  std::vector<int> connections_;
  std::vector<std::thread> links_;
};

class MovedAddressLan : public ::testing::Test {
 protected:
  void SetUp() override {
    auto lan = NetnsLan::make(2, kSubnet);
    if (!lan) GTEST_SKIP() << "no namespace LAN here: " << lan.error();
    lan_ = std::move(*lan);
  }

  // Two GETs from host 0 to the server on host 1 over one client, `between` run after the
  // first; the outcome of each.
  std::vector<Result<ClientResponse>> two_requests(HttpClientOptions options, const std::function<void()>& between) {
    std::vector<Result<ClientResponse>> out;
    const std::string url = "http://" + lan_->ip(1) + ":" + std::to_string(kWhoPort) + "/";
    lan_->run_in(0, [&] {
      asio::io_context io;
      HttpClient client(options);
      asio::co_spawn(
          io,
          [&]() -> asio::awaitable<void> {
            for (int i = 0; i < 2; ++i) {
              if (i == 1) between();
              auto request = with_connect_timeout(with_timeout(new_request(client, "GET", url), 30s), 2s);
              out.push_back(co_await client.send(std::move(request)));
            }
            client.close_idle();
          },
          asio::detached);
      io.run();
    });
    return out;
  }

  // Declared first: the instances end before their namespaces go.
  std::unique_ptr<NetnsLan> lan_;
};

TEST_F(MovedAddressLan, AConnectionFromAnAddressThisHostLostIsNotReused) {
  WhoServer server(*lan_, 1);
  const std::string old_ip = lan_->ip(0);
  const std::string new_ip = "10.77." + std::to_string(kSubnet) + ".51";
  // The system's own unacknowledged limit: only dropping the connection beforehand helps.
  auto replies = two_requests({.unacknowledged_limit = 0ms}, [&] { move_host(*lan_, 0, old_ip, new_ip); });
  ASSERT_EQ(replies.size(), 2u);
  ASSERT_TRUE(replies[0]) << replies[0].error().full();
  EXPECT_EQ(replies[0]->body, old_ip);
  ASSERT_TRUE(replies[1]) << replies[1].error().full();
  EXPECT_EQ(replies[1]->body, new_ip) << "a fresh connection from the new address";
}

TEST_F(MovedAddressLan, AConnectionToAPeerGoneFromItsAddressIsGivenUp) {
  WhoServer server(*lan_, 1);
  const std::string peer_ip = lan_->ip(1);
  auto replies = two_requests({.unacknowledged_limit = 1s}, [&] {
    move_host(*lan_, 1, peer_ip, "10.77." + std::to_string(kSubnet) + ".52");
  });
  ASSERT_EQ(replies.size(), 2u);
  ASSERT_TRUE(replies[0]) << replies[0].error().full();
  // Not the request's 30 s deadline on the dead connection: a fresh one was tried instead.
  ASSERT_FALSE(replies[1]);
  EXPECT_TRUE(replies[1].error().full().starts_with("error connecting to http://" + peer_ip)) << replies[1].error().full();
}

// One corvanta-headless instance on one host of the LAN.
class Instance {
 public:
  Instance(const NetnsLan& lan, std::size_t host) : lan_(lan), host_(host) {}

  void start() {
    process_ = std::make_unique<test::HeadlessProcess>(
        root_.path(), test::HeadlessProcess::Options{.prefix = lan_.exec_prefix(host_)});
    Json ready = process_->event_where("toast", [](const Json& p) {
      return p["message"].get<std::string>().starts_with("Corvanta 已就绪 · ");
    }, 30s);
    ASSERT_FALSE(ready.is_null()) << process_->stderr_text();
    std::filesystem::create_directories(save_dir());
    Json config = ok("get_config");
    config["savePath"] = save_dir().string();
    ok("set_config", Json{{"config", config}});
  }

  std::filesystem::path save_dir() const { return root_.path() / "saved"; }
  std::filesystem::path source(const std::string& name, const std::string& data) const {
    auto path = root_.path() / "src" / name;
    std::filesystem::create_directories(path.parent_path());
    test::write_file(path, data);
    return path;
  }

  Json ok(const std::string& cmd, Json args = Json::object()) {
    Json reply = process_->call(next_id_++, cmd, std::move(args), 10s);
    EXPECT_EQ(reply["ok"], true) << cmd << ": " << dump(reply);
    return reply["result"];
  }

  // The next event of that name about `file_id` that `match` accepts (null when none came
  // within `timeout`).
  Json event(std::string_view name, const std::string& file_id, const std::function<bool(const Json&)>& match,
             std::chrono::milliseconds timeout) {
    Json e = process_->event_where(name, [&](const Json& p) { return p["fileId"] == file_id && match(p); }, timeout);
    return e.is_null() ? e : e["payload"];
  }

 private:
  const NetnsLan& lan_;
  std::size_t host_;
  test::TempDir root_;
  std::unique_ptr<test::HeadlessProcess> process_;
  int next_id_ = 1;
};

TEST_F(MovedAddressLan, ASendRightAfterThisDeviceMovedStartsAtOnce) {
  ASSERT_STRNE(CORVANTA_HEADLESS_BIN, "");
  Instance a(*lan_, 0), b(*lan_, 1);
  ASSERT_NO_FATAL_FAILURE(a.start());
  ASSERT_NO_FATAL_FAILURE(b.start());
  Json listed = a.ok("add_manual_peer", Json{{"ip", lan_->ip(1)}, {"port", 53317}, {"name", ""}});
  const std::string b_id = listed.value("id", "");
  ASSERT_FALSE(b_id.empty()) << listed;

  // Each file is offered, taken by B's user, and delivered. The offer must reach B well before
  // the 30 s a request may take.
  auto deliver = [&](const std::string& name) {
    const std::string data = "the bytes of " + name;
    Json tasks = a.ok("send_files", Json{{"paths", Json::array({a.source(name, data).string()})}, {"targetId", b_id}});
    ASSERT_TRUE(tasks.is_array() && tasks.size() == 1) << tasks;
    const std::string id = tasks[0]["fileId"];
    Json offered = b.event("incoming-request", id, [](const Json&) { return true; }, 15s);
    ASSERT_FALSE(offered.is_null()) << name << " was not offered in time";
    b.ok("accept_incoming", Json{{"fileId", id}});
    Json done = a.event("transfer-progress", id, [](const Json& t) { return t["status"] == "completed"; }, 15s);
    ASSERT_FALSE(done.is_null()) << name << " was not delivered";
    EXPECT_EQ(test::read_file(b.save_dir() / name), data);
  };
  ASSERT_NO_FATAL_FAILURE(deliver("before.txt"));
  move_host(*lan_, 0, lan_->ip(0), "10.77." + std::to_string(kSubnet) + ".61");
  ASSERT_NO_FATAL_FAILURE(deliver("after.txt"));
}

}  // namespace
}  // namespace corvanta
