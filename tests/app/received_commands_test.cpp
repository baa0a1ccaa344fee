/*
 * Covers the commands for incoming transfers and received-file history: accepting or rejecting a
 * waiting IncomingSession, listing and deleting received_files rows, sending
 * received-files-updated as text or as values, and the preview and reveal checks on local paths.
 * add_session puts a session with a 10-byte temp file into core->incoming. add_received inserts a
 * history row with a given time and stored path, so whether the file exists is steered by creating
 * or removing it.
 */
#include <gtest/gtest.h>

#include <mutex>

#include "app/commands/event_outlet.hpp"
#include "app/commands/local_files.hpp"
#include "app_fixture.hpp"
#include "core/state/store.hpp"
#include "core/state/transfers.hpp"

namespace corvanta {
namespace {

using test::AppFixture;

// A pending one-chunk download of 10 bytes, matching the temp file that add_session writes.
TransferTask incoming_task(const std::string& id) {
  TransferTask t;
  t.fileId = id;
  t.fileName = "photo.jpg";
  t.fileSize = 10;
  t.direction = TransferDirection::Download;
  t.status = TransferStatus::Pending;
  t.chunkSize = 1048576;
  t.totalChunks = 1;
  return t;
}

void add_session(AppFixture& app, const std::string& id) {
  const auto temp = app.core->temp_dir / (id + ".tmp");
  test::write_file(temp, std::string(10, '\0'));
  app.core->incoming.write([&](IncomingMap& m) {
    m[id] = IncomingSession{incoming_task(id), temp, {}, std::make_shared<LockedFile>()};
  });
}

void add_received(AppFixture& app, const std::string& id, std::int64_t at, const std::string& path) {
  app.core->db.write([&](Database& db) {
    auto s = db.prepare("INSERT INTO received_files VALUES(?1,'n.txt',3,'text/plain',?2,'cv-a','A',?3,'h')");
    s->bind(1, std::string_view(id)).bind(2, at).bind(3, std::string_view(path));
    ASSERT_TRUE(s->run());
  });
}

TEST(ReceivedCommands, AcceptLetsAWaitingTransferIn) {
  AppFixture app;
  add_session(app, "f1");
  // Accepting moves the session to Transferring and emits exactly one progress event and one
  // ACCEPT_INCOMING log entry.
  EXPECT_EQ(app.call("accept_incoming", Json{{"fileId", "f1"}}), CommandReply::null());
  auto status = app.core->incoming.read([](const IncomingMap& m) { return m.at("f1").task.status; });
  EXPECT_EQ(status, TransferStatus::Transferring);
  auto progress = app.sink->named("transfer-progress");
  ASSERT_EQ(progress.size(), 1u);
  EXPECT_EQ(progress[0].payload["status"], "transferring");
  auto logs = app.sink->named("protocol-log");
  ASSERT_EQ(logs.size(), 1u);
  EXPECT_EQ(logs[0].payload["action"], "ACCEPT_INCOMING");
  EXPECT_EQ(logs[0].payload["summary"], "已同意接收 photo.jpg");

  // An unknown fileId is an error for accept, unlike reject below.
  EXPECT_EQ(app.call("accept_incoming", Json{{"fileId", "gone"}}), CommandReply::error("接收会话不存在或已超时"));
}

TEST(ReceivedCommands, RejectDropsTheSessionAndItsTemporaryFile) {
  AppFixture app;
  add_session(app, "f1");
  EXPECT_EQ(app.call("reject_incoming", Json{{"fileId", "f1"}}), CommandReply::null());
  // Rejecting removes the temp file and the map entry and announces cancelled once; a second
  // reject finds nothing and emits nothing.
  EXPECT_FALSE(std::filesystem::exists(app.core->temp_dir / "f1.tmp"));
  EXPECT_TRUE(app.core->incoming.read([](const IncomingMap& m) { return m.empty(); }));
  auto progress = app.sink->named("transfer-progress");
  ASSERT_EQ(progress.size(), 1u);
  EXPECT_EQ(progress[0].payload["status"], "cancelled");
  // Rejecting what is not there is no error.
  EXPECT_EQ(app.call("reject_incoming", Json{{"fileId", "f1"}}), CommandReply::null());
  EXPECT_EQ(app.sink->named("transfer-progress").size(), 1u);
}

TEST(ReceivedCommands, HistoryListsNewestFirstAndDeletingKeepsTheFile) {
  AppFixture app;
  const auto kept = app.dir().path() / "kept.txt";
  test::write_file(kept, "abc");
  add_received(app, "old", 1, kept.string());
  add_received(app, "new", 2, (app.dir().path() / "moved-away.txt").string());

  // The reply is parsed with ordered_json so its key order can be checked: fileId first, exists
  // last. new points at a file that was never written, so its exists is false.
  auto list = nlohmann::ordered_json::parse(app.call("list_received_files")->body);
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0]["fileId"], "new");
  EXPECT_EQ(list[0]["exists"], false);
  EXPECT_EQ(list[1]["exists"], true);
  EXPECT_EQ(list[0].begin().key(), "fileId");
  EXPECT_EQ((--list[0].end()).key(), "exists");

