/*
 * Runs the speed test between the sender and receiver cores that the SendTest fixture builds, and
 * checks the results in three places: the "speedtest-progress" payloads on the sender's sink, the
 * SPEEDTEST_START and SPEEDTEST_DONE protocol log entries, and the running and cancel flags in
 * transfer_process_state(). Whole runs are either driven to the end with sender->run or spawned on
 * the executor so they can be cancelled. The receiver's download and upload routes are also called
 * directly over HTTP and raw sockets, and resident memory is watched while transfers are held
 * open. Because the flags are shared by the whole process, each run is expected to leave them
 * clear.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>

#include "core/http/server.hpp"
#include "core/sender/process_state.hpp"
#include "core/speedtest/speed_test.hpp"
#include "support/http_client.hpp"
#include "support/http_proxy.hpp"
#include "support/raw_websocket.hpp"
#include "support/send_fixture.hpp"

namespace corvanta {
namespace {

using namespace std::chrono_literals;
using test::HttpConnection;
using test::HttpProxy;
using test::SendTest;
using test::wait_for;

// One mebibyte in bytes. Upload totals, the route size limits and the memory bound below are all
// given in it.
constexpr std::uint64_t kMiB = 1024 * 1024;

// progress returns every progress payload emitted so far, in order. flags_clear is true only when
// neither the running flag nor the cancel flag is still set.
class SpeedTestRun : public SendTest {
 protected:
  std::vector<Json> progress() const { return sender->sink->payloads("speedtest-progress"); }
  bool flags_clear() const {
    return !transfer_process_state().speedtest_running && !transfer_process_state().speedtest_cancel;
  }
};

// A requested duration of 0 is clamped to 5 s (see DurationsAndSummary), so the final event
// reports totalMs 5000, which is 2500 ms for each direction.
TEST_F(SpeedTestRun, MeasuresBothDirectionsAndReports) {
  sender->run(run_speed_test(sender->core, target, 0));
  auto events = progress();
  // At least one download sample, one upload sample and the final event.
  ASSERT_GE(events.size(), 3u);
  const Json& last = events.back();
  EXPECT_EQ(last["phase"], "done");
  // The closing "done" event carries no sample. It holds only totals, rates and the peer's
  // identity.
  EXPECT_TRUE(last["samples"].empty());
  EXPECT_FALSE(last.contains("error"));
  EXPECT_EQ(last["totalMs"], 5000);
  EXPECT_EQ(last["peerId"], receiver->core->device_id);
  EXPECT_EQ(last["peerName"], "Receiver");
  EXPECT_GT(last["downloadBytes"].get<std::uint64_t>(), 0u);
  // The upload total is expected to be a whole number of 8 MiB chunks.
  EXPECT_EQ(last["uploadBytes"].get<std::uint64_t>() % (8 * kMiB), 0u);
  EXPECT_GT(last["uploadAvgBps"].get<double>(), 0);

  // Every other event carries one sample of its own phase; download comes first.
  std::string phase = "download";
  // previous_ms is not reset at the phase switch, so the first upload sample must also come at
  // least 250 ms after the last download sample.
  std::uint64_t previous_ms = 0;
  std::size_t uploads = 0;
  // Every event except the last is checked. The local phase only moves from download to upload, so
  // an event that switches back to download fails the check.
  for (std::size_t i = 0; i + 1 < events.size(); ++i) {
    const Json& e = events[i];
    ASSERT_EQ(e["samples"].size(), 1u);
    const Json& s = e["samples"][0];
    if (e["phase"] == "upload") phase = "upload";
    EXPECT_EQ(e["phase"], phase);
    EXPECT_EQ(s["phase"], phase);
    EXPECT_GT(s["bytesPerSec"].get<double>(), 0);
    EXPECT_GE(s["elapsedMs"].get<std::uint64_t>(), previous_ms + 250);
    previous_ms = s["elapsedMs"];
    uploads += phase == "upload";
    // The peak field is named after the phase, for example "downloadPeakBps", and no sample may
    // exceed it.
    EXPECT_LE(s["bytesPerSec"].get<double>(), e[phase + "PeakBps"].get<double>());
  }
  EXPECT_GT(uploads, 0u);

  auto start = sender->log_entries("SPEEDTEST_START");
  ASSERT_EQ(start.size(), 1u);
  // The start summary names the peer and the clamped total of 5s. The endpoint is loopback with
  // the receiver's port.
  EXPECT_EQ(start[0].summary, "开始与 Receiver 测速，总时长 5s");
  EXPECT_EQ(start[0].toEndpoint, "127.0.0.1:" + std::to_string(receiver->port));
  auto done = sender->log_entries("SPEEDTEST_DONE");
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(done[0].status, "OK");
  // The done summary starts with the same prefix that speed_test_summary produces in
  // DurationsAndSummary.
  EXPECT_TRUE(done[0].summary.starts_with("测速完成 · 下行均值 ")) << done[0].summary;
  EXPECT_TRUE(flags_clear());
}

TEST_F(SpeedTestRun, CancelEndsTheRunWithoutUpload) {
  // A 60 s run is used so that it is still downloading when the cancel arrives.
  spawn_on(sender->runtime->executor(), run_speed_test(sender->core, target, 60));
  ASSERT_TRUE(wait_for([&] { return !progress().empty(); }));
  // The request reports true because a run is active.
  EXPECT_TRUE(request_speed_test_cancel());
  // The answer in flight ends first; under load that can take a while, never past its 30 s.
  ASSERT_TRUE(wait_for([&] { return progress().back()["phase"] == "cancelled"; }, 40s));
  // The flags may clear shortly after the cancelled event is emitted, so this waits for them
  // instead of checking once.
  EXPECT_TRUE(wait_for([&] { return flags_clear(); }));
  auto events = progress();
  EXPECT_TRUE(events.back()["samples"].empty());
  EXPECT_EQ(events.back()["uploadBytes"], 0);
  for (const auto& e : events) EXPECT_NE(e["phase"], "upload");
  // A cancelled run writes no SPEEDTEST_DONE entry, while a failed run does (see the next-but-one
  // test).
  EXPECT_TRUE(sender->log_entries("SPEEDTEST_DONE").empty());
  // Without a running test the cancel request does nothing.
  EXPECT_FALSE(request_speed_test_cancel());
  EXPECT_FALSE(transfer_process_state().speedtest_cancel);
}

// Setting both flags by hand makes it look as if a run is already going. The new run must only
// show an info toast and must leave both flags as they were, so it does not clear another run's
// state.
TEST_F(SpeedTestRun, OneRunAtATime) {
  auto& state = transfer_process_state();
  state.speedtest_running = true;
  state.speedtest_cancel = true;
  sender->run(run_speed_test(sender->core, target, 5));
  EXPECT_EQ(sender->sink->payloads("toast"), (std::vector<Json>{{{"level", "info"}, {"message", "已有一个测速任务在进行中"}}}));
  EXPECT_TRUE(progress().empty());
  EXPECT_TRUE(sender->log_entries("SPEEDTEST_START").empty());
  EXPECT_TRUE(state.speedtest_running);
  EXPECT_TRUE(state.speedtest_cancel);
}

TEST_F(SpeedTestRun, APeerThatCannotBeMeasuredFailsTheRun) {
  // A peer server without the speed-test routes.
  auto listener = bind_first_free(*receiver->runtime, 0, 0);
  ASSERT_TRUE(listener);
  const std::uint16_t bare_port = (*listener)->port();
  spawn_on(receiver->runtime->executor(),
           [](std::shared_ptr<HttpListener> l, Runtime* rt) -> boost::asio::awaitable<void> {
             co_await serve(l, std::make_shared<Router>(), *rt);
           }(*listener, receiver->runtime.get()));
  // The proxy in front of the bare server records each request, so the test can count what
  // actually reached it.
  HttpProxy bare(bare_port);

  // Nothing listens on port 1, so the connection fails and the error is the download-failure
  // prefix followed by the system's message. The bare server gives the exact "not supported (HTTP
  // 404)" text.
  struct Case {
    std::uint16_t port;
    std::string error;  // exact, or the start when it ends with ": "
  } cases[] = {{1, "下行测速失败: "}, {bare.port(), "对端不支持测速 (HTTP 404)"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.port);
    sender->sink->clear();
    reset_protocol_log(*sender->core);
    DeviceInfo peer = target;
    peer.port = c.port;
    sender->run(run_speed_test(sender->core, peer, 30));
    auto events = progress();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0]["phase"], "failed");
    EXPECT_TRUE(events[0]["samples"].empty());
    const std::string error = events[0]["error"];
    if (c.error.ends_with(": ")) {
      EXPECT_TRUE(error.starts_with(c.error)) << error;
    } else {
      EXPECT_EQ(error, c.error);
    }
    auto done = sender->log_entries("SPEEDTEST_DONE");
    ASSERT_EQ(done.size(), 1u);
    EXPECT_EQ(done[0].status, "ERROR");
    EXPECT_EQ(done[0].summary, error);
    // A failed run logs "-" as its endpoint, and the logged summary equals the event's error.
    EXPECT_EQ(done[0].toEndpoint, "-");
    EXPECT_TRUE(flags_clear());
  }
  // Only one GET reached the bare server, so the run stops at the first 404 and never tries the
  // upload.
  ASSERT_EQ(bare.requests().size(), 1u);
  EXPECT_EQ(bare.requests()[0].method, "GET");
}

TEST_F(SpeedTestRun, PeerRoutesAnswerFillerAndCounts) {
  HttpConnection http(receiver->port);
  // The first eight bytes of the filler. Every length must start with as many of them as fit.
  const std::string head = "\x42\xE9\x3F\x60\xD5\x16\x96\x47";
  // Cases: bytes=0 and a missing parameter both give 1 byte. 100000000 is cut to 64 MiB. Unrelated
  // parameters are ignored. A leading plus, literal or percent-encoded, still parses, giving 5 and
  // 3.
  struct Case {
    std::string query;
    std::size_t length;
  } downloads[] = {{"?bytes=0", 1},           {"", 1},         {"?bytes=8388608", 8 * kMiB}, {"?bytes=100000000", 64 * kMiB},
                   {"?other=1&bytes=+5", 5}, {"?bytes=%2B3", 3}};
  for (const auto& c : downloads) {
    auto reply = http.get("/api/speedtest/download" + c.query);
    EXPECT_EQ(reply.status, 200u) << c.query;
    EXPECT_EQ(reply.header("content-type"), "application/octet-stream");
    ASSERT_EQ(reply.body.size(), c.length) << c.query;
    EXPECT_EQ(reply.body.substr(0, 8), head.substr(0, std::min<std::size_t>(8, c.length)));
    // The whole body must equal speed_test_filler(length), so the filler depends only on the
    // length.
    EXPECT_TRUE(reply.body == speed_test_filler(c.length));
  }
  // A non-number, a repeated key, an empty value, a negative value and 2^64 (one past the uint64
  // range) are all refused with 400.
  for (const std::string bad : {"?bytes=abc", "?bytes=1&bytes=1", "?bytes=", "?bytes=-1", "?bytes=18446744073709551616"}) {
    auto reply = http.get("/api/speedtest/download" + bad);
    EXPECT_EQ(reply.status, 400u) << bad;
    EXPECT_TRUE(reply.body.starts_with("Failed to deserialize query string")) << reply.body;
  }

  // The upload limit is exactly 64 MiB. 67108864 bytes are accepted and counted, and one byte more
  // gives 413.
  struct Upload {
    std::size_t length;
    unsigned status;
    std::string body;
  } uploads[] = {{0, 200, R"({"received":0,"success":true})"},
                 {8 * kMiB, 200, R"({"received":8388608,"success":true})"},
                 {64 * kMiB, 200, R"({"received":67108864,"success":true})"},
                 {64 * kMiB + 1, 413, "Failed to buffer the request body: length limit exceeded"}};
  for (const auto& c : uploads) {
    // Each upload uses its own connection, so the cases do not share one connection's state.
    HttpConnection fresh(receiver->port);
    auto reply = fresh.request("POST", "/api/speedtest/upload", std::string(c.length, 'Z'),
                               {{"Content-Type", "application/octet-stream"}});
    EXPECT_EQ(reply.status, c.status) << c.length;
    EXPECT_EQ(reply.body, c.body) << c.length;
  }
}

// Resident memory of this process (VmRSS), in bytes.
std::uint64_t resident_bytes() {
  // Reads the Linux procfs status file. VmRSS is given in kB, hence the factor 1024. If the line
  // is missing, 0 is returned, and the memory check then compares 0 with 0 and passes.
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    // stoull skips the leading spaces and stops at the " kB" suffix.
    if (line.starts_with("VmRSS:")) return std::stoull(line.substr(6)) * 1024;
  }
  return 0;
}

TEST_F(SpeedTestRun, UnreadAnswersAndHalfSentUploadsHoldNoMemory) {
  constexpr int kEach = 4;
  const std::string half(32 * kMiB, 'Z');
  // The sockets are kept in held, so every connection stays open until the memory is measured.
  std::vector<std::unique_ptr<test::RawSocket>> held;
  // half is allocated before this reading, so its 32 MiB does not count toward the growth.
  const std::uint64_t before = resident_bytes();
  // Answers of 64 MiB that are never read.
  for (int i = 0; i < kEach; ++i) {
    auto s = std::make_unique<test::RawSocket>(receiver->port);
    s->write("GET /api/speedtest/download?bytes=67108864 HTTP/1.1\r\nHost: a\r\n\r\n");
    // Only the response head is read. The 64 MiB body is left unread in the socket.
    auto head = s->read_head(30s);
    ASSERT_TRUE(head);
    ASSERT_EQ(test::status_of(*head), 200);
    held.push_back(std::move(s));
  }
  // Uploads of 64 MiB that stop halfway.
  for (int i = 0; i < kEach; ++i) {
    auto s = std::make_unique<test::RawSocket>(receiver->port);
    s->write("POST /api/speedtest/upload HTTP/1.1\r\nHost: a\r\nContent-Type: application/octet-stream\r\n"
             "Content-Length: 67108864\r\n\r\n");
    // Sends 32 MiB of the 67108864 bytes declared, then stops.
    s->write(half);
    held.push_back(std::move(s));
  }
  const std::uint64_t after = resident_bytes();
  // Four unread 64 MiB answers and four half-sent uploads (128 MiB received) must together raise
  // RSS by less than 48 MiB. That means the server cannot hold whole answers or bodies. The min
  // keeps the difference at zero if RSS fell.
  EXPECT_LT(after - std::min(after, before), 48 * kMiB) << "the server keeps what passes through it";
}

TEST(SpeedTestFigures, DurationsAndSummary) {
  // Worked rows: anything below 5 becomes 5, and anything above 60, up to the largest uint64,
  // becomes 60. Each phase is half of the total, so 15 s gives 7500 ms.
  struct Duration {
    std::uint64_t requested;
    std::uint64_t seconds;
    std::chrono::milliseconds phase;
  } durations[] = {{0, 5, 2500ms},    {3, 5, 2500ms},     {5, 5, 2500ms},
                   {15, 15, 7500ms},  {60, 60, 30'000ms}, {61, 60, 30'000ms},
                   {~0ull, 60, 30'000ms}};
  for (const auto& d : durations) {
    EXPECT_EQ(clamp_speed_test_seconds(d.requested), d.seconds) << d.requested;
    EXPECT_EQ(speed_test_phase_length(clamp_speed_test_seconds(d.requested)), d.phase) << d.requested;
  }
  // 100,000,000 bytes over 10,000 ms is 10,000,000 B/s, written 10.5 (x 1.048576, not / ).
  EXPECT_EQ(speed_test_summary(1e7, 2e7, 0, 0), "测速完成 · 下行均值 10.5 MB/s 峰值 21.0 MB/s · 上行均值 0.0 MB/s 峰值 0.0 MB/s");
}

}  // namespace
}  // namespace corvanta
