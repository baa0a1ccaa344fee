/*
 * Drives real sends from the sender fixture through an HTTP proxy to a receiver and checks how
 * they stop, wait and resume. Each test works on the sender's outgoing record, read through
 * record(id), and on the receiver's session, read through session(id). It also checks the
 * process-wide transfer_process_state() counter of running sends and the protocol log entries and
 * sink events that each step leaves behind. Cancel and pause are called while a send is blocked at
 * the send gate, in a network wait or with a chunk in flight, and each must end the send at once.
 * Several tests hold gate slots or slow the proxy's PUTs so that these moments can be reached on
 * purpose.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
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
using test::wait_for;

// Byte counts below are built from this unit, so that sizes line up with the 64 KiB chunk size the
// tests pass to send_one.
constexpr std::uint64_t kKiB = 1024;

// Puts that take a while, as on a slow link.
void slow_uploads(HttpProxy& proxy, std::chrono::milliseconds per_chunk) {
  proxy.on_request([per_chunk](const std::string& method, const std::string&, std::string&) {
    if (method == "PUT") std::this_thread::sleep_for(per_chunk);
  });
}

// Every test here runs its sender against the receiver through the fixture's `proxy`, which lets a
// test slow, hold or count requests.
class SendControlTest : public test::ProxiedSendTest {
 protected:

  // Polls until the sender's record exists and counts at least `bytes` received. This gives a test
  // a point partway through the upload at which to act.
  bool received_at_least(const std::string& id, std::uint64_t bytes) {
    return wait_for([&] { return record(id) && record(id)->receivedBytes >= bytes; });
  }
};

// With 20 ms per 64 KiB PUT, a 2 MiB file needs about 32 chunks, so a cancel after 256 KiB always
// lands mid-transfer.
TEST_F(SendControlTest, CancelMidTransferFromEitherSide) {
  slow_uploads(*proxy, 20ms);
  const std::string data = pattern_bytes(2048 * kKiB, 4);

  // From the sender: the receiver is told and drops its temporary file.
  auto mine = send_one(make_file("mine.bin", data), 64 * kKiB);
  ASSERT_TRUE(received_at_least(mine.fileId, 256 * kKiB));
  // This cancel runs to its end on the sender's runner before the checks below, so status, speed
  // and session are read after the cancel has taken effect.
  sender->run(cancel_transfer(sender->core, mine.fileId));
  EXPECT_EQ(record(mine.fileId)->status, TransferStatus::Cancelled);
  EXPECT_EQ(record(mine.fileId)->speedBps, 0);
  EXPECT_FALSE(session(mine.fileId));
  // The receiver keeps a partial upload as `<fileId>.tmp` in its temp directory, and a sender's
  // cancel must remove it.
  EXPECT_FALSE(std::filesystem::exists(receiver->core->temp_dir / (mine.fileId + ".tmp")));
  EXPECT_TRUE(wait_for([] { return transfer_process_state().active_sends == 0; }));
  // The proxy's body count is taken once, and again after 200 ms. If the two are equal, no PUT
  // left the sender after the cancel returned.
  const auto sent = proxy->body_bytes("/api/upload/" + mine.fileId);
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(proxy->body_bytes("/api/upload/" + mine.fileId), sent);
  EXPECT_LT(sent, data.size());

  // From the receiver: the next chunk is refused and the send ends cancelled.
  auto theirs = send_one(make_file("theirs.bin", data), 64 * kKiB);
  ASSERT_TRUE(received_at_least(theirs.fileId, 256 * kKiB));
  // Here the cancel starts at the receiver. The sender only learns of it when its next chunk is
  // refused, which is why this waits up to 5 s for the status.
  cancel_incoming(*receiver->core, theirs.fileId);
  ASSERT_TRUE(reaches(theirs.fileId, TransferStatus::Cancelled, 5s));
  // Log entries come back newest first, so front() is the latest PUT entry, the refusal.
  auto refusals = sender->log_entries("PUT /api/upload");
  ASSERT_FALSE(refusals.empty());
  EXPECT_TRUE(refusals.front().summary.starts_with("接收方已取消: ")) << refusals.front().summary;
  EXPECT_EQ(refusals.front().status, "ERROR");
  EXPECT_FALSE(std::filesystem::exists(receiver->save_dir / "theirs.bin"));
  // A cancel from either side must not be written as a TRANSFER failure entry.
  EXPECT_TRUE(sender->log_entries("TRANSFER").empty());
}

// Each case seeds an outgoing record in a given status, with its controls, and cancels it.
// Completed, Failed and Cancelled stay as they are. Every other status becomes Cancelled, with its
// speed zeroed and its error text left alone.
TEST_F(SendControlTest, CancelOnlyStopsUnfinishedSends) {
  struct Case {
    TransferStatus before;
    TransferStatus after;
  } cases[] = {
      {TransferStatus::Completed, TransferStatus::Completed},   {TransferStatus::Failed, TransferStatus::Failed},
      {TransferStatus::Cancelled, TransferStatus::Cancelled},   {TransferStatus::Pending, TransferStatus::Cancelled},
      {TransferStatus::Negotiating, TransferStatus::Cancelled}, {TransferStatus::Transferring, TransferStatus::Cancelled},
      {TransferStatus::Paused, TransferStatus::Cancelled},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(transfer_status_name(c.before)));
    TransferTask t;
    t.fileId = "id-" + std::string(transfer_status_name(c.before));
    t.fileName = "x.bin";
    t.toDeviceId = receiver->core->device_id;
    t.status = c.before;
    t.speedBps = 123;
    t.error = "kept";
    // The record and its controls are put straight into the maps, so no real send runs. The cancel
    // acts only on this seeded state.
    sender->core->outgoing.write([&](auto& m) { m[t.fileId] = t; });
    sender->core->transfer_controls.write([&](auto& m) { m[t.fileId] = TransferControls{}; });
    // The sink and the proxy are cleared for each case, so the counts below belong to this case's
    // cancel alone.
    sender->sink->clear();
    proxy->clear_requests();

    sender->run(cancel_transfer(sender->core, t.fileId));
    auto after = *record(t.fileId);
    EXPECT_EQ(after.status, c.after);
    // A status that changed is the mark of a stopped send. Only then do the cancel flag, the
    // zeroed speed, one progress event and one /api/cancel request follow.
    const bool stopped = c.after != c.before;
    EXPECT_EQ(is_cancelled(*sender->core, t.fileId), stopped);
    EXPECT_EQ(after.speedBps, stopped ? 0 : 123);
    EXPECT_EQ(after.error, "kept");
    EXPECT_EQ(sender->sink->count("transfer-progress"), stopped ? 1u : 0u);
    // The receiver hears of it only when there was something to stop.
    ASSERT_EQ(proxy->requests().size(), stopped ? 1u : 0u);
    if (stopped) {
      EXPECT_EQ(proxy->requests()[0].target, "/api/cancel/" + t.fileId);
    }
  }

  // An id in neither map: nothing at all.
  sender->sink->clear();
  // An id missing from both outgoing and transfer_controls must emit no event at all.
  sender->run(cancel_transfer(sender->core, "nobody"));
  EXPECT_TRUE(sender->sink->events().empty());
}

TEST_F(SendControlTest, CancelWhileWaitingAtTheGateNeverSends) {
  // Taking every gate slot leaves the new send waiting in Negotiating. The loop that follows stops
  // once try_acquire returns no slot.
  std::vector<SendGateSlot> held;
  while (auto slot = SendGateSlot::try_acquire()) held.push_back(std::move(*slot));
  auto task = send_one(make_file("queued.bin", "abc"), kKiB);
  // After 400 ms the send must still be Negotiating, which shows it is held at the gate and has
  // not got past it.
  std::this_thread::sleep_for(400ms);
  EXPECT_EQ(record(task.fileId)->status, TransferStatus::Negotiating);

  sender->run(cancel_transfer(sender->core, task.fileId));
  EXPECT_EQ(record(task.fileId)->status, TransferStatus::Cancelled);
  // Releasing the slots lets the gate move on. The send was cancelled while it waited, so it must
  // stay Cancelled, hash nothing (sha256 stays empty) and never post /api/send-request.
  held.clear();
  std::this_thread::sleep_for(400ms);
  EXPECT_EQ(record(task.fileId)->status, TransferStatus::Cancelled);
  EXPECT_EQ(record(task.fileId)->sha256, "");
  for (const auto& r : proxy->requests()) EXPECT_NE(r.target, "/api/send-request");
  EXPECT_EQ(transfer_process_state().active_sends, 0u);
}

// Five 640 KiB files at 15 ms per 64 KiB PUT keep sends running long enough for the peak
// concurrency to be sampled.
TEST_F(SendControlTest, AtMostThreeSendsRunAtOnce) {
  slow_uploads(*proxy, 15ms);
  std::vector<std::string> paths;
  std::vector<std::string> contents;
  for (int i = 0; i < 5; ++i) {
    contents.push_back(pattern_bytes(640 * kKiB, 20 + i));
    paths.push_back(make_file("f" + std::to_string(i) + ".bin", contents.back()).string());
  }
  auto created = send(paths, 64 * kKiB);
  ASSERT_EQ(created.size(), 5u);

  // Over the whole run, `most` tracks the highest active_sends count seen and `most_moving` the
  // highest number of records in Transferring. The loop samples both every 2 ms, for at most 30 s.
  std::uint64_t most = 0;
  std::size_t most_moving = 0;
  auto all_done = [&] {
    for (const auto& t : created) {
      if (record(t.fileId)->status != TransferStatus::Completed) return false;
    }
    return true;
  };
  const auto until = std::chrono::steady_clock::now() + 30s;
  while (!all_done() && std::chrono::steady_clock::now() < until) {
    most = std::max(most, transfer_process_state().active_sends.load());
    std::size_t moving = 0;
    for (const auto& t : created) moving += record(t.fileId)->status == TransferStatus::Transferring;
    most_moving = std::max(most_moving, moving);
    std::this_thread::sleep_for(2ms);
  }
  ASSERT_TRUE(all_done());
  // The peak must reach exactly 3, which shows the cap is met and not just never reached. Records
  // in Transferring may lag behind the counter, so they are only bounded above.
  EXPECT_EQ(most, 3u);
  EXPECT_LE(most_moving, 3u);
  for (int i = 0; i < 5; ++i) EXPECT_TRUE(read_file(receiver->save_dir / ("f" + std::to_string(i) + ".bin")) == contents[i]);
  EXPECT_TRUE(wait_for([] { return transfer_process_state().active_sends == 0; }));
}

// A paused send is resumed by auto_resume_task. Its upload must restart from the receiver's own
// count of received bytes, not from zero.
TEST_F(SendControlTest, SimulatedDisconnectResumesFromTheReceiversOffset) {
  slow_uploads(*proxy, 20ms);
  // The +7 bytes make the last chunk a short one, so a resume that reaches the end has to send a
  // partial chunk.
  const std::string data = pattern_bytes(2048 * kKiB + 7, 6);
  auto task = send_one(make_file("resumed.bin", data), 64 * kKiB);
  // A second, tiny send is completed first so that auto_resume_task can be given an id whose task
  // is already finished.
  auto finished = send_one(make_file("small.bin", "abc"), 64 * kKiB);
  ASSERT_TRUE(reaches(finished.fileId, TransferStatus::Completed));
  ASSERT_TRUE(received_at_least(task.fileId, 512 * kKiB));

  request_pause(*sender->core, task.fileId);
  ASSERT_TRUE(reaches(task.fileId, TransferStatus::Paused));
  const auto paused = *record(task.fileId);
  EXPECT_EQ(paused.speedBps, 0);
  EXPECT_EQ(paused.etaSeconds, 0);
  // The receiver's session count is the offset to resume from. The paused record must report the
  // same number.
  const std::uint64_t offset = session(task.fileId)->receivedBytes;
  EXPECT_EQ(paused.receivedBytes, offset);
  EXPECT_LT(offset, data.size());
  EXPECT_EQ(transfer_process_state().active_sends, 0u);

  proxy->clear_requests();
  // A manual clock is set so that any back-off or wait within the resume runs without real
  // sleeping.
  transfer_process_state().set_clock(std::make_shared<test::ManualClock>());
  // auto_resume_task is given the paused id, an unknown id and the finished id. Each of the last
  // two must produce its own failure entry and leave the paused task free to resume.
  sender->run(auto_resume_task({task.fileId, "nobody", finished.fileId}, sender->core));
  ASSERT_TRUE(reaches(task.fileId, TransferStatus::Completed));
  EXPECT_TRUE(read_file(receiver->save_dir / "resumed.bin") == data);
  // The proxy was cleared before the resume, so its body count here covers only the resumed bytes,
  // which must be exactly the size minus the offset.
  EXPECT_EQ(proxy->body_bytes("/api/upload/" + task.fileId), data.size() - offset);

  auto resume = sender->log_entries("RESUME");
  ASSERT_EQ(resume.size(), 1u);
  EXPECT_EQ(resume[0].summary, "断点续传：从 " + std::to_string(offset) + "/" + std::to_string(data.size()) + " 字节继续");
  auto offline = sender->log_entries("SIMULATE_OFFLINE");
  // Newest first: [2] and [1] are the failures for "nobody" and for the finished id, logged OUT
  // with ERROR. [0], logged last, is the recovery entry, IN and OK.
  ASSERT_EQ(offline.size(), 3u);
  EXPECT_EQ(offline[2].summary, "任务 nobody 自动续传失败: 任务不存在");
  EXPECT_EQ(offline[2].direction, "OUT");
  EXPECT_EQ(offline[2].status, "ERROR");
  EXPECT_EQ(offline[1].summary, "任务 " + finished.fileId + " 自动续传失败: 任务已完成");
  EXPECT_EQ(offline[0].summary, "网络已恢复，任务从断点自动续传");
  EXPECT_EQ(offline[0].direction, "IN");
  EXPECT_EQ(offline[0].status, "OK");
}

// Each refused resume must fail with its own error message and emit nothing. The orphan's peer id
// is not in the sender's peer list.
TEST_F(SendControlTest, ResumeRefusals) {
  TransferTask done;
  done.fileId = "done";
  done.toDeviceId = receiver->core->device_id;
  done.status = TransferStatus::Completed;
  TransferTask orphan;
  orphan.fileId = "orphan";
  orphan.toDeviceId = "someone-unlisted";
  orphan.status = TransferStatus::Paused;
  sender->core->outgoing.write([&](auto& m) {
    m[done.fileId] = done;
    m[orphan.fileId] = orphan;
  });
  struct Case {
    std::string id;
    std::string error;
  } cases[] = {{"unknown", "任务不存在"}, {"done", "任务已完成"}, {"orphan", "对端已离线，无法续传"}};
  // The cases are an unknown id, a completed task and a paused task whose peer is unlisted. The
  // sink is cleared before each so that any event counts against that case.
  for (const auto& c : cases) {
    sender->sink->clear();
    auto r = resume_transfer_core(sender->core, c.id);
    ASSERT_FALSE(r) << c.id;
    EXPECT_EQ(r.error().message(), c.error);
    EXPECT_TRUE(sender->sink->events().empty());
  }
  // A refused resume must leave the paused record untouched and must not create a controls entry
  // for it.
  EXPECT_EQ(record("orphan")->status, TransferStatus::Paused);
  EXPECT_FALSE(sender->core->transfer_controls.read([](const auto& m) { return m.contains("orphan"); }));
}

// Pauses a send while one of its chunks is held in the network, resumes it at once, then lets the
// old chunk finish. The old send must never change the record again after the new one completes.
TEST_F(SendControlTest, AReplacedSendNeverWritesAgain) {
  // Holds one chunk in the network until the test lets it go.
  std::mutex mutex;
  std::condition_variable changed;
  // All three flags are read and written under `mutex`. hold_next arms the hook to hold the next
  // PUT, holding tells the test that a PUT is held, and release lets it go.
  bool hold_next = false;
  bool holding = false;
  bool release = false;
  // Every PUT is slowed by 10 ms. Only the first PUT after hold_next is set blocks, and it waits
  // on the condition variable until release.
  proxy->on_request([&](const std::string& method, const std::string&, std::string&) {
    if (method != "PUT") return;
    std::this_thread::sleep_for(10ms);
    std::unique_lock lock(mutex);
    if (!hold_next) return;
    hold_next = false;
    holding = true;
    changed.notify_all();
    changed.wait(lock, [&] { return release; });
  });
  const std::string data = pattern_bytes(1024 * kKiB, 9);
  auto task = send_one(make_file("twice.bin", data), 64 * kKiB);
  // The test waits for 128 KiB to arrive, so the send is mid-upload before the hook is armed.
  ASSERT_TRUE(received_at_least(task.fileId, 128 * kKiB));
  {
    // Waits up to 10 s for the hook to report that a PUT is held, so the pause below lands with
    // that chunk still in flight.
    std::unique_lock lock(mutex);
    hold_next = true;
    ASSERT_TRUE(changed.wait_for(lock, 10s, [&] { return holding; }));
  }
  // The old send is paused with a chunk in flight; the user resumes before it noticed.
  request_pause(*sender->core, task.fileId);
  // The resume is issued before the old send has seen its pause. It starts a second send for the
  // same id while the first is still blocked.
  ASSERT_TRUE(resume_transfer_core(sender->core, task.fileId));
  ASSERT_TRUE(reaches(task.fileId, TransferStatus::Completed));
  {
    std::lock_guard lock(mutex);
    release = true;
  }
  changed.notify_all();
  // After the held PUT is released, the old send must leave without error. The extra 300 ms gives
  // it time to write, if it were going to.
  EXPECT_TRUE(wait_for([] { return transfer_process_state().active_sends == 0; }));
  std::this_thread::sleep_for(300ms);
  auto after = *record(task.fileId);
  EXPECT_EQ(after.status, TransferStatus::Completed);
  EXPECT_EQ(after.receivedBytes, data.size());
  EXPECT_FALSE(after.error);
  EXPECT_TRUE(sender->log_entries("TRANSFER").empty());
  EXPECT_TRUE(read_file(receiver->save_dir / "twice.bin") == data);
}

// Each case puts a send into one kind of long wait: a huge added latency, a 1 byte/s speed cap,
// waiting for the receiver's user to accept, or an offer answered 503 over and over. A cancel or
// pause must then end the send within a second.
TEST_F(SendControlTest, WaitsEndAtOnceOnCancelOrPause) {
  // 3'600'000 ms is an hour of added latency, far beyond the 1 s bound checked below.
  const std::uint64_t kForever = 3'600'000;
  struct Case {
    std::string name;
    bool trusted;
    std::uint64_t latency_ms;
    std::uint64_t cap_bps;
    bool cancel;  // else pause
    TransferStatus result;
    bool busy_offer = false;  // every offer answered 503: the wait is the offer's back-off
  } cases[] = {
      {"latency, cancel", true, kForever, 0, true, TransferStatus::Cancelled},
      {"latency, pause", true, kForever, 0, false, TransferStatus::Paused},
      {"speed cap, cancel", true, 0, 1, true, TransferStatus::Cancelled},
      {"speed cap, pause", true, 0, 1, false, TransferStatus::Paused},
      {"acceptance, cancel", false, 0, 0, true, TransferStatus::Cancelled},
      {"busy offer, cancel", true, 0, 0, true, TransferStatus::Cancelled, true},
      {"busy offer, pause", true, 0, 0, false, TransferStatus::Paused, true},
  };
  // Each case resets the receiver's trust list, the faults, the sender's protocol log and the
  // proxy's 503 count, so no case carries state into the next.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    receiver->sql("DELETE FROM trusted_devices");
    if (c.trusted) trust_sender();
    set_faults(true, c.latency_ms, 0, c.cap_bps);
    reset_protocol_log(*sender->core);
    // The proxy answers 503 to the offer 1000 times for busy cases and 0 times otherwise, so the
    // busy cases keep the send in the offer's back-off for good.
    proxy->answer("/api/send-request", "HTTP/1.1 503 Service Unavailable\r\nContent-Length: 0\r\n\r\n",
                  c.busy_offer ? 1000 : 0);
    auto task = send_one(make_file(c.name + ".bin", pattern_bytes(256 * kKiB, 2)), 64 * kKiB);
    // Waits until the send is inside the wait under test. For a busy offer, that is the first
    // failed offer logged. For a speed cap, some bytes have arrived. For an untrusted sender, the
    // record is Pending. Otherwise it is Transferring.
    ASSERT_TRUE(wait_for([&] {
      auto r = record(task.fileId);
      if (c.busy_offer) {
        auto offers = sender->log_entries("POST /api/send-request");
        return !offers.empty() && offers.front().status == "ERROR";  // one retry logged
      }
      return r && (c.cap_bps ? r->receivedBytes > 0
                             : r->status == (c.trusted ? TransferStatus::Transferring : TransferStatus::Pending));
    }));
    // A further 100 ms lets the send settle into its wait before `at` starts the clock.
    std::this_thread::sleep_for(100ms);
    const auto at = std::chrono::steady_clock::now();
    if (c.cancel) sender->run(cancel_transfer(sender->core, task.fileId));
    else request_pause(*sender->core, task.fileId);
    ASSERT_TRUE(wait_for([] { return transfer_process_state().active_sends == 0; }, 5s));
    // The whole stop, measured from the call, must take under 1 s, far less than the latency, the
    // cap or the back-off would allow.
    EXPECT_LT(std::chrono::steady_clock::now() - at, 1s);
    EXPECT_TRUE(reaches(task.fileId, c.result, 1s));
  }
}

}  // namespace
}  // namespace corvanta