  EXPECT_EQ(app.call("delete_received_record", Json{{"fileId", "old"}}), CommandReply::null());
  // Deleting a record leaves the file itself on disk.
  EXPECT_TRUE(std::filesystem::exists(kept));
  auto updated = app.sink->named("received-files-updated");
  ASSERT_EQ(updated.size(), 1u);
  ASSERT_EQ(updated[0].payload.size(), 1u);
  // The event payload starts with createdAt, so its key order differs from the list reply's.
  EXPECT_EQ(updated[0].payload[0].begin().key(), "createdAt");

  // An unknown id still answers and still tells the front end.
  EXPECT_EQ(app.call("delete_received_record", Json{{"fileId", "none"}}), CommandReply::null());
  EXPECT_EQ(app.sink->named("received-files-updated").size(), 2u);

  // With the table dropped, delete answers with the database error text, and listing falls back to
  // an empty array.
  app.core->db.write([](Database& db) { ASSERT_TRUE(db.exec("DROP TABLE received_files")); });
  auto failed = app.call("delete_received_record", Json{{"fileId", "new"}});
  ASSERT_TRUE(failed);
  EXPECT_FALSE(failed->ok);
  EXPECT_NE(failed->body.find("no such table"), std::string::npos);
  EXPECT_EQ(app.call("list_received_files"), CommandReply::value("[]"));
}

// The list reaches the shell's outlet as text, the rows' values written, with `exists` asked
// again at every emission; a sink that takes values gets the same list read back.
TEST(ReceivedCommands, TheUpdatedListGoesOutAsTextWithExistsAskedAnew) {
  AppFixture app;
  struct Texts {
    std::mutex mutex;
    std::vector<std::string> list;
  };
  auto written = std::make_shared<Texts>();
  // This outlet receives payloads as strings and keeps only the received-files-updated texts, with
  // the mutex guarding the vector.
  auto outlet = std::make_shared<EventOutlet>([written](std::string_view event, std::string payload) {
    std::lock_guard lock(written->mutex);
    if (event == "received-files-updated") written->list.push_back(std::move(payload));
  });
  const auto kept = app.dir().path() / "kept.txt";
  test::write_file(kept, "abc");
  add_received(app, "kept", 1, kept.string());
  add_received(app, "other", 2, kept.string());
  // Builds the list text from the rows in the same way as the value path, so the emitted text can
  // be compared with it byte for byte.
  auto old_path = [&] {
    Json list = Json::array();
    for (const auto& f : list_received_rows(app.core->db)) list.push_back(received_file_value(f));
    return dump(list);
  };

  install_event_sink(*app.core, outlet);
  EXPECT_EQ(app.call("delete_received_record", Json{{"fileId", "other"}}), CommandReply::null());
  // Removing the file between the two emissions flips exists from true to false, which shows that
  // it is recomputed for each emission.
  std::filesystem::remove(kept);
  EXPECT_EQ(app.call("delete_received_record", Json{{"fileId", "none"}}), CommandReply::null());
  const auto texts = [&] {
    std::lock_guard lock(written->mutex);
    return written->list;
  }();
  ASSERT_EQ(texts.size(), 2u);
  EXPECT_NE(texts[0].find(R"("exists":true)"), std::string::npos) << texts[0];
  EXPECT_EQ(texts[1], old_path());
  EXPECT_NE(texts[1].find(R"("exists":false)"), std::string::npos) << texts[1];

  // With the value sink back in place, the received payload dumps to the same text.
  install_event_sink(*app.core, app.sink);
  EXPECT_EQ(app.call("delete_received_record", Json{{"fileId", "none"}}), CommandReply::null());
  auto updated = app.sink->named("received-files-updated");
  ASSERT_EQ(updated.size(), 1u);
  EXPECT_EQ(dump(updated[0].payload), old_path());
}

