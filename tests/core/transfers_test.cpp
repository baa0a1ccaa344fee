/*
 * Tests how transfer tasks are written to JSON and how transfer state in AppCore is kept. That
 * state is the outgoing map, the incoming sessions with their temporary files, and the pause and
 * cancel controls looked up by file id. The CoreTest fixture supplies the core, its temp_dir and
 * an event sink whose recorded payloads show what each call announced.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "core/state/transfers.hpp"
#include "support/core_fixture.hpp"

namespace corvanta {
namespace {

using test::CoreTest;

// Builds a task with every required field set and all optional fields left empty. Tests then set
// optional fields one by one and can count the members that appear.
TransferTask task(std::string id, TransferStatus status, TransferDirection dir = TransferDirection::Upload) {
  TransferTask t;
  t.fileId = std::move(id);
  t.fileName = "a.txt";
  t.fileSize = 10;
  t.fileType = "text/plain";
  t.sha256 = std::string(64, 'a');
  t.chunkSize = 1048576;
  t.totalChunks = 1;
  t.fromDeviceId = "cv-a";
  t.fromDeviceName = "A";
  t.toDeviceId = "cv-b";
  t.toDeviceName = "B";
  t.direction = dir;
  t.status = status;
  t.createdAt = 1700000000000;
  return t;
}

void add_incoming(AppCore& core, const TransferTask& t, const std::filesystem::path& temp) {
  // Puts a session straight into the incoming map under the task's file id, with a new LockedFile
  // and the given temporary path. This skips the receive path so that removal can be tested alone.
  core.incoming.write([&](IncomingMap& m) { m[t.fileId] = IncomingSession{t, temp, {}, std::make_shared<LockedFile>()}; });
}

// With no optional field set, transfer_task_value has 18 members. Its keys iterate in alphabetical
// order, first chunkSize and last totalChunks. NaN and infinity become null rather than being
// dropped, while an unset hashVerified is left out entirely.
TEST(TransferTaskJson, OptionalFieldsAndNonFiniteNumbers) {
  TransferTask t = task("f1", TransferStatus::Transferring);
  t.speedBps = std::numeric_limits<double>::quiet_NaN();
  t.etaSeconds = std::numeric_limits<double>::infinity();
  Json v = transfer_task_value(t);
  EXPECT_EQ(v.size(), 18u);
  EXPECT_EQ(v.begin().key(), "chunkSize");
  EXPECT_EQ((--v.end()).key(), "totalChunks");
  EXPECT_TRUE(v["speedBps"].is_null());
  EXPECT_TRUE(v["etaSeconds"].is_null());
  EXPECT_FALSE(v.contains("hashVerified"));

  t.speedBps = 1.5;
  t.etaSeconds = 0;
  t.hashVerified = false;
  t.calculatedSha256 = std::string(64, 'b');
  t.error = "对端 SHA-256 校验未通过";
  t.localPath = "/tmp/a.txt";
  // The four optional fields just set add four members, 18 + 4 = 22. transfer_task_json, unlike
  // transfer_task_value, keeps a fixed field order rather than alphabetical order.
  EXPECT_EQ(transfer_task_value(t).size(), 22u);
  EXPECT_EQ(transfer_task_value(t)["hashVerified"], false);
  EXPECT_EQ(dump(transfer_task_json(t)),
            R"({"fileId":"f1","fileName":"a.txt","fileSize":10,"fileType":"text/plain","sha256":")" +
                std::string(64, 'a') + R"(","calculatedSha256":")" + std::string(64, 'b') +
                R"(","hashVerified":false,"chunkSize":1048576,"totalChunks":1,"completedChunks":0,)"
                R"("receivedBytes":0,"fromDeviceId":"cv-a","fromDeviceName":"A","toDeviceId":"cv-b",)"
                R"("toDeviceName":"B","direction":"upload","status":"transferring","speedBps":1.5,"etaSeconds":0.0,)"
                R"("createdAt":1700000000000,"error":"对端 SHA-256 校验未通过","localPath":"/tmp/a.txt"})");
}

TEST(TransferTaskJson, StatusFromAPeerIsExact) {
  // Status names from a peer must match the lowercase spelling exactly. A wrong case, an unknown
  // name or a non-string gives an empty result.
  EXPECT_EQ(read_transfer_status(Json("transferring")).value(), TransferStatus::Transferring);
  EXPECT_FALSE(read_transfer_status(Json("Transferring")));
  EXPECT_FALSE(read_transfer_status(Json("done")));
  EXPECT_FALSE(read_transfer_status(Json(2)));
}

// A second upsert under the same id replaces the task rather than adding one. Each call emits its
// own transfer-progress event carrying the new status.
TEST_F(CoreTest, UpsertTransferReplacesAndAnnouncesEveryTime) {
  upsert_transfer(*core, task("f1", TransferStatus::Negotiating));
  upsert_transfer(*core, task("f1", TransferStatus::Transferring));
  auto outgoing = core->outgoing.snapshot();
  ASSERT_EQ(outgoing.size(), 1u);
  EXPECT_EQ(outgoing.at("f1").status, TransferStatus::Transferring);
  auto events = sink->payloads("transfer-progress");
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[1]["status"], "transferring");
}

TEST_F(CoreTest, RemoveTransferTakesOnlyFinishedOnes) {
  struct Case {
    TransferStatus status;
    bool removed;
  } cases[] = {
      {TransferStatus::Pending, false},   {TransferStatus::Negotiating, false}, {TransferStatus::Transferring, false},
      {TransferStatus::Paused, false},    {TransferStatus::Completed, true},    {TransferStatus::Cancelled, true},
      {TransferStatus::Failed, true},
  };
  for (const auto& c : cases) {
    const std::string name(transfer_status_name(c.status));
    upsert_transfer(*core, task("out-" + name, c.status));
    const auto temp = core->temp_dir / ("in-" + name + ".tmp");
    test::write_file(temp, "partial");
    add_incoming(*core, task("in-" + name, c.status, TransferDirection::Download), temp);

    remove_transfer(*core, "out-" + name);
    remove_transfer(*core, "in-" + name);
    EXPECT_EQ(!core->outgoing.snapshot().contains("out-" + name), c.removed) << name;
    EXPECT_EQ(!core->incoming.read([&](const IncomingMap& m) { return m.contains("in-" + name); }), c.removed) << name;
    // Removing a finished incoming session also deletes the temporary file it points to. A session
    // that is kept keeps its file.
    EXPECT_EQ(!std::filesystem::exists(temp), c.removed) << name << ": a dropped session takes its temporary file";
  }
  sink->clear();
  // An id in neither map emits no event at all.
  remove_transfer(*core, "nobody");
  EXPECT_TRUE(sink->events().empty());
}

TEST_F(CoreTest, ControlsAreFoundByIdAtEachCheck) {
  EXPECT_FALSE(is_cancelled(*core, "f1"));
  // With no controls stored under the id, a pause request does nothing.
  request_pause(*core, "f1");  // no controls: nothing happens

  TransferControls first;
  core->transfer_controls.write([&](auto& m) { m["f1"] = first; });
  request_pause(*core, "f1");
  // The controls stored in the map share their flags with the local copy first, so setting pause
  // through the map is seen through first.
  EXPECT_TRUE(first.pause->load());
  first.cancel->store(true);
  EXPECT_TRUE(is_cancelled(*core, "f1"));

  // A resume puts a fresh pair in place; readers see it at their next check.
  core->transfer_controls.write([&](auto& m) { m["f1"] = TransferControls{}; });
  // is_cancelled reads whatever pair is stored under the id at the time of the call. Replacing the
  // entry drops the cancel that was set on the old pair.
  EXPECT_FALSE(is_cancelled(*core, "f1"));
}

TEST_F(CoreTest, RemovingAnIncomingSessionHandsItBack) {
  add_incoming(*core, task("f1", TransferStatus::Transferring, TransferDirection::Download), core->temp_dir / "f1.tmp");
  // remove_incoming_session hands the session back out of the map. A second call for the same id
  // finds nothing and returns empty.
  auto session = core->incoming.write([](IncomingMap& m) { return remove_incoming_session(m, "f1"); });
  ASSERT_TRUE(session);
  EXPECT_EQ(session->task.fileId, "f1");
  EXPECT_FALSE(core->incoming.write([](IncomingMap& m) { return remove_incoming_session(m, "f1"); }));
}

}  // namespace
}  // namespace corvanta
