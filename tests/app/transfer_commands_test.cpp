/*
 * Tests the transfer commands by calling them through the app's command layer and checking their
 * replies, events, log entries and the files they leave behind. The fixture sets up a networked
 * app and a served peer that trusts it, so uploads run end to end over loopback. Its helpers
 * create source files, send them, and poll list_tasks until an upload reaches the wanted status.
 * One test fills the core's outgoing and incoming maps directly, with no network. expand_paths is
 * also called as a plain function on a temporary folder tree. The shared transfer process state is
 * cleared before and after every fixture test.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "app/commands/transfer_commands.hpp"
#include "core/sender/process_state.hpp"
#include "core/state/store.hpp"
#include "served_app.hpp"

namespace corvanta {
namespace {

namespace fs = std::filesystem;
using test::NetApp;
using test::ServedApp;
using test::wait_for;

constexpr std::uint64_t kMiB = 1024 * 1024;

// Fills n bytes with a repeatable pattern, so a received file can be compared byte for byte. The
// product is reduced mod 251 before the seed is added, and the cast to char wraps the sum. With
// seed 'a' (97): i=1 gives 97+31=128, and i=9 gives 97+(279%251)=125.
std::string bytes_of(std::size_t n, char seed) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>(seed + i * 31 % 251);
  return s;
}

// `app` sends to `peer`, which lists it as trusted at the address its requests come from and so
// takes its files without asking.
class TransferCommandsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The same process state object is used by every test, so it is cleared here and again in
    // TearDown. A speed-test flag set by one test is then never seen by the next.
    transfer_process_state().reset();
    upsert_peer(*app.core, peer.as_peer());
    peer.sql("INSERT INTO trusted_devices VALUES('" + app.core->device_id + "','App','" + app.core->fingerprint +
             "',1)");
    DeviceInfo sender = self_device_info(*app.core);
    sender.ip = "127.0.0.1";
    upsert_peer(*peer.core, sender);
  }
  void TearDown() override {
    // Nothing may still run on the run times when the process state is reset.
    app.runtime->shutdown();
    peer.runtime->shutdown();
    transfer_process_state().reset();
  }

  fs::path make_file(const std::string& name, const std::string& data) {
    // Creates the parent folders first, so a name such as "a/b.bin" also works.
    auto path = src / name;
    fs::create_directories(path.parent_path());
    test::write_file(path, data);
    return path;
  }

  // A null chunk is sent as JSON null. The command then falls back to the configured chunk size,
  // which the chunk-size test relies on.
  Json send(const std::vector<fs::path>& paths, Json chunk = nullptr) {
    Json list = Json::array();
    for (const auto& p : paths) list.push_back(p.string());
    return app.call_ok("send_files", Json{{"paths", list}, {"targetId", peer.core->device_id}, {"chunkSize", chunk}});
  }

  // Returns the first upload row for the id, or nullopt when list_tasks has none, for example
  // after delete_task or clear_finished_tasks.
  std::optional<Json> task(const std::string& id) {
    for (const auto& t : app.call_ok("list_tasks")) {
      if (t["fileId"] == id && t["direction"] == "upload") return t;
    }
    return std::nullopt;
  }

  ::testing::AssertionResult reaches(const std::string& id, const std::string& status,
                                     std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
    // Polls until the status matches or the timeout runs out (20 s by default). On failure it
    // reports the last status seen, so a stuck "negotiating" shows up in the message.
    if (wait_for([&] { auto t = task(id); return t && (*t)["status"] == status; }, timeout)) {
      return ::testing::AssertionSuccess();
    }
    auto t = task(id);
    return ::testing::AssertionFailure() << "wanted " << status << ", have " << (t ? t->dump() : "no task");
  }

  // An upload slowed to `bps` so that it stays "transferring" while the test acts on it.
  std::string slow_send(std::uint64_t bps = 512 * 1024) {
    // faultEnabled and speedCapBps are set together before the send. At the default cap, 16 MiB
    // takes about 16384 KiB / 512 KiB/s = 32 s, so the upload is still running while the test
    // pauses, resumes or cancels it.
    app.core->config.write([&](AppConfig& c) {
      c.faultEnabled = true;
      c.speedCapBps = bps;
    });
    auto created = send({make_file("slow.bin", bytes_of(16 * kMiB, 'q'))});
    const std::string id = created.at(0)["fileId"];
    EXPECT_TRUE(reaches(id, "transferring"));
    return id;
  }

  // Members are built in declaration order: peer first, then app. src is built last because it
  // reads app.dir().
  ServedApp peer{"Peer"};
  NetApp app;
  fs::path src = app.dir().path() / "src";
};

TEST_F(TransferCommandsTest, SendFilesChecksTargetThenChunkSizeThenPaths) {
  // Uses call rather than call_ok, so that error replies can be compared whole.
  auto call = [&](Json args) { return app.call("send_files", std::move(args)).value(); };
  const std::string unknown = "目标设备不在发现列表中";
  const std::string bad_chunk = "分片大小只能是 1MB / 2MB / 4MB";
  const std::string nothing = "没有可发送的文件";
  // An unknown target wins over both other checks: chunk 7 is invalid and the path list is empty,
  // yet the reply is the unknown-target error.
  EXPECT_EQ(call(Json{{"paths", Json::array()}, {"targetId", "cv-nobody"}, {"chunkSize", 7}}),
            CommandReply::error(unknown));

  // With no paths a size that passes reaches the last check.
  struct Case {
    std::uint64_t chunk;
    bool passes;
  } cases[] = {{kMiB, true},       {2 * kMiB, true},      {4 * kMiB, true},  {kMiB + kMiB / 2, true},
               {3 * kMiB, false},  {kMiB / 2, false},     {5 * kMiB, false}, {kMiB - 1, false},
               {0, false},         {8 * kMiB, false}};
  // Each size passes (reaching the empty-paths error) or fails (the chunk error). 1, 1.5, 2 and 4
  // MiB pass. 0.5, 3, 5 and 8 MiB, 1 MiB minus one byte, and zero fail.
  for (const auto& c : cases) {
    EXPECT_EQ(call(Json{{"paths", Json::array()}, {"targetId", peer.core->device_id}, {"chunkSize", c.chunk}}),
              CommandReply::error(c.passes ? nothing : bad_chunk))
        << c.chunk;
  }
  // Without chunkSize the setting is checked by the same rule.
  app.core->config.write([](AppConfig& c) { c.chunkSizeBytes = 3 * kMiB; });
  // The configured 3 MiB is refused before the path "x" is looked at, so the reply is the chunk
  // error, not a file error.
  EXPECT_EQ(call(Json{{"paths", Json::array({"x"})}, {"targetId", peer.core->device_id}}),
            CommandReply::error(bad_chunk));
  // A negative chunk size is refused. Only the failure is checked here, not the message.
  EXPECT_FALSE(call(Json{{"paths", Json::array()}, {"targetId", peer.core->device_id}, {"chunkSize", -1}}).ok);
  // No refused call above may leave a task behind.
  EXPECT_TRUE(app.call_ok("list_tasks").empty());
}

TEST_F(TransferCommandsTest, SentFilesArriveWholeAndAreListedAndTidied) {
  // The edge sizes are an empty file, one byte, and one byte over a chunk. The last must split
  // into two chunks at 1 MiB: ceil((1048576+1)/1048576) = 2.
  const std::string empty, one = "x", big = bytes_of(kMiB + 1, 'a');
  auto a = make_file("empty.txt", empty);
  auto b = make_file("one.txt", one);
  auto c = make_file("big.bin", big);
  fs::create_directories(src / "folder");
  // A folder and a missing path are mixed into the list. They are skipped, each with its own toast
  // in path order, and the three files still become tasks in their given order.
  auto created = send({a, src / "folder", b, src / "missing", c}, kMiB);

  ASSERT_EQ(created.size(), 3u);
  const std::vector<std::string> names = {"empty.txt", "one.txt", "big.bin"};
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(created[i]["fileName"], names[i]);
    EXPECT_EQ(created[i]["status"], "negotiating");
    EXPECT_EQ(created[i]["direction"], "upload");
  }
  EXPECT_EQ(created[2]["totalChunks"], 2);
  std::vector<std::string> toasts;
  for (const auto& t : app.sink->named("toast")) toasts.push_back(t.payload["message"]);
  EXPECT_EQ(toasts, (std::vector<std::string>{"跳过目录: " + (src / "folder").string(),
                                              "无法读取文件: " + (src / "missing").string()}));

  // Each file, including the empty one, must finish before the saved copies are read from the
  // peer's save path.
  for (const auto& t : created) ASSERT_TRUE(reaches(t["fileId"], "completed"));
  const fs::path save = config_snapshot(*peer.core).savePath;
  EXPECT_EQ(test::read_file(save / "empty.txt"), empty);
  EXPECT_EQ(test::read_file(save / "one.txt"), one);
  EXPECT_EQ(test::read_file(save / "big.bin"), big);

  // The page lists a transfer where it first hears of it, newest first, and a reload asks
  // list_tasks: both must give the order of the paths, reversed, even within one millisecond.
  std::vector<std::string> created_ids, first_heard, listed_ids;
  // The first transfer-progress event seen for each id must follow creation order. list_tasks must
  // give the same ids reversed, so that both views agree even when createdAt values tie.
  for (const auto& t : created) created_ids.push_back(t["fileId"]);
  for (const auto& e : app.sink->named("transfer-progress")) {
    const std::string id = e.payload["fileId"];
    if (std::find(first_heard.begin(), first_heard.end(), id) == first_heard.end()) first_heard.push_back(id);
  }
  EXPECT_EQ(first_heard, created_ids);
  for (const auto& t : app.call_ok("list_tasks")) listed_ids.push_back(t["fileId"]);
  EXPECT_EQ(listed_ids, std::vector<std::string>(created_ids.rbegin(), created_ids.rend()));

  // Finished transfers go; a finished record is not brought back by cancel or resume.
  const std::string first = created[0]["fileId"];
  // Cancel on a completed upload is answered with null and changes nothing. Resume is refused.
  EXPECT_EQ(app.call("cancel_transfer", Json{{"fileId", first}}), CommandReply::null());
  EXPECT_EQ((*task(first))["status"], "completed");
  EXPECT_EQ(app.call("resume_transfer", Json{{"fileId", first}}), CommandReply::error("任务已完成"));
  EXPECT_EQ(app.call("delete_task", Json{{"fileId", first}}), CommandReply::null());
  EXPECT_FALSE(task(first));
  // Deleting an id that does not exist is not an error.
  EXPECT_EQ(app.call("delete_task", Json{{"fileId", "no-such-id"}}), CommandReply::null());
  // The first clear removes the two remaining completed uploads. A second clear finds nothing and
  // returns 0.
  EXPECT_EQ(app.call_ok("clear_finished_tasks"), 2);
  EXPECT_EQ(app.call_ok("clear_finished_tasks"), 0);
  EXPECT_TRUE(app.call_ok("list_tasks").empty());
}

// Both directions in one list and one tidy-up, without a network.
TEST(TransferCommands, ListDeleteAndClearCoverUploadsAndDownloads) {
  test::AppFixture app;
  // Builds a bare task with only id, direction, status and createdAt set. The createdAt values
  // decide the listed order.
  auto make = [](std::string id, TransferDirection dir, TransferStatus status, std::int64_t created) {
    TransferTask t;
    t.fileId = std::move(id);
    t.direction = dir;
    t.status = status;
    t.createdAt = created;
    return t;
  };
  const fs::path leftover = app.dir().path() / "failed.tmp";
  test::write_file(leftover, "partial");
  // Uploads go straight into the core's outgoing map and downloads into the incoming map, with no
  // sender or receiver running.
  app.core->outgoing.write([&](auto& m) {
    m["up-done"] = make("up-done", TransferDirection::Upload, TransferStatus::Completed, 200);
    m["up-running"] = make("up-running", TransferDirection::Upload, TransferStatus::Paused, 300);
  });
  app.core->incoming.write([&](IncomingMap& m) {
    // The failed download keeps the path of a real temporary file, so the test can check that
    // clearing it also deletes that file.
    m["down-failed"] = IncomingSession{make("down-failed", TransferDirection::Download, TransferStatus::Failed, 200),
                                       leftover, {}, nullptr};
    m["down-running"] = IncomingSession{
        make("down-running", TransferDirection::Download, TransferStatus::Transferring, 100), {}, {}, nullptr};
  });

  std::vector<std::string> order;
  for (const auto& t : app.call_ok("list_tasks")) order.push_back(t["fileId"]);
  // Uploads come before downloads, each group newest first: up-running (300) before up-done (200),
  // and down-failed (200) before down-running (100).
  EXPECT_EQ(order, (std::vector<std::string>{"up-running", "up-done", "down-failed", "down-running"}));

  // Paused and transferring tasks both count as in progress, so delete_task refuses them in either
  // direction.
  for (std::string id : {"up-running", "down-running"}) {
    EXPECT_EQ(app.call("delete_task", Json{{"fileId", id}}), CommandReply::error("任务仍在进行，请先取消再删除"));
  }
  // Only the completed upload and the failed download are finished. Clearing them returns 2,
  // removes the failed download's leftover file, and keeps the two running tasks.
  EXPECT_EQ(app.call_ok("clear_finished_tasks"), 2);
  EXPECT_FALSE(fs::exists(leftover));
  order.clear();
  for (const auto& t : app.call_ok("list_tasks")) order.push_back(t["fileId"]);
  EXPECT_EQ(order, (std::vector<std::string>{"up-running", "down-running"}));
}

TEST_F(TransferCommandsTest, PauseResumeAndCancelAnUpload) {
  // The capped upload is already "transferring" when slow_send returns.
  const std::string id = slow_send();
  EXPECT_EQ(app.call("pause_transfer", Json{{"fileId", id}}), CommandReply::null());
  ASSERT_TRUE(reaches(id, "paused"));
  // A paused task is still in progress: delete is refused and clearing finished tasks skips it.
  EXPECT_EQ(app.call("delete_task", Json{{"fileId", id}}), CommandReply::error("任务仍在进行，请先取消再删除"));
  EXPECT_EQ(app.call_ok("clear_finished_tasks"), 0);

  EXPECT_EQ(app.call("resume_transfer", Json{{"fileId", id}}), CommandReply::null());
  ASSERT_TRUE(reaches(id, "transferring"));

  EXPECT_EQ(app.call("cancel_transfer", Json{{"fileId", id}}), CommandReply::null());
  // The status is read at once, without waiting, so cancel must mark the task before it replies.
  EXPECT_EQ((*task(id))["status"], "cancelled");
  // The receiver was told.
  EXPECT_TRUE(wait_for([&] {
    for (const auto& e : peer.sink->named("transfer-progress")) {
      if (e.payload["fileId"] == id && e.payload["status"] == "cancelled") return true;
    }
    return false;
  }));

  // Unknown ids: nothing to do, or the resume's own refusal.
  EXPECT_EQ(app.call("pause_transfer", Json{{"fileId", "nope"}}), CommandReply::null());
  // Pause and cancel treat an unknown id as nothing to do, while resume answers with its own
  // error.
  EXPECT_EQ(app.call("cancel_transfer", Json{{"fileId", "nope"}}), CommandReply::null());
  EXPECT_EQ(app.call("resume_transfer", Json{{"fileId", "nope"}}), CommandReply::error("任务不存在"));
  // A cancelled upload can be taken up again, but not once its peer is gone.
  app.core->peers.write([](PeerTable& table) { auto& m = table.listed; m.clear(); });
  // With the peer table emptied, resuming the cancelled upload is refused because its peer is
  // offline.
  EXPECT_EQ(app.call("resume_transfer", Json{{"fileId", id}}), CommandReply::error("对端已离线，无法续传"));
}

TEST_F(TransferCommandsTest, SimulatedDisconnectPausesThenResumesTheRunningUploads) {
  // With no transfer running, the command only posts a toast and writes no protocol log entry.
  EXPECT_EQ(app.call("simulate_disconnect"), CommandReply::null());
  ASSERT_EQ(app.sink->named("toast").size(), 1u);
  EXPECT_EQ(app.sink->named("toast")[0].payload["message"], "当前没有进行中的传输任务");
  EXPECT_TRUE(protocol_log_snapshot(*app.core).empty());

  // The upload is capped at 2 MiB/s, so it is still running when the disconnect is simulated.
  const std::string id = slow_send(2 * kMiB);
  EXPECT_EQ(app.call("simulate_disconnect"), CommandReply::null());
  auto entries = protocol_log_snapshot(*app.core);
  auto offline = std::find_if(entries.begin(), entries.end(), [](const auto& e) { return e.action == "SIMULATE_OFFLINE"; });
  ASSERT_NE(offline, entries.end());
  // The summary names a 2.5-second outage and the one upload it suspended. The entry is logged
  // with status ERROR.
  EXPECT_EQ(offline->summary, "模拟断网 2.5 秒，挂起 1 个任务");
  EXPECT_EQ(offline->status, "ERROR");
  EXPECT_EQ(app.sink->named("toast").back().payload["message"], "已模拟断网 2.5 秒，稍后自动续传");
  ASSERT_TRUE(reaches(id, "paused"));
  // It comes back by itself and goes on to the end.
  app.core->config.write([](AppConfig& c) { c.faultEnabled = false; });
  // After the simulated outage the upload resumes from where it stopped without a further command,
  // and a log entry records the automatic resume.
  ASSERT_TRUE(reaches(id, "completed"));
  auto restored = protocol_log_snapshot(*app.core);
  EXPECT_TRUE(std::any_of(restored.begin(), restored.end(),
                          [](const auto& e) { return e.summary == "网络已恢复，任务从断点自动续传"; }));
}

TEST_F(TransferCommandsTest, SpeedTestStartsOnceAndStopsOnRequest) {
  // The same state object that the commands read and write, so the test can set speedtest_running
  // by hand.
  auto& state = transfer_process_state();
  // Cancelling when nothing runs must not leave the cancel flag set, or it would stop the next
  // test at once.
  EXPECT_EQ(app.call("cancel_speed_test"), CommandReply::null());
  EXPECT_FALSE(state.speedtest_cancel.load()) << "nothing was running";

  // With the running flag forced on, an unlisted device still gets the not-listed error. The peer
  // check therefore comes before the already-running check.
  state.speedtest_running = true;
  EXPECT_EQ(app.call("start_speed_test", Json{{"deviceId", "cv-nobody"}, {"seconds", 5}}),
            CommandReply::error("对端不在发现列表中"));
  EXPECT_EQ(app.call("start_speed_test", Json{{"deviceId", peer.core->device_id}, {"seconds", 5}}),
            CommandReply::error("已有一个测速任务在进行中"));
  state.speedtest_running = false;

  // Once the flag is cleared, a listed peer is accepted. The test then waits for the run to raise
  // the flag before cancelling it.
  EXPECT_EQ(app.call("start_speed_test", Json{{"deviceId", peer.core->device_id}, {"seconds", 5}}),
            CommandReply::null());
  ASSERT_TRUE(wait_for([&] { return state.speedtest_running.load(); }));
  EXPECT_EQ(app.call("cancel_speed_test"), CommandReply::null());
  ASSERT_TRUE(wait_for([&] { return !state.speedtest_running.load(); }));
  auto progress = app.sink->named("speedtest-progress");
  ASSERT_FALSE(progress.empty());
  // The last progress event after a cancel carries phase "cancelled".
  EXPECT_EQ(progress.back().payload["phase"], "cancelled");
}

// --- expand_paths ------------------------------------------------------------------------

class ExpandPathsTest : public ::testing::Test {
 protected:
  // Creates the parent folders and writes a one-byte file.
  fs::path file(const fs::path& path) {
    fs::create_directories(path.parent_path());
    std::ofstream(path).put('x');
    return path;
  }
  Result<std::vector<std::string>> expand(std::vector<std::string> paths) { return expand_paths(paths); }

  test::TempDir dir;
};

TEST_F(ExpandPathsTest, FilesAsGivenThenEachFoldersFiles) {
  auto single = file(dir / "single.txt");
  auto a = file(dir / "tree" / "a.txt");
  auto b = file(dir / "tree" / "sub" / "b.txt");
  // Links inside a walked folder are skipped, a loop among them.
  fs::create_symlink(dir / "tree", dir / "tree" / "sub" / "loop");
  fs::create_symlink(a, dir / "tree" / "link.txt");

  // Paths given as files come first and in their given order. Files found by walking a folder
  // follow in no fixed order, so only that part is sorted before comparing.
  auto got = expand({single.string(), (dir / "tree").string()});
  ASSERT_TRUE(got) << got.error().full();
  // Three results: single, a and b. Both links inside the tree, including the one pointing back at
  // the tree itself, are left out.
  ASSERT_EQ(got->size(), 3u);
  EXPECT_EQ((*got)[0], single.string());
  std::vector<std::string> walked(got->begin() + 1, got->end());
  std::sort(walked.begin(), walked.end());
  EXPECT_EQ(walked, (std::vector<std::string>{a.string(), b.string()}));

  // An empty input gives an empty list, not an error.
  EXPECT_TRUE(expand({})->empty());
  const std::string missing = (dir / "missing").string();
  // One unreadable path fails the whole call, even though the first path is fine, and the message
  // names that path.
  EXPECT_EQ(expand({single.string(), missing}).error().message(), "路径不可读: " + missing);
  const std::string link = (dir / "tree" / "link.txt").string();
  // A link given directly is refused as unreadable, the same as a missing path.
  EXPECT_EQ(expand({link}).error().message(), "路径不可读: " + link);
}

TEST_F(ExpandPathsTest, ThirtyTwoLevelsDeepAndFewerThanFiveThousandFiles) {
  fs::path deep = dir / "deep";
  // Puts one file at each of 33 nested levels. at1 is one folder below the given root and at33 is
  // 33 folders below it.
  for (int level = 1; level <= 33; ++level) {
    deep /= "d";
    file(deep / ("at" + std::to_string(level)));
  }
  auto got = expand({(dir / "deep").string()});
  ASSERT_TRUE(got);
  // Only the first 32 levels are walked. at33 is left out silently and does not cause an error.
  EXPECT_EQ(got->size(), 32u);
  for (const auto& p : *got) EXPECT_FALSE(p.ends_with("/at33")) << p;

  fs::path many = dir / "many";
  fs::create_directories(many);
  // 4999 files in one folder pass. Adding one more, 5000 in all, makes the call fail with the
  // batch-limit message.
  for (int i = 0; i < 4999; ++i) std::ofstream(many / std::to_string(i));
  ASSERT_TRUE(expand({many.string()}));
  std::ofstream(many / "one-more");
  EXPECT_EQ(expand({many.string()}).error().message(), "单次最多添加 5000 个文件，请分批发送");

  // A name that is not UTF-8 is shown repaired.
  fs::path odd = dir / "odd";
  // A file name containing the byte 0xFF, which is not valid UTF-8.
  file(odd / std::string("a\xff"));
  got = expand({odd.string()});
  ASSERT_TRUE(got);
  // The bad byte is replaced by U+FFFD, whose UTF-8 form is EF BF BD.
  EXPECT_EQ(*got, std::vector<std::string>{(odd / "a\xEF\xBF\xBD").string()});
}

TEST(TransferCommands, ExpandPathsCommandAnswersTheList) {
  test::AppFixture app;
  // As a command, the result list comes back as JSON text, and a path error becomes an error reply
  // with the same message.
  EXPECT_EQ(app.call("expand_paths", Json{{"paths", Json::array()}}), CommandReply::value("[]"));
  EXPECT_EQ(app.call("expand_paths", Json{{"paths", Json::array({"/no/such/path"})}}),
            CommandReply::error("路径不可读: /no/such/path"));
}

}  // namespace
}  // namespace corvanta