// A path is admitted only if it matches a stored received_files path or a chat message's
// local_path exactly as written and the file exists. Granting also needs the allow list to have
// been put into app.state.
TEST(ReceivedCommands, PreviewAdmitsOnlyExistingFilesThisProgramReceivedOrSent) {
  AppFixture app;
  auto allowed = std::make_shared<LocalFileAllowList>();
  const auto photo = app.dir().path() / "photo one.jpg";
  const auto moved = app.dir().path() / "moved.jpg";
  const auto stranger = app.dir().path() / "stranger.jpg";
  const auto attachment = app.dir().path() / "attachment.png";
  for (const auto& p : {photo, stranger, attachment}) test::write_file(p, "x");
  add_received(app, "r1", 1, photo.string());
  add_received(app, "r2", 2, moved.string());
  app.core->db.write([&](Database& db) {
    auto s = db.prepare("INSERT INTO chat_messages(msg_id, conv_key, msg_type, from_id, to_id, content, timestamp, "
                        "status, local_path) VALUES('m1','a::b','file','a','b','',1,'sent',?1)");
    s->bind(1, std::string_view(attachment.string()));
    ASSERT_TRUE(s->run());
  });
  auto preview = [&](const std::string& path) { return app.call("allow_preview", Json{{"path", path}}); };

  // Without a window there is nothing to preview in: the checks still come first.
  EXPECT_EQ(preview(stranger.string()), CommandReply::error("该路径不是本应用收发过的文件"));
  // photo passes the checks, but granting fails with kNoLocalFileScheme while no allow list is
  // present.
  EXPECT_EQ(preview(photo.string()), CommandReply::error("授权预览失败: " + std::string(kNoLocalFileScheme)));

  app.state.put(allowed);
  struct Case {
    std::string path;
    CommandReply reply;
  };
  const Case cases[] = {
      {photo.string(), CommandReply::value(dump(Json(photo.string())))},
      {attachment.string(), CommandReply::value(dump(Json(attachment.string())))},
      {stranger.string(), CommandReply::error("该路径不是本应用收发过的文件")},
      {moved.string(), CommandReply::error("文件已被移动或删除")},
      // written differently from the stored text: another path
      {(app.dir().path() / "." / "photo one.jpg").string(), CommandReply::error("该路径不是本应用收发过的文件")},
  };
  for (const auto& c : cases) EXPECT_EQ(preview(c.path), c.reply) << c.path;
  // Only the paths that were granted were added to the allow list.
  EXPECT_TRUE(allowed->contains(photo.string()));
  EXPECT_TRUE(allowed->contains(attachment.string()));
  EXPECT_FALSE(allowed->contains(stranger.string()));
  EXPECT_FALSE(allowed->contains(moved.string()));
}

// set_file_revealer is process-wide, so the test sets it back to null at the end.
TEST(ReceivedCommands, RevealHandsExistingPathsToTheFileManager) {
  AppFixture app;
  const auto file = app.dir().path() / "with blanks & quotes'.txt";
  test::write_file(file, "x");
  auto reveal = [&](const std::string& path) { return app.call("reveal_in_folder", Json{{"path", path}}); };

  set_file_revealer(nullptr);
  EXPECT_EQ(reveal(file.string()), CommandReply::error(std::string(kNoFileManager)));

  std::mutex mutex;
  std::vector<std::string> shown;
  // The revealer records each path it is given and fails for names ending in fails. A missing file
  // is refused before the revealer is called, so shown holds only the two existing paths.
  set_file_revealer([&](const std::string& path) -> Result<void> {
    std::lock_guard lock(mutex);
    shown.push_back(path);
    if (path.ends_with("fails")) return fail("file manager said no");
    return ok();
  });
  EXPECT_EQ(reveal(file.string()), CommandReply::null());
  EXPECT_EQ(reveal((app.dir().path() / "gone.txt").string()), CommandReply::error("文件已被移动或删除"));
  test::write_file(app.dir().path() / "fails", "");
  EXPECT_EQ(reveal((app.dir().path() / "fails").string()), CommandReply::error("file manager said no"));
  set_file_revealer(nullptr);
  EXPECT_EQ(shown, (std::vector<std::string>{file.string(), (app.dir().path() / "fails").string()}));
}

}  // namespace
}  // namespace corvanta
