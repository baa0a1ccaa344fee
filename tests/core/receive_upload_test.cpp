/*
 * Drives the receive side over HTTP end to end: an offer posted to /api/send-request opens a
 * session, chunks are PUT to /api/upload/<id>?offset=N, and the chunk that reaches the file's end
 * triggers hashing, filing into the save folder, database rows, events and protocol-log entries.
 * Each test follows that order, offer first, then chunks, and checks the exact answers, the
 * temporary file, the session in core->incoming and what the sink recorded. Offers from the sender
 * made trusted by trust_sender are accepted at once; without it an offer stays "pending".
 * DescriptorDrought exhausts the process's file descriptors so the 503 paths can be reached.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <thread>

#include "core/server/receive.hpp"
#include "support/receive_fixture.hpp"

namespace corvanta {
namespace {

using test::files_under;
using test::HttpConnection;
using test::HttpReply;
using test::open_descriptors;
using test::pattern_bytes;
using test::read_file;
using test::ReceiveTest;
using test::sha256_hex;
using test::write_file;

// Used both as chunk size and as offset unit; 4 * kMiB is 4194304, the position the refusal table
// quotes back.
constexpr std::uint64_t kMiB = 1024 * 1024;

// Rebuilds the server's exact error body by splicing the message in unescaped, so it only fits
// messages without quotes or backslashes.
std::string api_error_text(const std::string& message) {
  return R"({"success":false,"error":")" + message + "\"}";
}

// The offset in a non-final answer is the session's received position after the chunk, not the
// chunk's own end: resending chunk 0 after four chunks still answers 4 MiB.
std::string chunk_answer(const std::string& id, std::uint64_t offset) {
  return R"({"success":true,"fileId":")" + id + R"(","offset":)" + std::to_string(offset) + R"(,"isCompleted":false})";
}

// With 4 of 6 MiB received, refusals must leave the position and the temporary file untouched, and
// any offset at or below the position is accepted while only one equal to it advances.
TEST_F(ReceiveTest, ChunksAreCheckedAgainstWhatArrived) {
  trust_sender();
  const std::string data = pattern_bytes(6 * kMiB, 11);
  auto http = connect();
  ASSERT_EQ(http.post_json("/api/send-request", offer("f", "six.bin", data, kMiB)).status, 200u);
  ASSERT_EQ(upload_all(http, "f", data.substr(0, 4 * kMiB), kMiB).body, chunk_answer("f", 4 * kMiB));

  // A query that fails to parse is answered with a body that starts with this text and goes on
  // with detail, so those cases are matched by prefix plus a longer length.
  const std::string query_refusal = "Failed to deserialize query string";
  struct Case {
    std::string query;
    std::size_t length;
    unsigned status;
    std::string body;  // exact, or for the query refusals its start
  } refusals[] = {
      {"?offset=4194305", 1, 416, api_error_text("offset 4194305 超出当前已接收位置 4194304")},
      {"?offset=5242880", kMiB, 416, api_error_text("offset 5242880 超出当前已接收位置 4194304")},
      {"?offset=18446744073709551615", 1, 416,
       api_error_text("offset 18446744073709551615 超出当前已接收位置 4194304")},
      {"?offset=4194304", 2 * kMiB + 1, 416, api_error_text("分片超出文件总长度")},
      {"?offset=0", 6 * kMiB + 1, 416, api_error_text("分片超出文件总长度")},
      {"?offset=4194304", 0, 400, api_error_text("空分片")},
      {"?offset=9999999", 0, 400, api_error_text("空分片")},  // empty beats the position check
      {"", 0, 400, api_error_text("空分片")},
      {"?offset=abc", 1, 400, query_refusal},
      {"?offset=1&offset=1", 1, 400, query_refusal},
      {"?offset=0&offset=0", 1, 400, query_refusal},
      {"?offset=", 1, 400, query_refusal},
      {"?offset", 1, 400, query_refusal},
      {"?offset=-1", 1, 400, query_refusal},
      {"?offset=1.0", 1, 400, query_refusal},
      {"?offset=18446744073709551616", 1, 400, query_refusal},
  };
  // Reading the table: 4194305 is one byte past the position, so 416; 4194304 + 2097153 = 6291457
  // exceeds the 6291456-byte file, so 416; any empty body is 400 before the offset is judged, even
  // 9999999 or none; 18446744073709551615 is the largest u64 and still parses, but
  // 18446744073709551616 overflows and joins the malformed, repeated, negative and fractional
  // queries as parse failures.
  const std::string before = read_file(temp_of("f"));
  for (const auto& c : refusals) {
    // Each body is c.length bytes of 'X', which would corrupt the temporary file if any refusal
    // wrote before refusing.
    auto reply = http.put("/api/upload/f" + c.query, std::string(c.length, 'X'));
    EXPECT_EQ(reply.status, c.status) << c.query << " " << c.length;
    EXPECT_TRUE(reply.body.starts_with(c.body)) << c.query << ": " << reply.body;
    if (c.body == query_refusal) {
      EXPECT_EQ(reply.body.size() > c.body.size(), true);
    } else {
      EXPECT_EQ(reply.body, c.body);
    }
  }
  // Refusals change nothing.
  EXPECT_EQ(session("f")->receivedBytes, 4 * kMiB);
  // Compared with == inside EXPECT_TRUE so a mismatch reports without printing two multi-megabyte
  // strings.
  EXPECT_TRUE(read_file(temp_of("f")) == before);

  // Worked numbers: rewriting at 0 or 1 MiB keeps receivedBytes at 4 MiB; the chunk at exactly 4
  // MiB moves it to 5 MiB; the last row writes kMiB - 1 bytes at 5 MiB, ending at 6291455, one
  // byte short of the end. Both %2B and a literal + before the number are accepted.
  struct Accepted {
    std::string query;
    std::uint64_t at;
    std::size_t length;
    std::uint64_t answer;
  } accepted[] = {
      {"?offset=0", 0, kMiB, 4 * kMiB},                        // an earlier chunk again
      {"?offset=%2B1048576", kMiB, kMiB, 4 * kMiB},            // "+" as the query carries it
      {"?offset=+2097152", 2 * kMiB, 100, 4 * kMiB},           // a shorter retry
      {"?other=9&offset=4194304", 4 * kMiB, kMiB, 5 * kMiB},   // other keys are ignored
      {"?offset=5242880&x", 5 * kMiB, kMiB - 1, 6 * kMiB - 1},
  };
  for (const auto& c : accepted) {
    // The bytes sent are the real data at that offset, so rewrites keep the file intact and the
    // final SHA-256 check can pass.
    auto reply = http.put("/api/upload/f" + c.query, data.substr(c.at, c.length));
    EXPECT_EQ(reply.status, 200u) << c.query;
    EXPECT_EQ(reply.body, chunk_answer("f", c.answer)) << c.query;
    EXPECT_EQ(session("f")->receivedBytes, c.answer);
  }
  EXPECT_TRUE(read_file(temp_of("f")).substr(0, 6 * kMiB - 1) == data.substr(0, 6 * kMiB - 1));
  // One byte more than the file has left is refused; exactly the rest completes it.
  EXPECT_EQ(http.put(upload_target("f", 6 * kMiB - 1), "ab").body, api_error_text("分片超出文件总长度"));
  // Exactly one byte remains, so the two-byte "ab" above overruns by one; this single byte
  // completes the file and the whole temporary file is then hashed and verified.
  auto last = http.put(upload_target("f", 6 * kMiB - 1), data.substr(6 * kMiB - 1));
  EXPECT_EQ(last.json()["isCompleted"], true);
  EXPECT_EQ(last.json()["hashVerified"], true);
}

// A chunk with no offset key lands at 0; repeating it at 0 rewrites and leaves the position at
// 100.
TEST_F(ReceiveTest, AChunkWithoutOffsetGoesToTheStart) {
  trust_sender();
  const std::string data = pattern_bytes(300, 5);
  auto http = connect();
  ASSERT_EQ(http.post_json("/api/send-request", offer("f", "a.bin", data, 100)).status, 200u);
  EXPECT_EQ(http.put("/api/upload/f", data.substr(0, 100)).body, chunk_answer("f", 100));
  EXPECT_EQ(http.put("/api/upload/f?x=1", data.substr(0, 100)).body, chunk_answer("f", 100));
  EXPECT_EQ(read_file(temp_of("f")).substr(0, 100), data.substr(0, 100));
  // The temporary file already has the full 300-byte length from the offer, zero-filled beyond
  // what arrived.
  EXPECT_EQ(read_file(temp_of("f")).substr(100), std::string(200, '\0'));
}

// The session lookup comes before the empty-chunk check: an unknown id answers 404 whether the
// body is empty or not.
TEST_F(ReceiveTest, UnknownAndUnacceptedTransfersTakeNoBytes) {
  auto http = connect();
  for (const std::string& body : {std::string(), std::string("abc")}) {
    auto reply = http.put(upload_target("nobody", 0), body);
    EXPECT_EQ(reply.status, 404u);
    EXPECT_EQ(reply.body, api_error_text("传输会话不存在"));
  }

  const std::string data = pattern_bytes(200, 9);
  // No trust_sender in this test, so the offer waits for the user and chunks are refused with 409,
  // again even when empty.
  ASSERT_EQ(http.post_json("/api/send-request", offer("p", "p.bin", data, 100)).json()["status"], "pending");
  for (const std::string& body : {data.substr(0, 100), std::string()}) {
    auto pending = http.put(upload_target("p", 0), body);
    EXPECT_EQ(pending.status, 409u);
    EXPECT_EQ(pending.body, api_error_text("接收方尚未确认接收"));
  }
  // The pending session already owns a full-length, all-zero temporary file that the refused chunk
  // did not touch.
  EXPECT_EQ(read_file(temp_of("p")), std::string(200, '\0'));
  // Cleared so that only events caused by the first accepted chunk are counted, not those from
  // accepting.
  sink->clear();
  accept("p");
  EXPECT_EQ(http.put(upload_target("p", 0), data.substr(0, 100)).body, chunk_answer("p", 100));
  EXPECT_EQ(read_file(temp_of("p")).substr(0, 100), data.substr(0, 100));
  ASSERT_EQ(event_names(), std::vector<std::string>{"transfer-progress"});
  EXPECT_EQ(task_events()[0].second["receivedBytes"], 100);
  EXPECT_EQ(task_events()[0].second["status"], "transferring");
}

// The status is forced straight into the incoming map; only Pending and Cancelled refuse, each
// with its own message, and every other status, Completed and Failed included, is switched to
// Transferring by an accepted chunk.
TEST_F(ReceiveTest, EveryStatusButPendingAndCancelledTakesChunks) {
  struct Case {
    TransferStatus status;
    unsigned http_status;
    const char* error;
  } cases[] = {
      {TransferStatus::Pending, 409, "接收方尚未确认接收"},
      {TransferStatus::Cancelled, 409, "Cancelled by receiver"},
      {TransferStatus::Negotiating, 200, nullptr},
      {TransferStatus::Transferring, 200, nullptr},
      {TransferStatus::Paused, 200, nullptr},
      {TransferStatus::Completed, 200, nullptr},
      {TransferStatus::Failed, 200, nullptr},
  };
  auto http = connect();
  const std::string data = pattern_bytes(20, 2);
  int n = 0;
  for (const auto& c : cases) {
    const std::string id = "s" + std::to_string(n++);
    ASSERT_EQ(http.post_json("/api/send-request", offer(id, "s.bin", data, 10)).status, 200u);
    // Goes through the map's write accessor so the forced status is set under the same guard the
    // server uses.
    core->incoming.write([&](IncomingMap& m) { m.at(id).task.status = c.status; });
    auto reply = http.put(upload_target(id, 0), data.substr(0, 10));
    EXPECT_EQ(reply.status, c.http_status) << transfer_status_name(c.status);
    if (c.error) {
      EXPECT_EQ(reply.body, api_error_text(c.error));
      EXPECT_EQ(session(id)->status, c.status);
      EXPECT_EQ(session(id)->receivedBytes, 0u);
    } else {
      EXPECT_EQ(reply.body, chunk_answer(id, 10));
      EXPECT_EQ(session(id)->status, TransferStatus::Transferring) << transfer_status_name(c.status);
    }
  }
}

// completedChunks is receivedBytes divided by the chunk size, rounded up: 1 byte gives 1, exactly
// 1 MiB gives 1, 1.5 MiB gives 2, and rewriting 10 bytes at 0 changes neither count.
TEST_F(ReceiveTest, CompletedChunksRoundUp) {
  trust_sender();
  const std::string data = pattern_bytes(3 * kMiB, 4);
  auto http = connect();
  ASSERT_EQ(http.post_json("/api/send-request", offer("r", "r.bin", data, kMiB)).status, 200u);
  struct Step {
    std::uint64_t at;
    std::uint64_t length;
    std::uint64_t received;
    std::uint64_t chunks;
  } steps[] = {{0, 1, 1, 1}, {1, kMiB - 1, kMiB, 1}, {kMiB, kMiB / 2, kMiB + kMiB / 2, 2}, {0, 10, kMiB + kMiB / 2, 2}};
  for (const auto& s : steps) {
    ASSERT_EQ(http.put(upload_target("r", s.at), data.substr(s.at, s.length)).status, 200u);
    auto task = http.get("/api/status/r").json()["session"];
    EXPECT_EQ(task["receivedBytes"], s.received);
    EXPECT_EQ(task["completedChunks"], s.chunks);
  }
}

// 3 * 262144 + 1 = 786433 bytes makes four chunks, the last a single byte; the name with a space
// and non-ASCII characters must survive into the saved path, rows and messages.
TEST_F(ReceiveTest, AFileArrivesWholeWithItsRecordsAndEvents) {
  trust_sender();
  constexpr std::size_t kChunk = 256 * 1024;
  const std::string data = pattern_bytes(3 * kChunk + 1, 21);
  const std::string digest = sha256_hex(data);
  auto http = connect();
  ASSERT_EQ(http.post_json("/api/send-request", offer("whole", "季度 报告.pdf", data, kChunk)).status, 200u);
  sink->clear();
  // Cleared with the sink so that events and log entries below come only from the uploads.
  reset_protocol_log(*core);

  HttpReply last;
  for (std::size_t at = 0; at < data.size(); at += kChunk) {
    last = http.put(upload_target("whole", at), data.substr(at, kChunk));
    ASSERT_EQ(last.status, 200u) << at << ": " << last.body;
    // Only non-final answers are checked here; the completing answer is examined after settle.
    if (at + kChunk < data.size()) {
      EXPECT_EQ(last.body, chunk_answer("whole", at + kChunk));
    }
  }
  settle();  // the answer goes out before the events
  const std::filesystem::path saved = save_dir / "季度 报告.pdf";
  EXPECT_EQ(last.header("content-type"), "application/json");
  // The completing answer carries its fields in this order, with offset equal to the file size and
  // the saved path.
  EXPECT_EQ(last.body, R"({"success":true,"fileId":"whole","offset":786433,"isCompleted":true,"hashVerified":true,)"
                       R"("calculatedHash":")" + digest + R"(","savedPath":")" + saved.string() + "\"}");
  EXPECT_TRUE(read_file(saved) == data);
  // After filing, the temporary file is gone and the session has been removed from the incoming
  // map.
  EXPECT_TRUE(files_under(core->temp_dir).empty());
  EXPECT_FALSE(session("whole"));

  // One progress event per chunk, the fourth already in completed state, then the completed event,
  // the refreshed received-files list, a success toast and a file card in the chat.
  EXPECT_EQ(event_names(), (std::vector<std::string>{"transfer-progress", "transfer-progress", "transfer-progress",
                                                     "transfer-progress", "transfer-completed",
                                                     "received-files-updated", "toast", "chat-message"}));
  auto events = task_events();
  // Progress events carry cumulative bytes: 262144, 524288, 786432 for the first three chunks.
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(events[i].second["status"], "transferring");
    EXPECT_EQ(events[i].second["receivedBytes"], (i + 1) * kChunk);
  }
  for (int i : {3, 4}) {
    const Json& t = events[i].second;
    EXPECT_EQ(t["status"], "completed");
    EXPECT_EQ(t["receivedBytes"], data.size());
    EXPECT_EQ(t["completedChunks"], 4);
    EXPECT_EQ(t["hashVerified"], true);
    EXPECT_EQ(t["calculatedSha256"], digest);
    EXPECT_EQ(t["localPath"], saved.string());
    EXPECT_EQ(t["fileType"], "application/pdf");
  }
  const Json& files = events[5].second;
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(files[0]["fileId"], "whole");
  EXPECT_EQ(files[0]["exists"], true);
  EXPECT_EQ(events[6].second, (Json{{"level", "success"}, {"message", "已接收 季度 报告.pdf"}}));
  const Json& card = events[7].second;
  EXPECT_EQ(card["type"], "file_card");
  EXPECT_EQ(card["content"], "文件传输完成: 季度 报告.pdf");
  EXPECT_EQ(card["from"], kSenderId);
  EXPECT_EQ(card["to"], core->device_id);
  EXPECT_EQ(card["status"], "delivered");
  EXPECT_EQ(card["fileMetadata"]["fileId"], "whole");
  EXPECT_EQ(card["fileMetadata"]["fileSize"], data.size());

  // Every column is compared as text, so file_size appears as the decimal string of the length.
  auto received = rows("SELECT file_id, file_name, file_size, file_type, from_device_id, from_device_name, saved_path, "
                       "sha256 FROM received_files",
                       8);
  ASSERT_EQ(received.size(), 1u);
  EXPECT_EQ(received[0], (std::vector<std::optional<std::string>>{"whole", "季度 报告.pdf", std::to_string(data.size()),
                                                                  "application/pdf", kSenderId, "Laptop",
                                                                  saved.string(), digest}));
  auto chat = rows("SELECT msg_type, from_id, to_id, content, status, file_id, file_name, local_path FROM chat_messages", 8);
  ASSERT_EQ(chat.size(), 1u);
  EXPECT_EQ(chat[0], (std::vector<std::optional<std::string>>{"file_card", kSenderId, core->device_id,
                                                              "文件传输完成: 季度 报告.pdf", "delivered", "whole",
                                                              "季度 报告.pdf", saved.string()}));

  // After reset_protocol_log only the completing chunk writes a PUT /api/upload entry; ordinary
  // chunks log nothing.
  auto ok = log_entries("PUT /api/upload");
  ASSERT_EQ(ok.size(), 1u);
  EXPECT_EQ(ok[0].status, "OK");
  EXPECT_EQ(ok[0].summary, "季度 报告.pdf 接收完成并通过 SHA-256 校验 → " + saved.string());
  EXPECT_TRUE(ok[0].fromEndpoint.starts_with("127.0.0.1:"));
  EXPECT_EQ(ok[0].details, Json({{"savedPath", saved.string()}, {"sha256", digest}}).dump());
}

// Byte 1234 lies in the second 1000-byte chunk; flipping one bit there must fail the SHA-256 check
// on completion.
TEST_F(ReceiveTest, ACorruptFileIsNotFiledAndASecondSendingSucceeds) {
  trust_sender();
  constexpr std::size_t kChunk = 1000;
  const std::string data = pattern_bytes(2500, 8);
  const std::string digest = sha256_hex(data);
  std::string damaged = data;
  damaged[1234] ^= 0x01;
  auto http = connect();
  ASSERT_EQ(http.post_json("/api/send-request", offer("bad", "data.bin", data, kChunk)).status, 200u);
  sink->clear();
  auto answer = upload_all(http, "bad", damaged, kChunk);
  // A failed verdict has no savedPath, and calculatedHash reports the digest of what actually
  // arrived.
  EXPECT_EQ(answer.body, R"({"success":true,"fileId":"bad","offset":2500,"isCompleted":true,"hashVerified":false,)"
                         R"("calculatedHash":")" + sha256_hex(damaged) + "\"}");
  EXPECT_TRUE(files_under(save_dir).empty());
  EXPECT_EQ(rows("SELECT file_id FROM received_files", 1).size(), 0u);

  auto events = task_events();
  // The failure ends with a failed progress event followed by an error toast, with no completed
  // event.
  ASSERT_GE(events.size(), 2u);
  EXPECT_EQ(events[events.size() - 2].first, "transfer-progress");
  EXPECT_EQ(events[events.size() - 2].second["status"], "failed");
  EXPECT_EQ(events.back(), (std::pair<std::string, Json>{"toast", {{"level", "error"}, {"message", "data.bin 校验失败，文件未归档"}}}));
  auto entries = log_entries("PUT /api/upload");
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].status, "ERROR");
  EXPECT_EQ(entries[0].summary, "data.bin 校验失败：期望 " + digest + "，实得 " + sha256_hex(damaged));

  // The session stays failed and starts over: the damaged bytes are gone.
  auto task = http.get("/api/status/bad").json()["session"];
  EXPECT_EQ(task["status"], "failed");
  EXPECT_EQ(task["error"], "SHA-256 校验不通过，文件可能已损坏");
  EXPECT_EQ(task["hashVerified"], false);
  EXPECT_EQ(task["calculatedSha256"], sha256_hex(damaged));
  // The failed session is rewound: counters back to zero and the temporary file zeroed back to
  // 2500 bytes, so only a full resend can complete it.
  EXPECT_EQ(task["receivedBytes"], 0);
  EXPECT_EQ(task["completedChunks"], 0);
  EXPECT_TRUE(read_file(temp_of("bad")) == std::string(2500, '\0'));
  // The last chunk alone can no longer complete it.
  EXPECT_EQ(http.put(upload_target("bad", 2000), damaged.substr(2000)).body,
            api_error_text("offset 2000 超出当前已接收位置 0"));

  // Offering the same id again reuses the failed session, answering offset 0 and transferring.
  auto again = http.post_json("/api/send-request", offer("bad", "data.bin", data, kChunk));
  EXPECT_EQ(again.json()["offset"], 0);
  EXPECT_EQ(again.json()["status"], "transferring");
  auto done = upload_all(http, "bad", data, kChunk);
  EXPECT_EQ(done.json()["hashVerified"], true) << done.body;
  EXPECT_TRUE(read_file(save_dir / "data.bin") == data);
  EXPECT_TRUE(files_under(core->temp_dir).empty());
}

// The verdict is taken from the file as it lies on disk: chunk 0 is rewritten damaged after chunk
// 1, the position never moves back, and the completing chunk still yields the damaged file's
// digest.
TEST_F(ReceiveTest, AChunkSentAgainWithOtherBytesDecidesTheVerdict) {
  trust_sender();
  constexpr std::size_t kChunk = 1000;
  const std::string data = pattern_bytes(3000, 12);
  std::string damaged = data;
  damaged[10] ^= 0x40;
  auto http = connect();
  ASSERT_EQ(http.post_json("/api/send-request", offer("again", "again.bin", data, kChunk)).status, 200u);
  ASSERT_EQ(upload_all(http, "again", data.substr(0, 2 * kChunk), kChunk).body, chunk_answer("again", 2 * kChunk));
  // The first chunk once more, damaged, after the later one: the file on disk is what counts.
  ASSERT_EQ(http.put(upload_target("again", 0), damaged.substr(0, kChunk)).body, chunk_answer("again", 2 * kChunk));
  auto last = http.put(upload_target("again", 2 * kChunk), data.substr(2 * kChunk));
  EXPECT_EQ(last.json()["hashVerified"], false) << last.body;
  EXPECT_EQ(last.json()["calculatedHash"], sha256_hex(damaged));
  EXPECT_TRUE(files_under(save_dir).empty());

  // Sent again in order, the same session verifies; so does one resumed half-way.
  auto done = upload_all(http, "again", data, kChunk);
  // The failure rewound the session, so a full in-order resend from 0 verifies without a new
  // offer.
  EXPECT_EQ(done.json()["hashVerified"], true) << done.body;
  ASSERT_EQ(http.post_json("/api/send-request", offer("half", "half.bin", data, kChunk)).status, 200u);
  ASSERT_EQ(upload_all(http, "half", data.substr(0, kChunk), kChunk).body, chunk_answer("half", kChunk));
  // Re-offering a half-received session answers its current position, here 1000, and upload_all
  // then resumes from that fifth-argument offset.
  ASSERT_EQ(http.post_json("/api/send-request", offer("half", "half.bin", data, kChunk)).json()["offset"], kChunk);
  auto resumed = upload_all(http, "half", data, kChunk, kChunk);
  EXPECT_EQ(resumed.json()["hashVerified"], true) << resumed.body;
  EXPECT_TRUE(read_file(save_dir / "again.bin") == data && read_file(save_dir / "half.bin") == data);
}

// A zero-byte file counts as one chunk; its temporary file is empty, an empty body at offset 1 is
// still the empty-chunk 400, one byte overruns the zero length, and only the empty body at 0
// completes it.
TEST_F(ReceiveTest, AnEmptyFileIsCompletedByItsOneEmptyChunk) {
  trust_sender();
  auto http = connect();
  auto offer_reply = http.post_json("/api/send-request", offer("zero", "empty.txt", "", 1024));
  EXPECT_EQ(offer_reply.json()["totalChunks"], 1);
  EXPECT_EQ(offer_reply.json()["offset"], 0);
  EXPECT_EQ(std::filesystem::file_size(temp_of("zero")), 0u);

  EXPECT_EQ(http.put(upload_target("zero", 1), "").body, api_error_text("空分片"));
  EXPECT_EQ(http.put(upload_target("zero", 0), "x").body, api_error_text("分片超出文件总长度"));
  const std::string expected = R"({"success":true,"fileId":"zero","offset":0,"isCompleted":true,"hashVerified":true,)"
                               R"("calculatedHash":")" + sha256_hex("") + R"(","savedPath":")" +
                               (save_dir / "empty.txt").string() + "\"}";
  auto done = http.put(upload_target("zero", 0), "");
  EXPECT_EQ(done.body, expected);
  EXPECT_TRUE(std::filesystem::exists(save_dir / "empty.txt"));
  EXPECT_EQ(std::filesystem::file_size(save_dir / "empty.txt"), 0u);
  EXPECT_TRUE(files_under(core->temp_dir).empty());
  // Its answer lost and sent again: the same answer, nothing filed twice.
  EXPECT_EQ(http.put(upload_target("zero", 0), "").body, expected);
  // The repeated completing chunk returned the stored answer without filing a second copy or
  // adding a row.
  EXPECT_EQ(files_under(save_dir).size(), 1u);
  EXPECT_EQ(rows("SELECT file_id FROM received_files", 1).size(), 1u);

  // Still pending: even the empty chunk waits for the user.
  ASSERT_EQ(http.post_json("/api/send-request", [&] {
              // A different sender id is not trusted, so this offer stays pending and even its
              // empty chunk gets the 409.
              auto o = offer("zero-p", "e2.txt", "", 1024);
              o["fromDevice"]["id"] = "someone-else";
              return o;
            }()).json()["status"],
            "pending");
  EXPECT_EQ(http.put(upload_target("zero-p", 0), "").body, api_error_text("接收方尚未确认接收"));
}

// Once filed, any chunk that reaches the end, the 1000-byte tail at 3000 or a 1500-byte one from
// 2500, gets the first answer back; a chunk ending earlier finds no session and gets 404, and no
// events or log entries follow.
TEST_F(ReceiveTest, ACompletingChunkSentTwiceFilesOnce) {
  trust_sender();
  const std::string data = pattern_bytes(4000, 12);
  auto http = connect();
  // In sequence: the repeat finds the transfer ended and gets the first answer again.
  ASSERT_EQ(http.post_json("/api/send-request", offer("dup", "dup.txt", data, 1000)).status, 200u);
  auto first = upload_all(http, "dup", data, 1000);
  ASSERT_EQ(first.json()["hashVerified"], true);
  settle();
  sink->clear();
  reset_protocol_log(*core);
  for (std::size_t at : {3000, 2500}) {  // the last chunk, or a longer one that also ends the file
    auto again = http.put(upload_target("dup", at), data.substr(at));
    EXPECT_EQ(again.status, 200u);
    EXPECT_EQ(again.body, first.body) << at;
  }
  // A chunk that does not reach the end has nothing to go to any more.
  EXPECT_EQ(http.put(upload_target("dup", 0), data.substr(0, 1000)).body, api_error_text("传输会话不存在"));
  EXPECT_EQ(files_under(save_dir), std::set<std::string>{"dup.txt"});
  EXPECT_EQ(rows("SELECT file_id FROM received_files", 1).size(), 1u);
  EXPECT_EQ(rows("SELECT msg_id FROM chat_messages", 1).size(), 1u);
  settle();
  EXPECT_TRUE(event_names().empty());
  EXPECT_TRUE(protocol_log_snapshot(*core).empty());
}

// Twenty rounds race two final chunks on separate connections; both must receive the same 200
// answer while the file, its row and its completed event appear once per round.
TEST_F(ReceiveTest, ACompletingChunkSentTwiceAtOnceFilesOnce) {
  trust_sender();
  const std::string data = pattern_bytes(3 * kMiB, 13);
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(round);
    const std::string id = "race" + std::to_string(round);
    {
      // Scoped so this connection is closed before the racing threads connect.
      auto http = connect();
      ASSERT_EQ(http.post_json("/api/send-request", offer(id, id + ".bin", data, kMiB)).status, 200u);
      upload_all(http, id, data.substr(0, 2 * kMiB), kMiB);
    }
    HttpReply replies[2];
    std::thread senders[2];
    for (int i = 0; i < 2; ++i) {
      senders[i] = std::thread([&, i] {
        // Each thread opens its own connection to the fixture's port, so the two requests really
        // run at once.
        HttpConnection own(port);
        replies[i] = own.put(upload_target(id, 2 * kMiB), data.substr(2 * kMiB));
      });
    }
    for (auto& t : senders) t.join();
    EXPECT_EQ(replies[0].status, 200u) << replies[0].body;
    EXPECT_EQ(replies[1].status, 200u) << replies[1].body;
    EXPECT_EQ(replies[0].body, replies[1].body);
    EXPECT_EQ(replies[0].json()["hashVerified"], true);
    EXPECT_TRUE(read_file(save_dir / (id + ".bin")) == data);
  }
  EXPECT_EQ(files_under(save_dir).size(), 20u);
  EXPECT_EQ(rows("SELECT file_id FROM received_files", 1).size(), 20u);
  settle();
  EXPECT_EQ(sink->count("transfer-completed"), 20u);
}

// Two sessions with the same name complete at once: Rename and Ask both number the second " (1)",
// or " (1)" and " (2)" when the user's own x.txt was there, which stays untouched; Overwrite
// leaves a single x.txt holding one of the two contents.
TEST_F(ReceiveTest, SameNamesFinishingTogetherFollowThePolicy) {
  trust_sender();
  struct Case {
    ConflictPolicy policy;
    bool user_file;  // a file of that name was there before
    std::set<std::string> files;
  } cases[] = {
      {ConflictPolicy::Rename, false, {"x.txt", "x (1).txt"}},
      {ConflictPolicy::Ask, false, {"x.txt", "x (1).txt"}},
      {ConflictPolicy::Rename, true, {"x.txt", "x (1).txt", "x (2).txt"}},
      {ConflictPolicy::Ask, true, {"x.txt", "x (1).txt", "x (2).txt"}},
      {ConflictPolicy::Overwrite, false, {"x.txt"}},
      {ConflictPolicy::Overwrite, true, {"x.txt"}},
  };
  const std::string a = pattern_bytes(2 * kMiB, 31), b = pattern_bytes(2 * kMiB, 32);
  const std::string mine = "the user's own notes";
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(n);
    // The save folder is rebuilt per case; ids carry the case number because earlier sessions
    // remain in the map.
    std::filesystem::remove_all(save_dir);
    std::filesystem::create_directories(save_dir);
    if (c.user_file) write_file(save_dir / "x.txt", mine);
    set_policy(c.policy);
    const std::string ids[2] = {"p" + std::to_string(n) + "a", "p" + std::to_string(n) + "b"};
    ++n;
    const std::string* contents[2] = {&a, &b};
    {
      auto http = connect();
      for (int i = 0; i < 2; ++i) {
        ASSERT_EQ(http.post_json("/api/send-request", offer(ids[i], "x.txt", *contents[i], kMiB)).status, 200u);
        upload_all(http, ids[i], contents[i]->substr(0, kMiB), kMiB);
      }
    }
    HttpReply replies[2];
    std::thread senders[2];
    for (int i = 0; i < 2; ++i) {
      senders[i] = std::thread([&, i] {
        HttpConnection own(port);
        replies[i] = own.put(upload_target(ids[i], kMiB), contents[i]->substr(kMiB));
      });
    }
    for (auto& t : senders) t.join();
    for (int i = 0; i < 2; ++i) {
      ASSERT_EQ(replies[i].status, 200u) << replies[i].body;
      std::filesystem::path saved = replies[i].json()["savedPath"].get<std::string>();
      // Under Overwrite one reply's path may hold the other transfer's bytes, so per-reply
      // contents are only checked for the numbering policies.
      if (c.policy != ConflictPolicy::Overwrite) {
        EXPECT_TRUE(read_file(saved) == *contents[i]) << saved;
      }
    }
    EXPECT_EQ(files_under(save_dir), c.files);
    if (c.policy == ConflictPolicy::Overwrite) {
      const std::string left = read_file(save_dir / "x.txt");
      EXPECT_TRUE(left == a || left == b);
    } else {
      EXPECT_NE(replies[0].json()["savedPath"], replies[1].json()["savedPath"]);
      if (c.user_file) {
        EXPECT_EQ(read_file(save_dir / "x.txt"), mine);
      }
    }
  }
}

// A regular file where the save folder should be makes filing fail after verification: 500,
// session Failed with the filing error, verified bytes kept in the temporary file, two ERROR
// entries (a local one naming the target path and one for the request).
TEST_F(ReceiveTest, AFailedFilingKeepsTheTransferForARetry) {
  trust_sender();
  const std::string data = pattern_bytes(3000, 17);
  auto http = connect();
  ASSERT_EQ(http.post_json("/api/send-request", offer("keep", "keep.txt", data, 1000)).status, 200u);
  // The save folder's place is taken by a file: nothing can be filed under it.
  const std::filesystem::path blocked = dir.path() / "blocked";
  test::write_file(blocked, "a file, not a folder");
  // The save path is read from config at filing time, so changing it here affects only the
  // completing chunk.
  core->config.write([&](AppConfig& c) { c.savePath = blocked.string(); });
  upload_all(http, "keep", data.substr(0, 2000), 1000);
  sink->clear();
  reset_protocol_log(*core);

  auto failed = http.put(upload_target("keep", 2000), data.substr(2000));
  EXPECT_EQ(failed.status, 500u);
  EXPECT_EQ(failed.body, api_error_text("文件归档失败"));
  auto task = session("keep");
  ASSERT_TRUE(task);
  EXPECT_EQ(task->status, TransferStatus::Failed);
  EXPECT_TRUE(task->error && task->error->starts_with("文件归档失败: ")) << task->error.value_or("");
  EXPECT_TRUE(read_file(temp_of("keep")) == data) << "the verified bytes wait in the temporary file";
  // Only the last chunk's progress event: no completed event, list update, toast or card for a
  // file not filed.
  EXPECT_EQ(event_names(), std::vector<std::string>{"transfer-progress"});
  auto entries = log_entries("PUT /api/upload");
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].summary, "归档失败: " + (blocked / "keep.txt").string());
  EXPECT_EQ(entries[0].fromEndpoint, "local");
  EXPECT_TRUE(entries[1].summary.starts_with("文件归档失败: "));
  for (const auto& e : entries) EXPECT_EQ(e.status, "ERROR");
  EXPECT_EQ(read_file(blocked), "a file, not a folder");
  EXPECT_EQ(rows("SELECT file_id FROM received_files", 1).size(), 0u);

  // Once the folder is usable, the last chunk again files it.
  core->config.write([&](AppConfig& c) { c.savePath = save_dir.string(); });
  // The session was left Failed with its bytes intact, and Failed sessions still take chunks, so
  // resending just the last chunk files it.
  auto done = http.put(upload_target("keep", 2000), data.substr(2000));
  EXPECT_EQ(done.json()["hashVerified"], true) << done.body;
  EXPECT_TRUE(read_file(save_dir / "keep.txt") == data);
  EXPECT_TRUE(files_under(core->temp_dir).empty());
}

// A directory or a dangling symlink already holding the name counts as taken: the file is saved as
// " (1)", and the link is never followed, so its target is never created.
TEST_F(ReceiveTest, ANameTakenByAFolderOrALinkIsLeftAlone) {
  trust_sender();
  std::filesystem::create_directories(save_dir / "d.txt");
  std::filesystem::create_symlink(dir.path() / "elsewhere.txt", save_dir / "l.txt");  // dangling on purpose
  auto http = connect();
  for (const char* name : {"d.txt", "l.txt"}) {
    const std::string id = std::string("taken-") + name[0];
    // The first letter of the name seeds the pattern, giving each file different bytes.
    const std::string data = pattern_bytes(50, name[0]);
    ASSERT_EQ(http.post_json("/api/send-request", offer(id, name, data, 64)).status, 200u);
    auto done = upload_all(http, id, data, 64);
    ASSERT_TRUE(done.json().contains("savedPath")) << done.body;
    EXPECT_EQ(std::filesystem::path(done.json()["savedPath"].get<std::string>()).filename().string(),
              std::string(1, name[0]) + " (1).txt");
  }
  EXPECT_TRUE(std::filesystem::is_directory(save_dir / "d.txt"));
  EXPECT_TRUE(std::filesystem::is_symlink(save_dir / "l.txt"));
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "elsewhere.txt"));
}

// Three times the cache capacity of sessions each hold one written byte; the count of descriptors
// open under temp_dir must stay within OpenFiles::kCapacity, fall to zero after close_idle, and
// each session must still verify after being reopened at offset 1.
TEST_F(ReceiveTest, IdleSessionsGiveBackTheirDescriptors) {
  trust_sender();
  constexpr std::size_t kSessions = 3 * OpenFiles::kCapacity;
  auto data = [](std::size_t i) { return pattern_bytes(3, static_cast<unsigned>(i) + 40); };
  auto id = [](std::size_t i) { return "half" + std::to_string(i); };
  auto http = connect();
  for (std::size_t i = 0; i < kSessions; ++i) {
    ASSERT_EQ(http.post_json("/api/send-request", offer(id(i), id(i) + ".bin", data(i), 1)).status, 200u);
    ASSERT_EQ(http.put(upload_target(id(i), 0), data(i).substr(0, 1)).status, 200u);
  }
  EXPECT_LE(open_descriptors(core->temp_dir), OpenFiles::kCapacity);
  core->open_files.close_idle(std::chrono::steady_clock::now());
  EXPECT_EQ(open_descriptors(core->temp_dir), 0u);

  // Each goes on where it stopped: opened again, its digest kept.
  for (std::size_t i = 0; i < kSessions; ++i) {
    auto done = upload_all(http, id(i), data(i), 1, 1);
    EXPECT_EQ(done.json()["hashVerified"], true) << i << ": " << done.body;
    EXPECT_TRUE(read_file(save_dir / (id(i) + ".bin")) == data(i)) << i;
  }
  EXPECT_EQ(open_descriptors(core->temp_dir), 0u);
}

// Takes every descriptor the process may still open (its soft limit lowered to a little above
// those in use); gives them back and restores the limit when it goes.
class DescriptorDrought {
 public:
  // Lowers only the soft RLIMIT_NOFILE to the highest descriptor listed in /proc/self/fd plus 16,
  // leaving the hard limit so the destructor can restore the original, then fills the gap.
  DescriptorDrought() {
    ::getrlimit(RLIMIT_NOFILE, &saved_);
    long highest = 0;
    for (const auto& fd : std::filesystem::directory_iterator("/proc/self/fd")) {
      highest = std::max(highest, std::stol(fd.path().filename().string()));
    }
    struct rlimit lowered = saved_;
    lowered.rlim_cur = static_cast<rlim_t>(highest + 16);
    ::setrlimit(RLIMIT_NOFILE, &lowered);
    take();
  }
  // Closes every held descriptor before restoring the saved limit.
  ~DescriptorDrought() {
    for (int fd : held_) ::close(fd);
    ::setrlimit(RLIMIT_NOFILE, &saved_);
  }
  // Takes again what was given back meanwhile.
  void take() {
    // Opens /dev/null until open fails, at which point no descriptor below the soft limit is free.
    for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) held_.push_back(fd);
  }

 private:
  struct rlimit saved_ {};
  std::vector<int> held_;
};

// Under the drought a new offer is refused with 503 and leaves neither a session nor a temporary
// file; a chunk needing a descriptor takes one from an idle cached file; with none left to take, a
// chunk is refused and the session stays exactly as it was.
TEST_F(ReceiveTest, ADescriptorShortageIsRefusedBeforeAnythingChanges) {
  trust_sender();
  const std::string busy = api_error_text("打开的文件过多，请稍后再试");
  const std::string held = pattern_bytes(3, 50);
  const std::string later = pattern_bytes(3, 51);
  auto http = connect();
  ASSERT_EQ(http.post_json("/api/send-request", offer("held", "held.bin", held, 1)).status, 200u);
  ASSERT_EQ(http.put(upload_target("held", 0), held.substr(0, 1)).status, 200u);  // its file stays open
  ASSERT_EQ(http.post_json("/api/send-request", offer("later", "later.bin", later, 1)).status, 200u);
  {
    DescriptorDrought drought;
    auto offered = http.post_json("/api/send-request", offer("new", "new.bin", "abc", 1));
    EXPECT_EQ(offered.status, 503u);
    EXPECT_EQ(offered.body, busy);
    EXPECT_FALSE(session("new"));
    EXPECT_FALSE(std::filesystem::exists(temp_of("new")));

    // An idle open file gives way to a chunk that needs one.
    EXPECT_EQ(http.put(upload_target("later", 0), later.substr(0, 1)).body, chunk_answer("later", 1));

    // With none left to give, the chunk is refused and the transfer stays as it was.
    core->open_files.close_idle(std::chrono::steady_clock::now());
    // close_idle releases the cached descriptors and take() grabs them right back, so the next
    // chunk finds nothing to reuse.
    drought.take();
    auto refused = http.put(upload_target("held", 1), held.substr(1, 1));
    EXPECT_EQ(refused.status, 503u);
    EXPECT_EQ(refused.body, busy);
    auto task = session("held");
    ASSERT_TRUE(task);
    EXPECT_EQ(task->status, TransferStatus::Transferring);
    EXPECT_EQ(task->receivedBytes, 1u);
    EXPECT_FALSE(task->error);
  }
  // Descriptors back: the same requests go through and both files arrive whole.
  EXPECT_EQ(http.post_json("/api/send-request", offer("new", "new.bin", "abc", 1)).status, 200u);
  EXPECT_EQ(upload_all(http, "held", held, 1, 1).json()["hashVerified"], true);
  EXPECT_EQ(upload_all(http, "later", later, 1, 1).json()["hashVerified"], true);
  EXPECT_TRUE(read_file(save_dir / "held.bin") == held);
  EXPECT_TRUE(read_file(save_dir / "later.bin") == later);
}

}  // namespace
}  // namespace corvanta
