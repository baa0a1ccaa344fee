// Files between two real runner processes on loopback, driven only through their commands
// and events.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "support/http_proxy.hpp"
#include "support/two_peers.hpp"

namespace corvanta {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::HttpProxy;
using test::kMiB;
using test::read_file;

class TransferE2E : public test::TwoPeersTest {
 protected:
  // The sender's chunks take a second each, so a test can act in the middle of a transfer.
  void slow_sender() { a.set_faults(true, 0, 0, kMiB); }

  // The sender's first progress that shows at least `bytes` acknowledged.
  void wait_acknowledged(const std::string& id, std::uint64_t bytes) {
    a.transfer_where(id, [&](const Json& t) { return t["receivedBytes"].get<std::uint64_t>() >= bytes; });
  }
};

// Sizes around the chunk size, with the chunk size given to send_files and taken from the
// settings when it is left out.
TEST_F(TransferE2E, FilesOfEverySizeAtChunkBoundariesArriveIntact) {
  introduce(a, b);
  a.update_config([](Json& c) { c["chunkSizeBytes"] = 2 * kMiB; });
  struct Case {
    const char* name;
    std::uint64_t chunks_before;  // whole chunks before the last byte
  };
  const std::vector<Case> cases = {{"empty", 0}, {"one", 0}, {"chunk-and-one", 1}, {"chunks-and-one", 3}};
  std::size_t received = 0;
  for (const std::uint64_t chunk : {kMiB, std::uint64_t{0}}) {
    SCOPED_TRACE(chunk == 0 ? "chunk size from the settings" : "chunk size given");
    const std::uint64_t size_of_chunk = chunk == 0 ? 2 * kMiB : chunk;
    std::vector<fs::path> paths;
    std::vector<std::uint64_t> sizes;
    for (const auto& c : cases) {
      sizes.push_back(std::string_view(c.name) == "empty" ? 0 : c.chunks_before * size_of_chunk + 1);
      paths.push_back(make_file(std::string(c.name) + "-" + std::to_string(size_of_chunk) + ".bin", sizes.back()));
    }

    Json tasks = send(a, b, paths, chunk);
    ASSERT_EQ(tasks.size(), cases.size());
    for (std::size_t i = 0; i < cases.size(); ++i) {
      SCOPED_TRACE(paths[i].filename().string());
      const std::string id = tasks[i]["fileId"];
      EXPECT_EQ(tasks[i]["fileSize"], sizes[i]);
      EXPECT_EQ(tasks[i]["chunkSize"], size_of_chunk);
      EXPECT_EQ(tasks[i]["totalChunks"], std::max<std::uint64_t>(1, cases[i].chunks_before + (sizes[i] > 0)));
      Json done = a.transfer(id, "completed");
      EXPECT_EQ(done["hashVerified"], true) << done;
      EXPECT_EQ(done["receivedBytes"], sizes[i]) << done;
      expect_arrived_intact(id, paths[i]);
    }
    received += cases.size();
    EXPECT_EQ(b.ok("list_received_files").size(), received);
  }
}

TEST_F(TransferE2E, TheReceiversUserAcceptsOrRejects) {
  b.update_config([](Json& c) { c["autoAcceptTrusted"] = false; });
  introduce(a, b);

  const auto accepted = make_file("accepted.bin", kMiB + 1);
  const std::string yes = send(a, b, {accepted})[0]["fileId"];
  Json asked = b.event("incoming-request", [&](const Json& t) { return t["fileId"] == yes; });
  ASSERT_FALSE(asked.is_null());
  EXPECT_EQ(asked["status"], "pending");
  EXPECT_EQ(asked["fromDeviceId"], a.id);
  a.transfer(yes, "pending");
  b.ok("accept_incoming", Json{{"fileId", yes}});
  a.transfer(yes, "completed");
  expect_arrived_intact(yes, accepted);

  const auto rejected = make_file("rejected.bin", 1000);
  const std::string no = send(a, b, {rejected})[0]["fileId"];
  ASSERT_FALSE(b.event("incoming-request", [&](const Json& t) { return t["fileId"] == no; }).is_null());
  a.transfer(no, "pending");
  b.ok("reject_incoming", Json{{"fileId", no}});
  // The sender learns it from its next status poll, a second later, not after its minute.
  a.transfer(no, "cancelled", 5s);
  EXPECT_FALSE(fs::exists(b.save_dir() / "rejected.bin"));
  EXPECT_FALSE(fs::exists(b.temp_dir() / (no + ".tmp")));

  // Withdrawn by the sender while the receiver's user still looks at it: both sides let go.
  const std::string withdrawn = send(a, b, {make_file("withdrawn.bin", 1000)})[0]["fileId"];
  ASSERT_FALSE(b.event("incoming-request", [&](const Json& t) { return t["fileId"] == withdrawn; }).is_null());
  a.transfer(withdrawn, "pending");
  a.ok("cancel_transfer", Json{{"fileId", withdrawn}});
  a.transfer(withdrawn, "cancelled", 5s);
  b.transfer(withdrawn, "cancelled", 5s);
  EXPECT_FALSE(fs::exists(b.temp_dir() / (withdrawn + ".tmp")));
  EXPECT_EQ(b.refused("accept_incoming", Json{{"fileId", withdrawn}}), "接收会话不存在或已超时");
}

// Each chunk takes a while on its way, so the cancel meets a chunk in flight: the receiver
// drops the file before that chunk arrives, and the refused chunk must not turn the cancel
// into a failure.
TEST_F(TransferE2E, CancelMidTransferFromEitherSide) {
  HttpProxy proxy(b.port);
  proxy.on_request([](const std::string& method, const std::string&, std::string&) {
    if (method == "PUT") std::this_thread::sleep_for(300ms);
  });
  introduce(a, b, proxy.port());
  const std::uint64_t size = 8 * kMiB;
  for (const bool by_sender : {true, false}) {
    SCOPED_TRACE(by_sender ? "cancelled by the sender" : "cancelled by the receiver");
    const std::string name = by_sender ? "by-sender.bin" : "by-receiver.bin";
    const std::string id = send(a, b, {make_file(name, size)})[0]["fileId"];
    wait_acknowledged(id, kMiB);

    (by_sender ? a : b).ok("cancel_transfer", Json{{"fileId", id}});
    // Either side ends cancelled within a chunk or so, far from the end of the file.
    Json sender = a.transfer(id, "cancelled", 5s);
    EXPECT_LT(sender.value("receivedBytes", size), size);
    b.transfer(id, "cancelled", 5s);
    Json record = a.task(id);
    EXPECT_EQ(record["status"], "cancelled") << record;
    EXPECT_FALSE(record.contains("error")) << record;
    EXPECT_FALSE(fs::exists(b.temp_dir() / (id + ".tmp")));
    EXPECT_FALSE(fs::exists(b.save_dir() / name));
    // A finished record stays as it is.
    a.ok("cancel_transfer", Json{{"fileId", id}});
    EXPECT_EQ(a.task(id)["status"], "cancelled");
  }
  for (const auto& e : a.log_entries("TRANSFER")) ADD_FAILURE() << "a cancel reported as a failure: " << e;
}

// Pause by hand or a simulated disconnect: the resumed send goes on from what the receiver
// holds, and only the rest of the file crosses the link.
TEST_F(TransferE2E, ResumeSendsOnlyWhatTheReceiverLacks) {
  HttpProxy proxy(b.port);
  introduce(a, b, proxy.port());
  const std::uint64_t size = 5 * kMiB + 1;
  for (const bool simulated : {false, true}) {
    SCOPED_TRACE(simulated ? "simulate_disconnect" : "pause_transfer");
    slow_sender();
    const auto source = make_file(simulated ? "dropped.bin" : "paused.bin", size);
    const std::string id = send(a, b, {source})[0]["fileId"];
    wait_acknowledged(id, 2 * kMiB);

    if (simulated) {
      a.ok("simulate_disconnect");
    } else {
      a.ok("pause_transfer", Json{{"fileId", id}});
    }
    Json paused = a.transfer(id, "paused", 5s);
    const std::uint64_t held = b.task(id)["receivedBytes"];
    EXPECT_EQ(paused["receivedBytes"], held);
    EXPECT_EQ(paused["speedBps"], 0);
    ASSERT_GE(held, 2 * kMiB);
    ASSERT_LT(held, size);

    proxy.clear_requests();
    a.set_faults(false, 0, 0, 0);
    if (!simulated) a.ok("resume_transfer", Json{{"fileId", id}});
    // The simulated drop ends by itself after 2.5 s.
    a.transfer(id, "completed", 15s);
    expect_arrived_intact(id, source);
    EXPECT_EQ(proxy.body_bytes("/api/upload/" + id), size - held);
    bool resumed_at_held = false;
    for (const auto& e : a.log_entries("RESUME")) {
      resumed_at_held = resumed_at_held || e["summary"] == "断点续传：从 " + std::to_string(held) + "/" +
                                                            std::to_string(size) + " 字节继续";
    }
    EXPECT_TRUE(resumed_at_held);
  }
  EXPECT_FALSE(a.log_entries("SIMULATE_OFFLINE").empty());
}

TEST_F(TransferE2E, AFlippedByteFailsTheFileAndAResumeDeliversIt) {
  HttpProxy proxy(b.port);
  std::atomic<bool> flip{true};
  proxy.on_request([&flip](const std::string& method, const std::string&, std::string& body) {
    if (method == "PUT" && !body.empty() && flip.exchange(false)) body[body.size() / 2] ^= 0x01;
  });
  introduce(a, b, proxy.port());
  const auto source = make_file("fragile.bin", 2 * kMiB + 1);
  const std::string id = send(a, b, {source})[0]["fileId"];

  Json failed = a.transfer(id, "failed");
  EXPECT_EQ(failed["hashVerified"], false) << failed;
  EXPECT_EQ(failed["error"], "对端 SHA-256 校验未通过");
  b.transfer(id, "failed");
  EXPECT_TRUE(b.ok("list_received_files").empty());

  a.ok("resume_transfer", Json{{"fileId", id}});
  a.transfer(id, "completed");
  expect_arrived_intact(id, source);
}

TEST_F(TransferE2E, FiveSendsRunAtMostThreeAtATime) {
  introduce(a, b);
  slow_sender();
  std::vector<fs::path> paths;
  for (int i = 0; i < 5; ++i) paths.push_back(make_file("five-" + std::to_string(i) + ".bin", 2 * kMiB));
  Json tasks = send(a, b, paths);
  ASSERT_EQ(tasks.size(), 5u);

  // Past the gate a send shows pending or transferring; the others wait as negotiating.
  std::map<std::string, std::string> status;
  std::size_t most_running = 0;
  std::size_t completed = 0;
  while (completed < 5) {
    Json t = a.event("transfer-progress", [](const Json&) { return true; });
    ASSERT_FALSE(t.is_null()) << completed << " of 5 completed";
    status[t["fileId"]] = t["status"];
    std::size_t running = 0;
    completed = 0;
    for (const auto& [id, s] : status) {
      running += s == "pending" || s == "transferring";
      completed += s == "completed";
    }
    most_running = std::max(most_running, running);
  }
  EXPECT_EQ(most_running, 3u);
  for (std::size_t i = 0; i < paths.size(); ++i) expect_arrived_intact(tasks[i]["fileId"], paths[i]);
}

// The sender's kept-alive connection dies with the receiver, and the new receiver knows
// nothing of the file: the send fails, and a resume delivers the whole file anew.
TEST_F(TransferE2E, AReceiverThatCrashesMidTransfer) {
  introduce(a, b);
  slow_sender();
  const std::uint64_t size = 6 * kMiB;
  const auto source = make_file("crash.bin", size);
  const std::string id = send(a, b, {source})[0]["fileId"];
  wait_acknowledged(id, kMiB);
  b.kill();
  b.start();
  ASSERT_EQ(b.port, 53318);

  Json failed = a.transfer(id, "failed", 30s);
  EXPECT_TRUE(failed.value("error", "").starts_with("分片写入被拒绝 (HTTP 404 Not Found)")) << failed;
  EXPECT_LT(failed["receivedBytes"].get<std::uint64_t>(), size);
  a.set_faults(false, 0, 0, 0);
  a.ok("resume_transfer", Json{{"fileId", id}});
  a.transfer(id, "completed");
  expect_arrived_intact(id, source);
  EXPECT_TRUE(a.log_entries("RESUME").empty());
}

TEST_F(TransferE2E, AManualPeerIsProbedAgainAfterARestart) {
  introduce(a, b);
  a.stop();
  a.start();
  ASSERT_EQ(a.port, 53317);

  // Ready means the saved address has been probed: the real device, not a placeholder.
  Json beta;
  for (const auto& d : a.ok("list_devices")) {
    EXPECT_FALSE(d["id"].get<std::string>().starts_with("manual-")) << d;
    if (d["id"] == b.id) beta = d;
  }
  ASSERT_FALSE(beta.is_null());
  EXPECT_EQ(beta["isManual"], true);
  EXPECT_EQ(beta["port"], b.port);
  EXPECT_EQ(beta["publicKeyFingerprint"], b.fingerprint);

  const auto source = make_file("after-restart.bin", kMiB + 1);
  const std::string id = send(a, b, {source})[0]["fileId"];
  a.transfer(id, "completed");
  expect_arrived_intact(id, source);
}

TEST_F(TransferE2E, EveryChunkLostFailsAfterTwentyTries) {
  introduce(a, b);
  a.set_faults(true, 0, 100, 0);
  const std::string id = send(a, b, {make_file("lost.bin", 1)})[0]["fileId"];
  // Twenty drops, 300 ms apart.
  Json failed = a.transfer(id, "failed", 20s);
  EXPECT_EQ(failed["error"], "连续 20 次分片发送失败，链路已不可用");
  EXPECT_EQ(a.log_entries("PACKET_DROP").size(), 20u);
  EXPECT_EQ(b.task(id)["receivedBytes"], 0);
}

}  // namespace
}  // namespace corvanta
