// The link speed test between two real runner processes, and against a peer that refuses it.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>

#include "support/two_peers.hpp"

namespace corvanta {
namespace {

using namespace std::chrono_literals;

// A device that answers the probe and nothing else: every other route is 404.
class ProbeOnlyPeer {
 public:
  // The port is left at zero, so bind takes a free loopback port, which getsockname reads back.
  // Any failing step throws, so the test cannot go on with an unusable peer.
  ProbeOnlyPeer() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), len) != 0 || ::listen(fd_, 16) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      throw std::runtime_error("probe-only peer cannot listen");
    }
    port_ = ntohs(addr.sin_port);
    // The thread starts only after fd_ and port_ are set, since serve and answer read them.
    thread_ = std::thread([this] { serve(); });
  }
  ~ProbeOnlyPeer() { stop(); }

  // From here on the port refuses connections.
  void stop() {
    // fd_ is -1 once stopped, so the destructor can call this again after an explicit stop.
    if (fd_ < 0) return;
    ::shutdown(fd_, SHUT_RDWR);
    // shutdown makes the blocked accept4 fail, so serve returns and the join cannot hang. The
    // socket is closed only after the join, so the thread never touches a closed descriptor.
    thread_.join();
    ::close(fd_);
    fd_ = -1;
  }

  std::uint16_t port() const { return port_; }
  // add_manual_peer must report this id, because it is taken from the probe reply.
  static constexpr const char* kId = "lab-bench-1";

 private:
  void serve() {
    while (true) {
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      // A failing accept4 is how stop ends the loop.
      if (c < 0) return;
      // Connections are served one at a time, one request each.
      answer(c);
      ::close(c);
    }
  }

  void answer(int c) {
    std::string in;
    char buf[4096];
    std::size_t head_end;
    // Only the request head is read; any body is ignored. A client that closes before the blank
    // line gets no reply.
    while ((head_end = in.find("\r\n\r\n")) == std::string::npos) {
      ssize_t n = ::recv(c, buf, sizeof buf, 0);
      if (n <= 0) return;
      in.append(buf, static_cast<std::size_t>(n));
    }
    std::string body = "not here";
    std::string status = "404 Not Found";
    std::string type = "text/plain";
    // Only this exact method and path is answered; every speed-test route falls through to the
    // 404.
    if (in.starts_with("POST /api/probe ")) {
      Json device{{"id", kId},   {"name", "Bench"}, {"type", "pc_linux"}, {"ip", "127.0.0.1"},
                  {"port", port_}, {"publicKeyFingerprint", "SHA256:bench"}};
      body = dump(Json{{"device", device}});
      status = "200 OK";
      type = "application/json";
    }
    const std::string out = "HTTP/1.1 " + status + "\r\nContent-Type: " + type + "\r\nContent-Length: " +
                            std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
    (void)::send(c, out.data(), out.size(), MSG_NOSIGNAL);
    ::shutdown(c, SHUT_WR);
    // After the write side is shut, the loop reads until the client closes. Closing with unread
    // bytes still pending could reset the connection and lose the reply.
    while (::recv(c, buf, sizeof buf, 0) > 0) {
    }
  }

  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::thread thread_;
};

// Peer a runs the speed tests against b or the bench.
class SpeedTestE2E : public test::TwoPeersTest {
 protected:
  // A missing event records a failure and returns null without stopping the test, so callers
  // ASSERT where the rest depends on it.
  Json progress(std::string_view phase, std::chrono::milliseconds timeout = 15s) {
    Json p = a.event("speedtest-progress", [&](const Json& e) { return e["phase"] == phase; }, timeout);
    EXPECT_FALSE(p.is_null()) << "no speed-test event in phase " << phase;
    return p;
  }

  // The run's closing log entry; it follows the run's last event.
  Json closing_entry() {
    Json e = a.event("protocol-log", [](const Json& entry) { return entry["action"] == "SPEEDTEST_DONE"; });
    EXPECT_FALSE(e.is_null()) << "no SPEEDTEST_DONE entry";
    return e;
  }
};

TEST_F(SpeedTestE2E, MeasuresBothDirections) {
  introduce(a, b);
  // totalMs below shows the one second requested became five.
  a.ok("start_speed_test", Json{{"deviceId", b.id}, {"seconds", 1}});  // raised to 5

  Json down = progress("download");
  Json up = progress("upload");
  Json done = progress("done", 20s);
  ASSERT_FALSE(done.is_null());
  // Each phase event carries one sample, and the done event carries none.
  EXPECT_EQ(down["samples"].size(), 1u) << down;
  EXPECT_EQ(up["samples"].size(), 1u) << up;
  EXPECT_EQ(done["samples"].size(), 0u) << done;
  EXPECT_FALSE(done.contains("error"));
  EXPECT_EQ(done["peerId"], b.id);
  EXPECT_EQ(done["totalMs"], 5000);
  EXPECT_GT(done["downloadBytes"].get<std::uint64_t>(), 0u);
  EXPECT_GT(done["uploadBytes"].get<std::uint64_t>(), 0u);
  EXPECT_GT(done["downloadAvgBps"].get<double>(), 0);
  EXPECT_GT(done["uploadPeakBps"].get<double>(), 0);
  EXPECT_EQ(closing_entry()["status"], "OK");
}

