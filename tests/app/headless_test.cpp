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
#include "support/http_client.hpp"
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

TEST(HeadlessRunner, ArgumentsOtherThanHelpAreRefusedWithTheUsage) {
  ASSERT_STRNE(CORVANTA_HEADLESS_BIN, "");
  const std::vector<std::vector<std::string>> refused = {{"--bogus"}, {"-v"}, {"extra"}, {"--help", "--bogus"}};
  for (const auto& args : refused) {
    SCOPED_TRACE(args.back());
    test::TempDir root;
    HeadlessProcess p(root.path(), {.args = args});
    EXPECT_EQ(p.wait_exit(), 2);
    EXPECT_TRUE(p.lines().empty());
    const std::string err = p.stderr_text();
    EXPECT_NE(err.find("unknown option `" + args.back() + "`"), std::string::npos) << err;
    EXPECT_NE(err.find("usage: corvanta-headless"), std::string::npos) << err;
    EXPECT_FALSE(fs::exists(data_folder(root))) << "refused before any start-up work";
  }

  test::TempDir root;
  HeadlessProcess help(root.path(), {.args = {"--help"}});
  EXPECT_EQ(help.wait_exit(), 0);
  ASSERT_FALSE(help.lines().empty());
  EXPECT_TRUE(help.lines()[0].starts_with("usage: corvanta-headless")) << help.lines()[0];
  EXPECT_FALSE(fs::exists(data_folder(root)));
}

std::uint64_t status_kib(pid_t pid, std::string_view field) {
  std::string status = test::read_file(fs::path("/proc") / std::to_string(pid) / "status");
  auto at = status.find(std::string(field) + ":");
  if (at == std::string::npos) return 0;
  return std::stoull(status.substr(at + field.size() + 1));
}

// A stranger floods the peer with probes, each logged with its long sender id, while nobody
// reads the runner's output: the events waiting for the reader stay a few MiB, the oldest are
// dropped and counted, and the answer to a call made meanwhile is still delivered.
TEST(HeadlessRunner, EventsForAStalledReaderAreBoundedAndAnswersAreKept) {
  ASSERT_STRNE(CORVANTA_HEADLESS_BIN, "");
  test::TempDir root;
  // Under ASan freed memory waits in a quarantine of 256 MiB: a small one lets the peak below
  // measure what is held (other builds ignore the option).
  std::string asan = "ASAN_OPTIONS=";
  if (const char* given = std::getenv("ASAN_OPTIONS")) asan += std::string(given) + ":";
  asan += "quarantine_size_mb=1";
  HeadlessProcess p(root.path(), {.extra_env = {asan}});
  Json ready = p.event_where("toast", [](const Json& t) {
    return t["message"].get<std::string>().starts_with("Corvanta 已就绪");
  });
  ASSERT_FALSE(ready.is_null());
  const std::string message = ready["payload"]["message"];
  const auto port = static_cast<std::uint16_t>(std::stoi(message.substr(message.rfind(':') + 1)));
  const std::uint64_t before_kib = status_kib(p.pid(), "VmRSS");

  // 12000 events of 4 KiB: about 48 MiB that nobody reads.
  constexpr int kProbes = 12000;
  const std::string sender_id(4000, 'x');
  test::HttpConnection stranger(port);
  for (int i = 0; i < kProbes; ++i) {
    ASSERT_EQ(stranger.post_json("/api/probe", Json{{"senderId", sender_id}}).status, 200u) << i;
    if (i == kProbes / 2) p.send(Json{{"id", "meanwhile"}, {"cmd", "get_self_device"}});
  }
  const std::uint64_t peak_kib = status_kib(p.pid(), "VmHWM");
  // The protocol log keeps its newest 500 entries (2 MiB here); the queue adds a few MiB. Under
  // ASan the same takes about twice as much (shadow, red zones, blocks kept in each thread's
  // cache). Either bound is far below what a queue without one would hold.
#if defined(__SANITIZE_ADDRESS__)
  constexpr std::uint64_t kBoundKib = 32u << 10;
#else
  constexpr std::uint64_t kBoundKib = 20u << 10;
#endif
  EXPECT_LT(peak_kib - before_kib, kBoundKib) << "from " << before_kib << " KiB to a peak of " << peak_kib << " KiB";

  // The reader comes back: the answer is there, and what was dropped is counted.
  Json answer = p.answer("meanwhile", 30s);
  EXPECT_EQ(answer["ok"], true) << answer;
  p.close_stdin();
  while (p.read_line(30s)) {
  }
  EXPECT_EQ(p.wait_exit(), 0) << p.stderr_text();
  expect_every_line_is_one_json_object(p);
  std::uint64_t dropped = 0, probe_events = 0;
  for (const auto& line : p.lines()) {
    const Json e = Json::parse(line);
    const std::string event = e.value("event", "");
    if (event == "events-dropped") dropped += e["payload"]["count"].get<std::uint64_t>();
    if (event == "protocol-log" && e["payload"]["action"] == "POST /api/probe") ++probe_events;
  }
  EXPECT_GT(dropped, 0u);
  EXPECT_LT(probe_events, static_cast<std::uint64_t>(kProbes));
  EXPECT_GE(probe_events + dropped, static_cast<std::uint64_t>(kProbes)) << "every event was written or counted";
}

}  // namespace
}  // namespace corvanta
