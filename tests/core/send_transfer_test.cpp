/*
 * Runs whole sends from the sender fixture to a live receiver and checks the bytes that arrive,
 * the records created and the log and sink output. Some tests put an HttpProxy in front of the
 * receiver and re-introduce the peer at the proxy's port, so the exact PUTs and polls can be
 * counted. Some tests hold every SendGateSlot so a send waits after its record is created. While
 * it waits, the test changes or removes the source file, or points the peer elsewhere. Failure
 * cases check that each failure leaves a TRANSFER entry and an error toast with the same text, and
 * that nothing is left at a receiver that refused the file.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "core/sender/outgoing.hpp"
#include "core/sender/process_state.hpp"
#include "core/server/receive.hpp"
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

// Byte counts below are built from this unit, and these tests pass 1 MiB as the chunk size.
constexpr std::uint64_t kMiB = 1024 * 1024;

std::vector<std::string> upload_offsets(const HttpProxy& proxy) {
  std::vector<std::string> out;
  for (const auto& r : proxy.requests()) {
    // Each PUT becomes its query string plus "+" and its body size, for example
    // "offset=1048576+1". If a target has no '?', find returns npos, npos + 1 wraps to 0, and the
    // whole target is kept.
    if (r.method == "PUT") out.push_back(r.target.substr(r.target.find('?') + 1) + "+" + std::to_string(r.body_bytes));
  }
  return out;
}

// Each size tests a chunk boundary at 1 MiB chunks. An empty file is still one chunk of a 0-byte
// PUT, and 1 MiB + 1 is two PUTs, at offsets 0 and 1048576.
TEST_F(SendTest, FilesArriveWithTheirExactBytes) {
  trust_sender();
  HttpProxy proxy(receiver->port);
  introduce(proxy.port());
  struct Case {
    std::string name;
    std::uint64_t size;
    std::uint64_t chunks;
    std::vector<std::string> puts;  // "offset=N+bytes" in order
  } cases[] = {
      {"empty.bin", 0, 1, {"offset=0+0"}},
      {"one.bin", 1, 1, {"offset=0+1"}},
      {"chunk-and-one.bin", kMiB + 1, 2, {"offset=0+1048576", "offset=1048576+1"}},
      {"three-chunks-and-one.bin",
       3 * kMiB + 1,
       4,
       {"offset=0+1048576", "offset=1048576+1048576", "offset=2097152+1048576", "offset=3145728+1"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    proxy.clear_requests();
    sender->sink->clear();
    // The seed is the size plus 3, so each file has a different pattern. The 3 MiB + 1 case uses
    // seed 3145732, which is why the handshake check below hashes pattern_bytes(3 * kMiB + 1, 3 *
    // kMiB + 4).
    const std::string data = pattern_bytes(c.size, static_cast<unsigned>(c.size) + 3);
    auto task = send_one(make_file(c.name, data), kMiB);
    EXPECT_EQ(task.totalChunks, c.chunks);
    ASSERT_TRUE(reaches(task.fileId, TransferStatus::Completed));
    // The send's last word; its log entry and progress events come before it.
    ASSERT_TRUE(emitted("transfer-completed", task.fileId));

    EXPECT_TRUE(read_file(receiver->save_dir / c.name) == data);
    EXPECT_EQ(upload_offsets(proxy), c.puts);
    auto done = *record(task.fileId);
    EXPECT_EQ(done.sha256, sha256_hex(data));
    EXPECT_EQ(done.calculatedSha256, sha256_hex(data));
    EXPECT_EQ(done.hashVerified, true);
    EXPECT_EQ(done.receivedBytes, c.size);
    EXPECT_EQ(done.completedChunks, c.chunks);
    EXPECT_EQ(done.speedBps, 0);
    EXPECT_FALSE(done.error);
    // One event per accepted chunk, then the completion; and exactly one "transfer-completed".
    auto progress = progress_of(task.fileId);
    // The progress events must number at least one per PUT plus one final event, and the final one
    // must report "completed".
    ASSERT_GE(progress.size(), c.puts.size() + 1);
    EXPECT_EQ(progress.back()["status"], "completed");
    EXPECT_EQ(sender->sink->count("transfer-completed"), 1u);

    // Cancelling a completed send changes nothing, here or at the receiver.
    sender->run(cancel_transfer(sender->core, task.fileId));
    EXPECT_EQ(record(task.fileId)->status, TransferStatus::Completed);
    EXPECT_TRUE(read_file(receiver->save_dir / c.name) == data);
  }
  // One PUT entry per file, newest first, so front() is the last case. Its endpoint is the
  // proxy's, because the sender only knows the peer at that address.
  auto done = sender->log_entries("PUT /api/upload");
  ASSERT_EQ(done.size(), std::size(cases));
  EXPECT_EQ(done.front().summary, "three-chunks-and-one.bin 发送完成并通过对端校验");
  EXPECT_EQ(done.front().toEndpoint, "127.0.0.1:" + std::to_string(proxy.port()));
  EXPECT_EQ(Json::parse(done.front().details)["savedPath"], (receiver->save_dir / "three-chunks-and-one.bin").string());
  // There is one handshake entry per file, and its details carry the chunk size and the file's
  // SHA-256.
  auto handshake = sender->log_entries("POST /api/send-request");
  ASSERT_EQ(handshake.size(), std::size(cases));
  EXPECT_EQ(handshake.front().summary, "握手 three-chunks-and-one.bin (3145729 字节)");
  EXPECT_EQ(Json::parse(handshake.front().details),
            (Json{{"chunkSize", kMiB}, {"sha256", sha256_hex(pattern_bytes(3 * kMiB + 1, 3 * kMiB + 4))}}));
  EXPECT_TRUE(sender->log_entries("RESUME").empty());
}

// Of the five paths, the folder, the missing file and the regular file with a trailing slash are
// each refused with an error toast. Only the empty file and three.pdf become records, in the order
// they were given.
TEST_F(SendTest, CreatedRecordsFollowThePathsGiven) {
  trust_sender();
  const auto folder = dir.path() / "src" / "folder";
  std::filesystem::create_directories(folder);
  const auto empty = make_file("empty.txt", "");
  const auto three = make_file("three.pdf", std::string(3 * 1000, 'x'));
  const std::string missing = (dir.path() / "src" / "missing.bin").string();

  auto created = send({folder.string(), missing, empty.string(), three.string() + "/", three.string()}, 1000);
  ASSERT_EQ(created.size(), 2u);
  struct Expected {
    std::string name;
    std::uint64_t size;
    std::uint64_t chunks;
    std::string type;
  } expected[] = {{"empty.txt", 0, 1, "text/plain"}, {"three.pdf", 3000, 3, "application/pdf"}};
  // At 1000-byte chunks, 3000 bytes make 3 chunks and the empty file still makes 1. Every new
  // record starts in Negotiating with no hash yet. Its fileId is a 36-character UUID with '4' at
  // index 14, the version-4 mark.
  for (std::size_t i = 0; i < created.size(); ++i) {
    const auto& t = created[i];
    EXPECT_EQ(t.fileName, expected[i].name);
    EXPECT_EQ(t.fileSize, expected[i].size);
    EXPECT_EQ(t.totalChunks, expected[i].chunks);
    EXPECT_EQ(t.fileType, expected[i].type);
    EXPECT_EQ(t.status, TransferStatus::Negotiating);
    EXPECT_EQ(t.sha256, "");
    EXPECT_EQ(t.direction, TransferDirection::Upload);
    EXPECT_EQ(t.fromDeviceId, sender->core->device_id);
    EXPECT_EQ(t.fromDeviceName, "Sender");
    EXPECT_EQ(t.toDeviceId, receiver->core->device_id);
    EXPECT_EQ(t.toDeviceName, "Receiver");
    EXPECT_EQ(t.fileId.size(), 36u);
    EXPECT_EQ(t.fileId[14], '4');
  }
  EXPECT_EQ(created[0].localPath, empty.string());
  EXPECT_EQ(created[1].localPath, three.string());
  // The sends' own toasts may already come in: only the refusals count here.
  std::vector<Json> toasts;
  for (auto& t : sender->sink->payloads("toast")) {
    if (t["level"] == "error") toasts.push_back(t);
  }
  ASSERT_EQ(toasts.size(), 3u);
  EXPECT_EQ(toasts[0], (Json{{"level", "error"}, {"message", "跳过目录: " + folder.string()}}));
  EXPECT_EQ(toasts[1], (Json{{"level", "error"}, {"message", "无法读取文件: " + missing}}));
  EXPECT_EQ(toasts[2], (Json{{"level", "error"}, {"message", "无法读取文件: " + three.string() + "/"}}));
  for (const auto& t : created) EXPECT_TRUE(reaches(t.fileId, TransferStatus::Completed));
  // An empty path list creates no record.
  EXPECT_TRUE(send({}, 1000).empty());
}

// The sender is not trusted here, so each offer waits in Pending for the receiver's user.
// Accepting it at the receiver starts the upload. Cancelling it at the receiver reaches the sender
// at its next status poll.
TEST_F(SendTest, TheReceiversUserDecides) {
  HttpProxy proxy(receiver->port);
  introduce(proxy.port());
  const std::string data = pattern_bytes(2 * kMiB + 5, 8);

  // Accepted by the receiver's user: the upload starts at once from the session's offset.
  auto accepted = send_one(make_file("accepted.bin", data), kMiB);
  ASSERT_TRUE(reaches(accepted.fileId, TransferStatus::Pending));
  // Logged just after the record turns pending.
  ASSERT_TRUE(wait_for([&] { return !sender->log_entries("AWAIT_ACCEPT").empty(); }));
  auto waiting = sender->log_entries("AWAIT_ACCEPT");
  ASSERT_EQ(waiting.size(), 1u);
  EXPECT_EQ(waiting[0].summary, "等待 Receiver 确认接收 accepted.bin");
  EXPECT_EQ(waiting[0].status, "PENDING");
  // A 1.5 s wait shows the send stays Pending on its own and does not start without the receiver's
  // acceptance.
  std::this_thread::sleep_for(1500ms);
  EXPECT_EQ(record(accepted.fileId)->status, TransferStatus::Pending);
  // Setting the receiver's incoming task to Transferring stands for the user accepting. The sender
  // sees it on its next poll and uploads.
  receiver->core->incoming.write([&](IncomingMap& m) { m.at(accepted.fileId).task.status = TransferStatus::Transferring; });
  ASSERT_TRUE(reaches(accepted.fileId, TransferStatus::Completed, 5s));
  EXPECT_TRUE(read_file(receiver->save_dir / "accepted.bin") == data);

  // Rejected: the sender learns it from its next status poll.
  auto rejected = send_one(make_file("rejected.bin", data), kMiB);
  ASSERT_TRUE(reaches(rejected.fileId, TransferStatus::Pending));
  cancel_incoming(*receiver->core, rejected.fileId);
  const auto at = std::chrono::steady_clock::now();
  ASSERT_TRUE(reaches(rejected.fileId, TransferStatus::Cancelled, 5s));
  // The rejection must be seen within 2.5 s, a few poll intervals, and no upload bytes may reach
  // the proxy.
  EXPECT_LT(std::chrono::steady_clock::now() - at, 2500ms);
  EXPECT_EQ(proxy.body_bytes("/api/upload/" + rejected.fileId), 0u);
  EXPECT_TRUE(wait_for([] { return transfer_process_state().active_sends == 0; }));
}

// On a manual clock, an offer that is never answered fails after 60 s. The status poll count must
// stay within 59 to 61, which is about one poll per second of waiting.
TEST_F(SendTest, NoAnswerFromTheReceiversUserEndsAfterAMinute) {
  auto clock = std::make_shared<test::ManualClock>();
  transfer_process_state().set_clock(clock);
  HttpProxy proxy(receiver->port);
  introduce(proxy.port());

  auto task = send_one(make_file("late.bin", "abc"), kMiB);
  ASSERT_TRUE(reaches(task.fileId, TransferStatus::Failed));
  EXPECT_EQ(record(task.fileId)->error, "等待对端确认超时（60 秒）");
  std::size_t polls = 0;
  for (const auto& r : proxy.requests()) polls += r.target == "/api/status/" + task.fileId;
  EXPECT_GE(polls, 59u);
  EXPECT_LE(polls, 61u);
  EXPECT_GE(clock->advanced(), 60s);
}

// A file of one chunk is read once, and hashed from what is sent; one whose size changed after
// it was chosen is read as any other and never arrives as something else.
TEST_F(SendTest, AFileThatChangedSinceItWasChosenNeverArrivesWrong) {
  // While every gate slot is held, the file is rewritten to the same size, a larger size or a
  // smaller size, and the gate is then released.
  trust_sender();
  introduce(receiver->port);
  struct Changed {
    const char* name;
    std::string now;
    std::optional<std::string> error;
  } changes[] = {
      {"same-size.bin", "xyz", std::nullopt},
      {"grew.bin", "abcd", "对端 SHA-256 校验未通过"},
      {"shrank.bin", "ab", "读取源文件时提前遇到 EOF（文件在传输中被修改？）"},
  };
  for (const auto& c : changes) {
    SCOPED_TRACE(c.name);
    const auto path = make_file(c.name, "abc");
    std::vector<SendGateSlot> gate;
    while (auto slot = SendGateSlot::try_acquire()) gate.push_back(std::move(*slot));
    auto changed = send_one(path, kMiB);
    test::write_file(path, c.now);
    gate.clear();
    ASSERT_TRUE(reaches(changed.fileId, c.error ? TransferStatus::Failed : TransferStatus::Completed));
    EXPECT_EQ(record(changed.fileId)->error, c.error);
    if (c.error) {
      EXPECT_FALSE(std::filesystem::exists(receiver->save_dir / c.name));
    } else {
      EXPECT_EQ(read_file(receiver->save_dir / c.name), c.now);
    }
  }
}

// Three failures that happen before any chunk is sent: the receiver refuses the sender's key, the
// source file disappears while the send waits at the gate, and the peer's port cannot be reached.
TEST_F(SendTest, FailuresBeforeTheUploadAreReported) {
  HttpProxy proxy(receiver->port);
  introduce(proxy.port());
  // The receiver has pinned another key for this sender's id.
  receiver->sql("INSERT INTO trusted_devices VALUES('" + sender->core->device_id + "','Sender','SHA256:00',1)");
  auto refused = send_one(make_file("refused.bin", "abc"), kMiB);
  ASSERT_TRUE(reaches(refused.fileId, TransferStatus::Failed));
  const std::string message = *record(refused.fileId)->error;
  EXPECT_TRUE(message.starts_with("对端拒绝接收 (HTTP 403 Forbidden): {\"success\":false,\"error\":\"")) << message;

  // Gone between the choice and the send: nothing reaches the network.
  proxy.clear_requests();
  const auto gone = make_file("gone.bin", "abc");
  std::vector<SendGateSlot> held;
  while (auto slot = SendGateSlot::try_acquire()) held.push_back(std::move(*slot));
  auto vanished = send_one(gone, kMiB);
  std::filesystem::remove(gone);
  held.clear();
  ASSERT_TRUE(reaches(vanished.fileId, TransferStatus::Failed));
  EXPECT_EQ(record(vanished.fileId)->error, "源文件已不存在: " + gone.string());
  EXPECT_TRUE(proxy.requests().empty());

  // The peer has gone away altogether.
  auto unreachable_peer = target;
  unreachable_peer.port = 1;
  auto lost = send_files_core(sender->core, {make_file("lost.bin", "abc").string()}, unreachable_peer, kMiB);
  ASSERT_TRUE(reaches(lost.at(0).fileId, TransferStatus::Failed));
  EXPECT_TRUE(record(lost[0].fileId)->error->starts_with("握手失败，无法连接 127.0.0.1:1: ")) << *record(lost[0].fileId)->error;

  // Each failure: a TRANSFER entry and an error toast with the same text.
  auto entries = sender->log_entries("TRANSFER");
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(entries[2].summary, message);
  EXPECT_EQ(entries[2].status, "ERROR");
  auto toasts = sender->sink->payloads("toast");
  ASSERT_EQ(toasts.size(), 3u);
  EXPECT_EQ(toasts[0], (Json{{"level", "error"}, {"message", message}}));
}

// Two paired devices swapped addresses: the file meant for the receiver reaches the other one.
TEST_F(SendTest, AnOfferThatReachesAnotherDeviceFailsAndLeavesItUntouched) {
  // A second paired device that trusts the sender is listed at the receiver's place. The offer
  // names the receiver's id, so this device must refuse with 403 and keep no incoming task, files,
  // peer changes or events.
  test::PeerInstance other(dir.path() / "d", "Other");
  // Paired with the sender and knowing it where it is: it would take the file at once.
  other.sql("INSERT INTO trusted_devices VALUES('" + sender->core->device_id + "','Sender','" +
            sender->core->fingerprint + "',1)");
  upsert_peer(*other.core, sender->as_peer());
  const auto listing_before = list_peers(*other.core);
  other.sink->clear();
  introduce(other.port);

  auto task = send_one(make_file("astray.bin", "meant for the receiver"), kMiB);
  ASSERT_TRUE(reaches(task.fileId, TransferStatus::Failed));
  const std::string error = *record(task.fileId)->error;
  EXPECT_TRUE(error.starts_with("对端拒绝接收 (HTTP 403 Forbidden): ")) << error;
  EXPECT_NE(error.find("文件请求的接收方是 " + receiver->core->device_id + "，不是本设备（" + other.core->device_id +
                       "），已拒绝"),
            std::string::npos)
      << error;
  EXPECT_EQ(sender->sink->count("transfer-completed"), 0u);

  // The only trace left at the other device is one logged send-request entry. Its incoming map,
  // temp and save directories stay empty, and its peer listing matches the one taken before the
  // offer.
  EXPECT_TRUE(other.core->incoming.read([](const IncomingMap& m) { return m.empty(); }));
  EXPECT_TRUE(test::files_under(other.core->temp_dir).empty());
  EXPECT_TRUE(test::files_under(other.save_dir).empty());
  EXPECT_EQ(list_peers(*other.core), listing_before);
  EXPECT_EQ(other.sink->count("transfer-progress") + other.sink->count("incoming-request"), 0u);
  EXPECT_EQ(other.log_entries("POST /api/send-request").size(), 1u);
}

}  // namespace
}  // namespace corvanta
