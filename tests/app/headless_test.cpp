// Drives a real corvanta-headless process through its standard input and output.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/state/app_core.hpp"
#include "core/util/json.hpp"
#include "support/headless_process.hpp"
#include "support/sandbox.hpp"

namespace corvanta {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using test::HeadlessProcess;

fs::path data_folder(const test::TempDir& root) { return root / "data" / "org.corvanta.desktop"; }

AppConfig reopen_config(const test::TempDir& root) {
  test::ScopedEnv home("HOME", (root / "home").c_str());
  test::ScopedEnv config("XDG_CONFIG_HOME", (root / "config").c_str());
  auto core = open_app_core(data_folder(root));
  if (!core) throw std::runtime_error(core.error().full());
  return config_snapshot(**core);
}

void expect_every_line_is_one_json_object(const HeadlessProcess& p) {
  for (const auto& line : p.lines()) {
    Json j;
    ASSERT_NO_THROW(j = Json::parse(line)) << line;
    EXPECT_TRUE(j.is_object() && (j.contains("id") || j.contains("event"))) << line;
  }
}

TEST(HeadlessRunner, SessionUntilEndOfInput) {
  ASSERT_STRNE(CORVANTA_HEADLESS_BIN, "");
  test::TempDir root;
  HeadlessProcess p(root.path());

  Json self = p.call(1, "get_self_device");
  ASSERT_EQ(self["ok"], true) << self;
  EXPECT_TRUE(self["result"]["id"].get<std::string>().starts_with("cv-"));
  EXPECT_EQ(self["result"]["type"], "pc_linux");

  // no "args" at all is the same as {}
  p.send_raw("{\"id\":2,\"cmd\":\"get_config\"}\n");
  Json config = p.answer(2);
  ASSERT_EQ(config["ok"], true) << config;
  Json wanted = config["result"];
  wanted["deviceName"] = "Trial Peer";
  wanted["savePath"] = (root / "saves" / "here").string();
  wanted["isDiscoverable"] = false;

  Json set = p.call(3, "set_config", Json{{"config", wanted}});
  ASSERT_EQ(set["ok"], true) << set;
  EXPECT_EQ(set["result"], wanted);  // embedded as JSON, not as a string
  EXPECT_TRUE(fs::is_directory(root / "saves" / "here"));

  // The start-up task brings the transfer service up and says so.
  Json ready = p.event("toast");
  EXPECT_TRUE(ready["payload"]["message"].get<std::string>().starts_with("Corvanta 已就绪 · ")) << ready;
  Json logs = p.call(4, "get_protocol_logs");
  bool server_started = false;
  for (const auto& entry : logs["result"]) server_started = server_started || entry["action"] == "SERVER_START";
  EXPECT_TRUE(server_started) << logs;
  EXPECT_EQ(p.call(5, "clear_protocol_logs"), Json::parse(R"({"id":5,"ok":true,"result":null})"));
  // Cleared: what was logged before is gone (a heartbeat may have been logged since).
  const Json after_clear = p.call(51, "get_protocol_logs");
  for (const auto& entry : after_clear["result"]) EXPECT_NE(entry["action"], "SERVER_START");

  Json bad_chunk = wanted;
  bad_chunk["chunkSizeBytes"] = 3145728;
  EXPECT_EQ(p.call(6, "set_config", Json{{"config", bad_chunk}}),
            (Json{{"id", 6}, {"ok", false}, {"error", "分片大小只能是 1MB / 2MB / 4MB"}}));

  p.send_raw("this is not JSON\n");
  Json refused = p.answer(nullptr);
  EXPECT_EQ(refused["ok"], false);
  EXPECT_TRUE(refused["error"].get<std::string>().starts_with("the line is not JSON")) << refused;

  EXPECT_EQ(p.call(7, "no_such_command"),
            (Json{{"id", 7}, {"ok", false}, {"error", "unknown command `no_such_command`"}}));

  // a task command, read leniently: the repeated key's last value counts
  p.send_raw(R"({"id":"t","cmd":"set_discoverable","args":{"discoverable":true,"discoverable":false}})" "\n");
  Json task = p.answer("t");
  ASSERT_EQ(task["ok"], true) << task;
  EXPECT_EQ(task["result"]["isDiscoverable"], false);

  // the last line may lack its newline
  p.send_raw(R"({"id":8,"cmd":"get_config"})");
  p.close_stdin();
  Json last = p.answer(8);
  EXPECT_EQ(last["result"]["deviceName"], "Trial Peer");

  EXPECT_EQ(p.wait_exit(), 0) << p.stderr_text();
  expect_every_line_is_one_json_object(p);

  AppConfig stored = reopen_config(root);
  EXPECT_EQ(stored.deviceName, "Trial Peer");
  EXPECT_EQ(stored.savePath, (root / "saves" / "here").string());
  EXPECT_FALSE(stored.isDiscoverable);
}

TEST(HeadlessRunner, StopSignalsEndCleanly) {
  ASSERT_STRNE(CORVANTA_HEADLESS_BIN, "");
  for (int sig : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(strsignal(sig));
    test::TempDir root;
    HeadlessProcess p(root.path());
    Json config = p.call(1, "get_config");
    ASSERT_EQ(config["ok"], true) << config;
    Json wanted = config["result"];
    wanted["deviceName"] = std::string("Stopped by ") + strsignal(sig);
    ASSERT_EQ(p.call(2, "set_config", Json{{"config", wanted}})["ok"], true);

    p.signal(sig);  // input stays open
    EXPECT_EQ(p.wait_exit(), 0) << p.stderr_text();
    expect_every_line_is_one_json_object(p);
    EXPECT_EQ(reopen_config(root).deviceName, wanted["deviceName"]);
  }
}

TEST(HeadlessRunner, ASecondProgramOnTheSameDataFolderStopsCleanly) {
  ASSERT_STRNE(CORVANTA_HEADLESS_BIN, "");
  test::TempDir root;
  HeadlessProcess first(root.path());
  Json self = first.call(1, "get_self_device");
  ASSERT_EQ(self["ok"], true) << self;

  // The second one's folders are the first one's (the prefix overrides the environment).
  test::TempDir other;
  HeadlessProcess second(other.path(), {.prefix = {"env", "HOME=" + (root / "home").string(),
                                                   "XDG_DATA_HOME=" + (root / "data").string(),
                                                   "XDG_CONFIG_HOME=" + (root / "config").string()}});
  EXPECT_EQ(second.wait_exit(), 1);
  EXPECT_NE(second.stderr_text().find(data_folder(root).string() + " is in use"), std::string::npos)
      << second.stderr_text();
  EXPECT_EQ(first.call(2, "get_self_device")["result"]["id"], self["result"]["id"]);

  first.close_stdin();
  EXPECT_EQ(first.wait_exit(), 0) << first.stderr_text();
  HeadlessProcess after(root.path());  // the lock ended with its process
  EXPECT_EQ(after.call(3, "get_self_device")["result"]["id"], self["result"]["id"]);
}

TEST(HeadlessRunner, EventsArriveAsTheirOwnLines) {
  ASSERT_STRNE(CORVANTA_HEADLESS_BIN, "");
  test::TempDir root;
  HeadlessProcess p(root.path());
  Json config = p.call(1, "get_config");
  ASSERT_EQ(config["ok"], true) << config;
  p.event("toast");  // ready
  const std::size_t before = p.events().size();

  // Take the settings table away under the runner: saving fails and a toast says so.
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open((data_folder(root) / "corvanta.db").c_str(), &db), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(db, "DROP TABLE kv", nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_close(db);

  Json wanted = config["result"];
  wanted["theme"] = "dark";
  Json set = p.call(2, "set_config", Json{{"config", wanted}});
  ASSERT_EQ(set["ok"], true) << set;
  EXPECT_EQ(p.call(3, "get_config")["result"]["theme"], "dark");

  // Only the toast counts: discovery logs its heartbeats meanwhile.
  std::vector<Json> toasts;
  for (std::size_t i = before; i < p.events().size(); ++i) {
    if (p.events()[i]["event"] == "toast") toasts.push_back(p.events()[i]);
  }
  ASSERT_EQ(toasts.size(), 1u);
  const Json& toast = toasts[0];
  EXPECT_EQ(toast["event"], "toast");
  EXPECT_EQ(toast["payload"]["level"], "error");
  EXPECT_TRUE(toast["payload"]["message"].get<std::string>().starts_with("设置保存失败: ")) << toast;

  p.close_stdin();
  EXPECT_EQ(p.wait_exit(), 0) << p.stderr_text();
}

}  // namespace
}  // namespace corvanta