TEST_F(SpeedTestE2E, OneAtATimeAndCancelledEarly) {
  introduce(a, b);
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round == 0 ? "first run" : "a new run after the cancel");
    // The ended run lets go of its flag right after its last event.
    const Json start{{"deviceId", b.id}, {"seconds", 60}};
    ASSERT_TRUE(test::wait_for([&] { return a.call("start_speed_test", start)["ok"] == true; }, 5s));
    ASSERT_FALSE(progress("download").is_null());
    // A second start is refused while one is still running.
    EXPECT_EQ(a.refused("start_speed_test", Json{{"deviceId", b.id}, {"seconds", 5}}), "已有一个测速任务在进行中");
    a.ok("cancel_speed_test");
    Json cancelled = progress("cancelled", 5s);
    EXPECT_EQ(cancelled["uploadBytes"], 0) << cancelled;  // no upload phase after a cancel
    // totalMs stays the requested 60 s even though the run ended early.
    EXPECT_EQ(cancelled["totalMs"], 60000);
    // The cancelled run's samples must not pass for the next run's.
    a.process().forget_events();
  }
  // A cancelled run logs no SPEEDTEST_DONE, but each of the two starts was logged.
  EXPECT_TRUE(a.log_entries("SPEEDTEST_DONE").empty());
  EXPECT_EQ(a.log_entries("SPEEDTEST_START").size(), 2u);
  // Nothing runs: a cancel has nothing to stop.
  a.ok("cancel_speed_test");
}

TEST_F(SpeedTestE2E, APeerThatRefusesOrVanishesFailsTheRun) {
  // An unknown device is refused at once, before any run begins.
  EXPECT_EQ(a.refused("start_speed_test", Json{{"deviceId", "nobody"}, {"seconds", 5}}), "对端不在发现列表中");

  ProbeOnlyPeer bench;
  Json device = a.ok("add_manual_peer", Json{{"ip", "127.0.0.1"}, {"port", bench.port()}, {"name", "Bench"}});
  ASSERT_EQ(device["id"], ProbeOnlyPeer::kId) << device;

  a.ok("start_speed_test", Json{{"deviceId", ProbeOnlyPeer::kId}, {"seconds", 5}});
  // The bench answers the speed-test request with 404, so the run fails with no bytes moved.
  Json refused = progress("failed");
  EXPECT_EQ(refused["error"], "对端不支持测速 (HTTP 404)") << refused;
  EXPECT_EQ(refused["downloadBytes"], 0);
  EXPECT_EQ(refused["uploadBytes"], 0);
  Json end = closing_entry();
  EXPECT_EQ(end["status"], "ERROR");
  EXPECT_EQ(end["summary"], "对端不支持测速 (HTTP 404)");

  // Gone from the network: the first request fails.
  bench.stop();
  const Json again{{"deviceId", ProbeOnlyPeer::kId}, {"seconds", 5}};
  // The bench is still listed as a device, so the start is accepted; the run then fails in its
  // download phase.
  ASSERT_TRUE(test::wait_for([&] { return a.call("start_speed_test", again)["ok"] == true; }, 5s));
  Json unreachable = progress("failed");
  EXPECT_TRUE(unreachable.value("error", "").starts_with("下行测速失败: ")) << unreachable;

  // A peer that dies in the middle of a run fails it at once, not at the run's end.
  introduce(a, b);
  const Json measured{{"deviceId", b.id}, {"seconds", 60}};
  ASSERT_TRUE(test::wait_for([&] { return a.call("start_speed_test", measured)["ok"] == true; }, 5s));
  ASSERT_FALSE(progress("download").is_null());
  // b dies while downloading, so the run fails within ten seconds instead of at the end of its 60
  // s. The bytes already downloaded are kept, and the upload never began.
  b.kill();
  Json broken = progress("failed", 10s);
  EXPECT_TRUE(broken.value("error", "").starts_with("下行")) << broken;
  EXPECT_GT(broken["downloadBytes"].get<std::uint64_t>(), 0u);
  EXPECT_EQ(broken["uploadBytes"], 0);
}

}  // namespace
}  // namespace corvanta
