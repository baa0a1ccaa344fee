/*
 * Exercises the receiver's control paths: cancelling over `POST /api/cancel`, answering
 * `/api/status`, `fail_incoming`, `remove_transfer`, expiry of offers nobody asked about, and the
 * background sweep. Each test drives the `ReceiveTest` fixture through an HTTP connection and then
 * inspects the session, the temporary file, the sink's events and the protocol log. Most tests
 * make an offer with `/api/send-request`, upload some chunks, and clear the sink and the log so
 * that only the action under test is counted. The concurrency test holds a file's mutex or a
 * `before_filing` hook on the test thread while other calls run on `std::async` threads, to show
 * none of them wait for the save.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <mutex>

#include "core/server/receive.hpp"
#include "support/receive_fixture.hpp"

namespace corvanta {
namespace {

using test::files_under;
using test::open_descriptors;
using test::pattern_bytes;
using test::read_file;
using test::ReceiveTest;

// Builds the exact refusal body the routes send, with `success` before `error`, so tests can
// compare whole bodies. The message is spliced in without escaping, so callers pass only text
// without quotes or backslashes.
std::string api_error_text(const std::string& message) {
  return R"({"success":false,"error":")" + message + "\"}";
}

// Whether `f`, running on a thread of its own, returns while the test holds something up.
template <class T>
bool returns(const std::future<T>& f) {
  // Polls with a zero wait and leaves the time limit to `test::wait_for`. A false result means the
  // future was still not ready when that limit ran out, which is how a test shows that a call
  // blocked.
  return test::wait_for([&] { return f.wait_for(std::chrono::seconds(0)) == std::future_status::ready; });
}

// Covers two cases. The first is an untrusted offer still pending with nothing received; the
// second is a trusted one with 1000 of 3000 bytes uploaded. Both must lose their session and
// temporary file, emit exactly one `transfer-progress` event and write one log entry.
TEST_F(ReceiveTest, ACancelReachesTheSender) {
  const std::string data = pattern_bytes(3000, 6);
  struct Case {
    const char* id;
    bool trusted;
    std::size_t sent;  // bytes that arrived before the cancel
  } cases[] = {{"while-pending", false, 0}, {"mid-transfer", true, 1000}};
  auto http = connect();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    // Emptying `trusted_devices` each round keeps the first case untrusted whatever ran before it.
    sql("DELETE FROM trusted_devices");
    if (c.trusted) trust_sender();
    ASSERT_EQ(http.post_json("/api/send-request", offer(c.id, "c.bin", data, 1000)).status, 200u);
    // Only the first 1000-byte chunk goes up, so the mid-transfer case stops after exactly one
    // chunk.
    if (c.sent) upload_all(http, c.id, data.substr(0, c.sent), 1000);
    ASSERT_TRUE(std::filesystem::exists(temp_of(c.id)));
    // The sink and the log are cleared so that only what the cancel itself produces is counted
    // below.
    sink->clear();
    reset_protocol_log(*core);

    auto reply = http.request("POST", std::string("/api/cancel/") + c.id);
    EXPECT_EQ(reply.status, 200u);
    // The keys come back in alphabetical order, and the id is echoed as sent.
    EXPECT_EQ(reply.body, std::string(R"({"fileId":")") + c.id + R"(","status":"cancelled","success":true})");
    // `session` finds nothing here, yet the status poll below still answers "cancelled" for the
    // same id.
    EXPECT_FALSE(session(c.id));
    EXPECT_FALSE(std::filesystem::exists(temp_of(c.id)));

    auto events = task_events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].first, "transfer-progress");
    EXPECT_EQ(events[0].second["status"], "cancelled");
    EXPECT_EQ(events[0].second["speedBps"], 0);
    EXPECT_EQ(events[0].second["etaSeconds"], 0);
    // `receivedBytes` reports what had arrived when the cancel came: 0 for the pending case and
    // 1000 for the mid-transfer one.
    EXPECT_EQ(events[0].second["receivedBytes"], c.sent);
    auto entries = protocol_log_snapshot(*core);
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].action, "POST /api/cancel");
    EXPECT_EQ(entries[0].summary, "已取消接收 c.bin 并删除临时文件");
    EXPECT_EQ(entries[0].status, "OK");
    // The endpoint is recorded as "local", not the client's address, even though this cancel
    // arrived over HTTP.
    EXPECT_EQ(entries[0].fromEndpoint, "local");

    // The sender's next poll and its next chunk both learn of it.
    auto status = http.get(std::string("/api/status/") + c.id);
    EXPECT_EQ(status.status, 200u);
    EXPECT_EQ(status.json()["session"]["status"], "cancelled");
    EXPECT_EQ(status.json()["success"], true);
    // Tries the resume point, zero and 2000. Each gets the same 409 refusal, so it does not depend
    // on the offset sent.
    for (std::size_t at : {c.sent, std::size_t{0}, std::size_t{2000}}) {
      auto chunk = http.put(upload_target(c.id, at), data.substr(at, 1000));
      EXPECT_EQ(chunk.status, 409u) << at;
      EXPECT_EQ(chunk.body, api_error_text("Cancelled by receiver"));
    }
    // A second cancel finds nothing to do.
    sink->clear();
    // Repeating the cancel still answers 200 but emits nothing.
    EXPECT_EQ(http.request("POST", std::string("/api/cancel/") + c.id).status, 200u);
    EXPECT_TRUE(sink->events().empty());
  }
  // After both cases no temporary file is left anywhere under the temp folder.
  EXPECT_TRUE(files_under(core->temp_dir).empty());
}

// The id is percent-decoded before it is echoed, so `nobody%20here` comes back as "nobody here".
// An unknown id gets the same 200 body as a real cancel, but no event and no log entry.
TEST_F(ReceiveTest, CancellingAnUnknownIdIsQuiet) {
  auto http = connect();
  auto reply = http.request("POST", "/api/cancel/nobody%20here");
  EXPECT_EQ(reply.status, 200u);
  EXPECT_EQ(reply.header("content-type"), "application/json");
  EXPECT_EQ(reply.body, R"({"fileId":"nobody here","status":"cancelled","success":true})");
  EXPECT_TRUE(sink->events().empty());
  EXPECT_TRUE(protocol_log_snapshot(*core).empty());
  // The status route answers an id it never saw with the not-found error text.
  // `StatusAnswersBothDirections` shows that this answer comes with a 404.
  EXPECT_EQ(http.get("/api/status/nobody%20here").body, api_error_text("会话不存在"));
}

// Here the cancel goes through `cancel_incoming` directly rather than over HTTP. The same id and
// the same file offered again start at offset 0, not 1000, because the cancel removed what had
// arrived. The trusted sender makes the new offer start transferring at once.
TEST_F(ReceiveTest, AfterCancelANewOfferStartsAFreshTransfer) {
  trust_sender();
  const std::string data = pattern_bytes(2000, 15);
  auto http = connect();
  ASSERT_EQ(http.post_json("/api/send-request", offer("again", "again.bin", data, 1000)).status, 200u);
  upload_all(http, "again", data.substr(0, 1000), 1000);
  cancel_incoming(*core, "again");
  auto reply = http.post_json("/api/send-request", offer("again", "again.bin", data, 1000));
  EXPECT_EQ(reply.json()["offset"], 0);
  EXPECT_EQ(http.get("/api/status/again").json()["session"]["status"], "transferring");
  EXPECT_EQ(upload_all(http, "again", data, 1000).json()["hashVerified"], true);
  EXPECT_EQ(read_file(save_dir / "again.bin"), data);
}

// Status is looked up first in the incoming sessions, reported as "download", and then in the
// outgoing ones, reported as "upload". The id "in" is placed in both to show which map wins.
TEST_F(ReceiveTest, StatusAnswersBothDirections) {
  auto http = connect();
  ASSERT_EQ(http.post_json("/api/send-request", offer("in", "in.txt", "abc", 4)).status, 200u);
  TransferTask out;
  out.fileId = "out";
  out.fileName = "out.txt";
  out.direction = TransferDirection::Upload;
  out.status = TransferStatus::Transferring;
  // Adds an outgoing task directly through the map's write accessor, since no upload route is used
  // here.
  core->outgoing.write([&](auto& m) { m.emplace("out", out); });
  // An id in both maps is answered from the incoming one.
  TransferTask both = out;
  both.fileId = "in";
  core->outgoing.write([&](auto& m) { m.emplace("in", both); });

  struct Case {
    const char* id;
    unsigned status;
    const char* direction;
    const char* name;
  } cases[] = {{"in", 200, "download", "in.txt"}, {"out", 200, "upload", "out.txt"}, {"none", 404, nullptr, nullptr}};
  for (const auto& c : cases) {
    auto reply = http.get(std::string("/api/status/") + c.id);
    EXPECT_EQ(reply.status, c.status) << c.id;
    if (c.direction) {
      EXPECT_TRUE(reply.body.starts_with("{\"session\":{")) << reply.body;
      EXPECT_TRUE(reply.body.ends_with(",\"success\":true}")) << reply.body;
      EXPECT_EQ(reply.json()["session"]["direction"], c.direction);
      EXPECT_EQ(reply.json()["session"]["fileName"], c.name);
    } else {
      EXPECT_EQ(reply.body, api_error_text("会话不存在"));
    }
  }
  // Status polls write no log entry; the single entry is the offer's.
  EXPECT_TRUE(protocol_log_snapshot(*core).size() == 1u) << "only the offer is logged";
}

// `fail_incoming` marks a known session failed but keeps its session, its 1000 received bytes and
// its temporary file, so the same offer resumes at 1000. For an unknown id it still writes one
// ERROR log entry, yet emits no event and creates no session.
TEST_F(ReceiveTest, FailingKeepsTheSessionForAResume) {
  trust_sender();
  const std::string data = pattern_bytes(2000, 16);
  auto http = connect();
  ASSERT_EQ(http.post_json("/api/send-request", offer("f", "f.bin", data, 1000)).status, 200u);
  upload_all(http, "f", data.substr(0, 1000), 1000);
  sink->clear();
  reset_protocol_log(*core);

  struct Case {
    const char* id;
    bool known;
  } cases[] = {{"f", true}, {"ghost", false}};
  for (const auto& c : cases) {
    sink->clear();
    reset_protocol_log(*core);
    // The log entry is written even for "ghost", which has no session.
    fail_incoming(*core, c.id, "写入失败: disk on fire");
    auto entries = protocol_log_snapshot(*core);
    ASSERT_EQ(entries.size(), 1u) << c.id;
    EXPECT_EQ(entries[0].action, "PUT /api/upload");
    EXPECT_EQ(entries[0].status, "ERROR");
    EXPECT_EQ(entries[0].summary, "写入失败: disk on fire");
    EXPECT_EQ(entries[0].fromEndpoint, "local");
    auto events = task_events();
    if (!c.known) {
      EXPECT_TRUE(events.empty());
      EXPECT_FALSE(session(c.id));
      continue;
    }
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].first, "transfer-progress");
    EXPECT_EQ(events[0].second["status"], "failed");
    EXPECT_EQ(events[0].second["error"], "写入失败: disk on fire");
    auto status = http.get("/api/status/f").json()["session"];
    EXPECT_EQ(status["status"], "failed");
    // The bytes received before the failure still count.
    EXPECT_EQ(status["receivedBytes"], 1000);
    EXPECT_TRUE(std::filesystem::exists(temp_of("f")));
  }
  // The sender resumes where it was; the next chunk sets the transfer going again.
  auto resumed = http.post_json("/api/send-request", offer("f", "f.bin", data, 1000));
  // The resumed offer answers with the kept byte count as its offset.
  EXPECT_EQ(resumed.json()["offset"], 1000);
  // The session is failed again after the resume, and the final 1000-byte chunk still completes
  // and verifies. A chunk arriving at a failed transfer therefore restarts it rather than being
  // refused.
  fail_incoming(*core, "f", "again");
  auto last = http.put(upload_target("f", 1000), data.substr(1000));
  EXPECT_EQ(last.json()["hashVerified"], true) << last.body;
}

// `remove_transfer` removes a Failed session together with its temporary file. A session still
// transferring, or one set to Paused, keeps both.
TEST_F(ReceiveTest, RemovingAFinishedIncomingTransferDeletesItsTemporaryFile) {
  trust_sender();
  auto http = connect();
  struct Case {
    const char* id;
    std::optional<TransferStatus> set;
    bool removed;
  } cases[] = {
      {"failed", TransferStatus::Failed, true},
      {"transferring", std::nullopt, false},
      {"pending-ish", TransferStatus::Paused, false},
  };
  for (const auto& c : cases) {
    ASSERT_EQ(http.post_json("/api/send-request", offer(c.id, "x.bin", "abcdef", 3)).status, 200u);
    // Only 3 of the 6 announced bytes arrive, so each transfer is still open before its status is
    // changed.
    upload_all(http, c.id, "abc", 3);
    if (c.set == TransferStatus::Failed) fail_incoming(*core, c.id, "boom");
    else if (c.set) core->incoming.write([&](IncomingMap& m) { m.at(c.id).task.status = *c.set; });
    remove_transfer(*core, c.id);
    // `!session` must equal `removed`, and the temporary file's existence follows it.
    EXPECT_EQ(!session(c.id), c.removed) << c.id;
    EXPECT_EQ(!std::filesystem::exists(temp_of(c.id)), c.removed) << c.id;
  }
}

// A file's lock is held as long as its disk needs: a write, or a save's sync, digest and copy
// into the save folder. Nobody else waits for it: a cancel, a status poll and the removal of
// finished transfers are answered while it is held, and the file ends one way or the other.
// Before the move starts the cancel wins and nothing is filed; once it has started, the file
// is saved and the cancel leaves it alone.
TEST_F(ReceiveTest, NothingWaitsForAFileHeldByItsSave) {
  // Each case holds the save in one of two ways, then ends the transfer from another thread and
  // checks that nothing waited.
  trust_sender();
  enum class Hold { FileLock, Move };
  enum class End { Cancel, Remove, ClearFinished };
  struct Case {
    const char* id;
    Hold hold;  // the test holds the file's lock as the save asks for it, or the save holds it in the move
    End end;
    bool saved;
  } cases[] = {
      {"cancel-before-move", Hold::FileLock, End::Cancel, false},
      {"cancel-in-move", Hold::Move, End::Cancel, true},
      // A chunk that failed elsewhere meanwhile makes the transfer a finished one.
      {"remove-before-move", Hold::FileLock, End::Remove, false},
      {"clear-before-move", Hold::FileLock, End::ClearFinished, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    const std::string id = c.id;
    // An empty file goes straight to its save, whose wait for the lock the test can see.
    const std::string data = c.hold == Hold::Move ? pattern_bytes(3000, 31) : "";
    // The empty file is sent as a single empty chunk at offset 0. The 3000-byte file has its first
    // 2000 bytes uploaded beforehand and its last 1000 at offset 2000.
    const std::size_t last_at = data.empty() ? 0 : 2000;
    auto http = connect();
    ASSERT_EQ(http.post_json("/api/send-request", offer(id, "held.bin", data, 1000)).status, 200u);
    if (last_at) upload_all(http, id, data.substr(0, last_at), 1000);
    // The file handle is copied out under the map's read lock, so that the test can lock the
    // file's own mutex without holding the map.
    auto file = core->incoming.read([&](const IncomingMap& m) { return m.at(id).file; });
    sink->clear();

    std::atomic<bool> moving{false};
    std::atomic<bool> released{false};
    // `defer_lock` means the mutex is taken only in FileLock cases, and `owns_lock` later tells
    // whether there is anything to release.
    std::unique_lock lock(file->mutex, std::defer_lock);
    if (c.hold == Hold::FileLock) lock.lock();
    // The hook runs in the save where the move begins. It records that the move started, then
    // spins until `released`. Because `released` is set before the test unlocks, in FileLock cases
    // the hook returns at once if it is reached.
    core->before_filing.write([&](auto& hold) {
      hold = [&] {
        moving = true;
        test::wait_for([&] { return released.load(); });
      };
    });
    // The final chunk runs on its own thread because its save is about to be held up.
    auto last = std::async(std::launch::async, [&] { return http.put(upload_target(id, last_at), data.substr(last_at)); });
    // This confirms the save is really held up: in Move cases by the hook having run, in FileLock
    // cases by the id appearing in `finalizing` while the test holds the lock.
    EXPECT_TRUE(test::wait_for([&] {
      return c.hold == Hold::Move ? moving.load() : core->finalizing.read([&](const auto& s) { return s.contains(id); });
    }));

    auto other = connect();
    // The end action runs on another thread. Except for a cancel, it first fails the transfer,
    // which makes it a finished one that `remove_transfer` and `remove_finished_transfers` will
    // act on.
    auto ended = std::async(std::launch::async, [&] {
      if (c.end == End::Cancel) return other.request("POST", "/api/cancel/" + id).status;
      fail_incoming(*core, id, "a chunk failed");
      if (c.end == End::Remove) remove_transfer(*core, id);
      else remove_finished_transfers(*core);
      return 200u;
    });
    // The end action must return while the save is still held.
    EXPECT_TRUE(returns(ended)) << "waited for the save";
    // An unrelated status request is also answered during the hold.
    EXPECT_EQ(connect().get("/api/status/someone-else").status, 404u);
    // Releasing the hook's flag before unlocking lets the save go straight through the hook in
    // FileLock cases.
    released = true;
    if (lock.owns_lock()) lock.unlock();
    EXPECT_EQ(ended.get(), 200u);
    auto reply = last.get();
    settle();
    // The hook is cleared only after `settle()`, so later cases run without it.
    core->before_filing.write([](auto& hold) { hold = nullptr; });

    EXPECT_FALSE(session(id));
    EXPECT_TRUE(files_under(core->temp_dir).empty());
    const auto received = rows("SELECT file_id FROM received_files WHERE file_id = '" + id + "'", 1);
    // Once the move has begun, the save finishes and verifies. No event may report "cancelled" for
    // it.
    if (c.saved) {
      EXPECT_EQ(reply.json()["hashVerified"], true) << reply.body;
      EXPECT_EQ(read_file(save_dir / "held.bin"), data);
      EXPECT_EQ(received.size(), 1u);
      for (const auto& [name, payload] : task_events()) {
        if (payload.is_object()) {
          EXPECT_NE(payload.value("status", ""), "cancelled") << name;
        }
      }
      // Deleting the saved copy keeps the empty-folder check below true and lets the next case
      // save under the same name.
      std::filesystem::remove(save_dir / "held.bin");
    } else {
      // A cancel or removal before the move makes the last chunk fail, and no `received_files` row
      // is written.
      EXPECT_NE(reply.status, 200u) << reply.body;
      EXPECT_TRUE(received.empty());
    }
    EXPECT_TRUE(files_under(save_dir).empty()) << "no partial copy left";
  }
}

// The offer timeout is one hour. "asked" is polled once through status, while "quiet" never is.
// `offered` is taken after both offers, so `offered + 1h` is at or past the quiet offer's
// deadline, and one minute earlier is still before it.
TEST_F(ReceiveTest, AnOfferNobodyAsksAboutExpiresAsACancelledOne) {
  using std::chrono::hours;
  using std::chrono::minutes;
  core->incoming_timeouts.write([](IncomingTimeouts& t) { t.offer = hours(1); });
  auto http = connect();
  for (const char* id : {"quiet", "asked"}) {
    ASSERT_EQ(http.post_json("/api/send-request", offer(id, std::string(id) + ".txt", "abc", 4)).json()["status"],
              "pending");
  }
  const auto offered = std::chrono::steady_clock::now();
  ASSERT_EQ(http.get("/api/status/asked").json()["session"]["status"], "pending");
  sink->clear();
  reset_protocol_log(*core);

  // At 59 minutes nothing expires and nothing is emitted.
  expire_unasked_offers(*core, offered + hours(1) - minutes(1));
  EXPECT_TRUE(session("quiet"));
  EXPECT_TRUE(task_events().empty());

  // At one hour the quiet offer goes exactly as a cancel would: the session and temporary file are
  // removed, one cancelled event is emitted and a cancel summary is logged.
  expire_unasked_offers(*core, offered + hours(1));
  EXPECT_FALSE(session("quiet"));
  EXPECT_FALSE(std::filesystem::exists(temp_of("quiet")));
  auto events = task_events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].first, "transfer-progress");
  EXPECT_EQ(events[0].second["fileId"], "quiet");
  EXPECT_EQ(events[0].second["status"], "cancelled");
  // The expiry is logged under the cancel action, not under a separate one.
  auto entries = log_entries("POST /api/cancel");
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].summary, "已取消接收 quiet.txt 并删除临时文件");
  // A sender that comes back learns it was cancelled.
  EXPECT_EQ(http.get("/api/status/quiet").json()["session"]["status"], "cancelled");

  // The one asked about stays; once accepted, it no longer waits for anybody's answer.
  EXPECT_EQ(session("asked")->status, TransferStatus::Pending);
  EXPECT_TRUE(std::filesystem::exists(temp_of("asked")));
  // Once accepted, the offer survives even a time ten hours later.
  accept("asked");
  expire_unasked_offers(*core, offered + hours(10));
  EXPECT_TRUE(session("asked"));
}

// With all timeouts at zero and a sweep every 5 ms, the sweep expires the waiting offer and closes
// the idle file's descriptor. The idle transfer is not harmed: the second half "cd" at offset 2
// reopens the file and the whole of "abcd" verifies.
TEST_F(ReceiveTest, TheSweepExpiresOffersAndClosesIdleFiles) {
  auto http = connect();
  ASSERT_EQ(http.post_json("/api/send-request", offer("waiting", "w.txt", "abc", 4)).status, 200u);
  ASSERT_EQ(http.post_json("/api/send-request", offer("idle", "i.txt", "abcd", 2)).status, 200u);
  accept("idle");
  ASSERT_EQ(http.put(upload_target("idle", 0), "ab").status, 200u);
  // The first chunk leaves exactly one descriptor open on the temporary file.
  ASSERT_EQ(open_descriptors(temp_of("idle")), 1u);

  core->incoming_timeouts.write([](IncomingTimeouts& t) {
    t.offer = std::chrono::milliseconds(0);
    t.open_file = std::chrono::milliseconds(0);
    t.sweep_every = std::chrono::milliseconds(5);
  });
  start_incoming_sweep(core);
  // Waits for both effects together, since the sweep runs on its own schedule.
  EXPECT_TRUE(test::wait_for([&] { return !session("waiting") && open_descriptors(temp_of("idle")) == 0; }));
  EXPECT_FALSE(std::filesystem::exists(temp_of("waiting")));
  EXPECT_EQ(http.put(upload_target("idle", 2), "cd").json()["hashVerified"], true);
}

}  // namespace
}  // namespace corvanta
