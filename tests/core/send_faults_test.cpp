/*
 * Covers how a send behaves when the network or the peer misbehaves: every chunk lost, a peer that
 * goes silent, a peer briefly busy, a peer that moves address, and a corrupted chunk. It also
 * tests the strict parsers for the peer's chunk and handshake answers. The fault tests set a
 * manual clock, and some set short deadlines, through transfer_process_state(), so that retries
 * and back-offs run without real waiting. They then check the final record, the error text and the
 * protocol log entries that each retry writes. Log entries are read newest first, which is why the
 * highest retry number is at the front.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>

#include "core/sender/outgoing.hpp"
#include "core/sender/process_state.hpp"
#include "support/http_proxy.hpp"
#include "support/manual_clock.hpp"
#include "support/receive_fixture.hpp"
#include "support/send_fixture.hpp"

namespace corvanta {
namespace {

using namespace std::chrono_literals;
using test::HttpProxy;
using test::pattern_bytes;
using test::read_file;
using test::SendTest;
using test::sha256_hex;
using test::wait_for;

// Byte counts below are built from this unit, so that sizes line up with the 64 KiB chunk size the
// tests pass to send_one.
constexpr std::uint64_t kKiB = 1024;

using SendFaultTest = test::ProxiedSendTest;

// With the third fault value at 100, every chunk is dropped before it leaves, so the send must
// give up after the retry limit without a single PUT reaching the proxy.
TEST_F(SendFaultTest, EveryChunkLostFailsAfterTwentyTries) {
  auto clock = std::make_shared<test::ManualClock>();
  transfer_process_state().set_clock(clock);
  set_faults(true, 0, 100, 0);
  auto task = send_one(make_file("lost.bin", pattern_bytes(100 * kKiB, 1)), 64 * kKiB);
  ASSERT_TRUE(reaches(task.fileId, TransferStatus::Failed));
  EXPECT_EQ(record(task.fileId)->error, "连续 20 次分片发送失败，链路已不可用");
  auto drops = sender->log_entries("PACKET_DROP");
  // There must be one PACKET_DROP entry per retry, all for offset 0. Newest first, so drops[0]
  // carries the highest retry number and the last entry carries 1.
  ASSERT_EQ(drops.size(), MAX_CHUNK_RETRIES);
  for (std::size_t i = 0; i < drops.size(); ++i) {
    EXPECT_EQ(drops[i].summary, "模拟丢弃 offset=0 的分片，第 " + std::to_string(drops.size() - i) + " 次重试");
    EXPECT_EQ(drops[i].protocol, "FAULT");
    EXPECT_EQ(drops[i].status, "ERROR");
  }
  EXPECT_EQ(puts(), 0u);
  // The manual clock must have moved forward at least 20 × 300 ms, which shows a back-off is taken
  // before each of the 20 retries.
  EXPECT_GE(clock->advanced(), 20 * 300ms);
}

// The proxy swallows every upload and never answers. With a 100 ms chunk deadline and no allowance
// for link speed, each PUT times out quickly.
TEST_F(SendFaultTest, APeerThatStopsAnsweringFailsAfterTwentyRetries) {
  transfer_process_state().set_clock(std::make_shared<test::ManualClock>());
  SendDeadlines quick;
  quick.chunk_base = 100ms;
  quick.completion_base = 100ms;
  quick.slowest_link_bps = 0;
  quick.slowest_verify_bps = 0;
  transfer_process_state().set_deadlines(quick);
  proxy->swallow("/api/upload/");

  auto task = send_one(make_file("silent.bin", pattern_bytes(10 * kKiB, 2)), 64 * kKiB);
  ASSERT_TRUE(reaches(task.fileId, TransferStatus::Failed));
  const std::string error = *record(task.fileId)->error;
  EXPECT_TRUE(error.starts_with("网络中断且重试 20 次仍失败: ")) << error;
  EXPECT_NE(error.find("timed out"), std::string::npos) << error;
  // 21 attempts; the client itself may put a chunk once more when it takes its own time-out
  // for a closed kept-alive connection.
  EXPECT_GE(puts(), MAX_CHUNK_RETRIES + 1);
  auto retries = sender->log_entries("PUT /api/upload");
  ASSERT_EQ(retries.size(), MAX_CHUNK_RETRIES);
  EXPECT_TRUE(retries.back().summary.starts_with("分片发送失败(1/20): ")) << retries.back().summary;
  EXPECT_TRUE(retries.front().summary.starts_with("分片发送失败(20/20): ")) << retries.front().summary;
}

// The peer answers 503 with a JSON busy body a set number of times, to chunks in one case and to
// offers in the others. Three refusals are retried through. Twenty-one refusals of the offer
// outlast the 20 retries and fail the send with the peer's body in the error.
TEST_F(SendFaultTest, APeerBusyForAMomentGetsTheChunkOrOfferAgain) {
  transfer_process_state().set_clock(std::make_shared<test::ManualClock>());
  const std::string body = R"({"success":false,"error":"连接数已达上限，请稍后再试"})";
  const std::string busy = "HTTP/1.1 503 Service Unavailable\r\nContent-Type: application/json\r\nContent-Length: " +
                           std::to_string(body.size()) + "\r\n\r\n" + body;
  struct Case {
    std::string name;
    std::string target;  // answered 503 `times` times
    int times;
    std::string action;  // of the retries' log entries
    std::string last_retry;
    TransferStatus result;
    std::string error;
  } cases[] = {
      {"chunk", "/api/upload/", 3, "PUT /api/upload", "分片发送失败(3/20): HTTP 503 Service Unavailable: " + body,
       TransferStatus::Completed, ""},
      {"offer", "/api/send-request", 3, "POST /api/send-request", "握手被拒(3/20): HTTP 503 Service Unavailable: " + body,
       TransferStatus::Completed, ""},
      {"offer busy for good", "/api/send-request", 21, "POST /api/send-request",
       "握手被拒(20/20): HTTP 503 Service Unavailable: " + body, TransferStatus::Failed,
       "对端繁忙，握手重试 20 次仍被拒绝: HTTP 503 Service Unavailable: " + body},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // proxy->answer makes the proxy reply with `busy` the next `c.times` times it sees the target.
    // Every later request is forwarded as usual.
    proxy->answer(c.target, busy, c.times);
    const std::string data = pattern_bytes(100 * kKiB, 3);
    auto task = send_one(make_file(c.name + ".bin", data), 64 * kKiB);
    ASSERT_TRUE(reaches(task.fileId, c.result));
    if (c.result == TransferStatus::Completed) {
      EXPECT_TRUE(read_file(receiver->save_dir / (c.name + ".bin")) == data);
    } else {
      EXPECT_EQ(record(task.fileId)->error, c.error);
    }
    std::vector<std::string> retries;
    for (const auto& e : sender->log_entries(c.action)) {
      if (e.status == "ERROR") retries.push_back(e.summary);
    }
    // One ERROR entry is written per refused try, and at most 20 count as retries. So 3 refusals
    // give 3 entries and 21 give 20. front() is the newest, the last retry.
    ASSERT_EQ(retries.size(), std::min<std::size_t>(c.times, MAX_CHUNK_RETRIES));
    EXPECT_EQ(retries.front(), c.last_retry);
    // Clearing the log keeps each case's entries apart, since all cases use the same action names.
    reset_protocol_log(*sender->core);
  }
}

// The peer is re-introduced at a new address while chunks sent to the old one go unanswered. Each
// retry must be sent to wherever the peer is listed now, and the move must be logged exactly once.
TEST_F(SendFaultTest, RetriesGoWhereThePeerIsListedNow) {
  transfer_process_state().set_clock(std::make_shared<test::ManualClock>());
  SendDeadlines quick;
  quick.chunk_base = 300ms;
  quick.completion_base = 300ms;
  quick.slowest_link_bps = 0;
  quick.slowest_verify_bps = 0;
  transfer_process_state().set_deadlines(quick);
  // The old address takes the chunks and never answers; meanwhile the peer is listed elsewhere.
  proxy->swallow("/api/upload/");
  const std::string data = pattern_bytes(100 * kKiB, 4);
  auto task = send_one(make_file("moved.bin", data), 64 * kKiB);
  // The test waits until at least one PUT has reached the old address before moving the peer, so
  // the move happens mid-retry.
  ASSERT_TRUE(test::wait_for([&] { return puts() > 0; }, 10s));
  const std::string old_endpoint = "127.0.0.1:" + std::to_string(proxy->port());
  introduce(receiver->port);

  ASSERT_TRUE(reaches(task.fileId, TransferStatus::Completed));
  EXPECT_TRUE(read_file(receiver->save_dir / "moved.bin") == data);
  auto moved = sender->log_entries("PEER_ADDRESS");
  ASSERT_EQ(moved.size(), 1u);
  const std::string new_endpoint = "127.0.0.1:" + std::to_string(receiver->port);
  EXPECT_EQ(moved[0].summary, "Receiver 的地址已变为 " + new_endpoint + "（原为 " + old_endpoint + "）");
  EXPECT_EQ(moved[0].toEndpoint, new_endpoint);
}

// The second PUT has one byte flipped on its way through. The receiver's SHA-256 check must then
// fail the whole file, and a later resume must deliver it intact.
TEST_F(SendFaultTest, AFlippedByteFailsTheFileAndAResumeDeliversIt) {
  std::atomic<int> puts_seen = 0;
  proxy->on_request([&](const std::string& method, const std::string&, std::string& body) {
    // puts_seen is atomic because the proxy hook runs on the proxy's threads. The flip hits only
    // the second chunk, in the middle of its body.
    if (method == "PUT" && ++puts_seen == 2) body[body.size() / 2] ^= 0x01;
  });
  const std::string data = pattern_bytes(300 * kKiB, 3);
  auto task = send_one(make_file("flipped.bin", data), 64 * kKiB);
  ASSERT_TRUE(reaches(task.fileId, TransferStatus::Failed));
  // The toast is the failed send's last word; its log entry comes before it.
  const Json verdict_toast{{"level", "error"}, {"message", "flipped.bin 校验失败，对端已丢弃"}};
  ASSERT_TRUE(wait_for([&] {
    auto toasts = sender->sink->payloads("toast");
    return !toasts.empty() && toasts.back() == verdict_toast;
  }));
  // The failed record still shows every byte and chunk as delivered. Only the hash check failed,
  // and the hash the peer worked out differs from the real one.
  auto failed = *record(task.fileId);
  EXPECT_EQ(failed.error, "对端 SHA-256 校验未通过");
  EXPECT_EQ(failed.hashVerified, false);
  ASSERT_TRUE(failed.calculatedSha256);
  EXPECT_NE(*failed.calculatedSha256, sha256_hex(data));
  EXPECT_EQ(failed.receivedBytes, data.size());
  EXPECT_EQ(failed.completedChunks, failed.totalChunks);
  EXPECT_FALSE(std::filesystem::exists(receiver->save_dir / "flipped.bin"));
  // The verdict is logged once, as an ERROR on the PUT action, and neither a completion event nor
  // a TRANSFER failure entry is written.
  auto verdict = sender->log_entries("PUT /api/upload");
  ASSERT_EQ(verdict.size(), 1u);
  EXPECT_EQ(verdict[0].summary, "flipped.bin 在对端校验失败");
  EXPECT_EQ(verdict[0].status, "ERROR");
  EXPECT_EQ(sender->sink->count("transfer-completed"), 0u);
  EXPECT_TRUE(sender->log_entries("TRANSFER").empty());

  // A resume of a send that failed verification must start over, complete, and clear the error.
  ASSERT_TRUE(resume_transfer_core(sender->core, task.fileId));
  ASSERT_TRUE(reaches(task.fileId, TransferStatus::Completed));
  EXPECT_TRUE(read_file(receiver->save_dir / "flipped.bin") == data);
  auto done = *record(task.fileId);
  EXPECT_EQ(done.hashVerified, true);
  EXPECT_FALSE(done.error);
}

// read_upload_chunk_response takes either an object or a positional array. The array order is
// success, fileId, offset and isCompleted, with hashVerified optional. A missing, negative or
// fractional offset, a wrongly typed flag, a too-short array or a plain string is rejected. A null
// optional field reads as absent, and unknown keys are ignored.
TEST(SendAnswers, ChunkAnswersAreReadStrictly) {
  struct Case {
    std::string text;
    bool ok;
    std::uint64_t offset = 0;
    bool completed = false;
    std::optional<bool> verified = std::nullopt;
    std::optional<std::string> saved = std::nullopt;
  } cases[] = {
      {R"({"success":true,"fileId":"f","offset":5,"isCompleted":false})", true, 5},
      {R"({"success":true,"fileId":"f","offset":9,"isCompleted":true,"hashVerified":true,"calculatedHash":"ab","savedPath":"/s"})",
       true, 9, true, true, "/s"},
      {R"({"success":true,"fileId":"f","offset":9,"isCompleted":true,"hashVerified":null,"savedPath":null,"x":[1]})", true,
       9, true},
      {R"([true,"f",7,true,false])", true, 7, true, false},
      {R"([true,"f",7,false])", true, 7},
      {R"([true,"f",7])", false},
      {R"({"success":true,"fileId":"f","isCompleted":false})", false},
      {R"({"success":true,"fileId":"f","offset":-1,"isCompleted":false})", false},
      {R"({"success":true,"fileId":"f","offset":1.5,"isCompleted":false})", false},
      {R"({"success":true,"fileId":"f","offset":1,"isCompleted":"no"})", false},
      {R"({"success":true,"fileId":"f","offset":1,"isCompleted":true,"hashVerified":"yes"})", false},
      {R"("text")", false},
  };
  // Each text must first parse as JSON, so a rejection below comes from the response reader and
  // not from the parser.
  for (const auto& c : cases) {
    auto value = parse_strict(c.text);
    ASSERT_TRUE(value) << c.text;
    auto r = read_upload_chunk_response(*value);
    EXPECT_EQ(r.has_value(), c.ok) << c.text;
    if (!r || !c.ok) continue;
    EXPECT_EQ(r->offset, c.offset) << c.text;
    EXPECT_EQ(r->isCompleted, c.completed) << c.text;
    EXPECT_EQ(r->hashVerified, c.verified) << c.text;
    EXPECT_EQ(r->savedPath, c.saved) << c.text;
  }
}

// read_send_request_response needs success, fileId, accepted, offset, chunkSize, totalChunks and
// status, in any key order and with extra keys allowed. In array form they come in that order. A
// missing value, a status in other letter case, a non-boolean accepted, a six-item array or null
// is rejected.
TEST(SendAnswers, SendRequestAnswersNeedAllSevenValues) {
  struct Case {
    std::string text;
    bool ok;
    bool accepted = false;
    std::uint64_t offset = 0;
  } cases[] = {
      {R"({"success":true,"fileId":"f","accepted":true,"offset":4,"chunkSize":1,"totalChunks":4,"status":"transferring"})",
       true, true, 4},
      {R"({"extra":1,"status":"pending","totalChunks":1,"chunkSize":1,"offset":0,"accepted":false,"fileId":"f","success":true})",
       true, false, 0},
      {R"([true,"f",true,2,1,3,"transferring"])", true, true, 2},
      {R"({"success":true,"fileId":"f","accepted":true,"offset":4,"chunkSize":1,"status":"transferring"})", false},
      {R"({"success":true,"fileId":"f","accepted":true,"offset":4,"chunkSize":1,"totalChunks":4,"status":"Transferring"})",
       false},
      {R"({"success":true,"fileId":"f","accepted":1,"offset":4,"chunkSize":1,"totalChunks":4,"status":"pending"})", false},
      {R"([true,"f",true,2,1,3])", false},
      {R"(null)", false},
  };
  // Only accepted and offset are compared for the texts that are read. The other five values only
  // have to be present and well typed.
  for (const auto& c : cases) {
    auto value = parse_strict(c.text);
    ASSERT_TRUE(value) << c.text;
    auto r = read_send_request_response(*value);
    EXPECT_EQ(r.has_value(), c.ok) << c.text;
    if (!r || !c.ok) continue;
    EXPECT_EQ(r->accepted, c.accepted) << c.text;
    EXPECT_EQ(r->offset, c.offset) << c.text;
  }
}

}  // namespace
}  // namespace corvanta
