/*
 * Drives the settings and protocol-log commands through an AppFixture's command entry and checks
 * the reply, the in-memory config and the stored copy together. SetUp sets known_config both in
 * memory and in the database. Each request is built by parsing kKnownConfigText and editing the
 * JSON, so it differs from the stored record only where a case says. Refusals must leave both
 * copies untouched, and acceptances must make them equal and be echoed as config_text. Visibility
 * announcements are counted on the run time through AnnouncementWatch, and storage failures are
 * forced by dropping the table through a second SQLite connection.
 */
#include <gtest/gtest.h>

#include <sqlite3.h>

#include <functional>
#include <thread>

#include "app/commands/visibility.hpp"
#include "app_fixture.hpp"
#include "core/discovery/datagram.hpp"
#include "core/state/config.hpp"
#include "core/state/protocol_log.hpp"

namespace corvanta {
namespace {

using test::AppFixture;

namespace fs = std::filesystem;

// A record whose every field differs from the defaults.
AppConfig known_config() {
  AppConfig c;
  c.deviceName = "Desk 1";
  c.savePath = "";
  c.chunkSizeBytes = 2097152;
  c.autoAcceptTrusted = false;
  c.conflictPolicy = ConflictPolicy::Ask;
  c.isDiscoverable = false;
  c.trayEnabled = false;
  c.autoStart = true;
  c.theme = "dark";
  c.accentStyle = "ocean";
  c.faultEnabled = true;
  c.latencyMs = 250;
  c.packetLossPercent = 7;
  c.speedCapBps = 1000000;
  return c;
}

// The JSON form of known_config with keys in declared order; get_config must answer this text byte
// for byte, so it fixes both field order and number formatting.
const char* const kKnownConfigText =
    R"({"deviceName":"Desk 1","savePath":"","chunkSizeBytes":2097152,"autoAcceptTrusted":false,)"
    R"("conflictPolicy":"ask","isDiscoverable":false,"trayEnabled":false,"autoStart":true,"theme":"dark",)"
    R"("accentStyle":"ocean","faultEnabled":true,"latencyMs":250,"packetLossPercent":7,"speedCapBps":1000000})";

// Reads the record back from the database rather than the in-memory config, so a test can tell a
// stored change from one that is only held in memory.
std::optional<AppConfig> stored_config(AppCore& core) {
  return core.db.read([](const Database& db) { return load_config(db); });
}

class SettingsCommands : public ::testing::Test {
 protected:
  AppFixture app;

  // The in-memory write and save_config are separate steps, and both are set here because tests
  // compare each copy against known_config.
  void SetUp() override {
    app.core->config.write([](AppConfig& c) { c = known_config(); });
    ASSERT_TRUE(save_config(app.core->db, known_config()));
  }

  // The current record as the command takes it, changed by `edit`.
  Json config_with(const std::function<void(Json&)>& edit) {
    // Starting from the golden text rather than serializing known_config keeps each request
    // independent of the serializer under test.
    Json c = Json::parse(kKnownConfigText);
    edit(c);
    return c;
  }

  // Wraps the record under the `config` argument, which set_config reads; reader errors name this
  // argument in their prefix.
  std::optional<CommandReply> set_config(const Json& config) { return app.call("set_config", Json{{"config", config}}); }
};

TEST_F(SettingsCommands, GetConfigAnswersTheRecordInDeclaredOrder) {
  auto reply = app.call("get_config");
  ASSERT_TRUE(reply);
  EXPECT_EQ(*reply, CommandReply::value(kKnownConfigText));
}

TEST_F(SettingsCommands, SetConfigChecks) {
  // The chunk and name messages are compared verbatim, and `reader` prefixes every failure to read
  // the argument itself, which happens before any field rule runs.
  const std::string chunk_error = "分片大小只能是 1MB / 2MB / 4MB";
  const std::string name_error = "设备名不能为空";
  const std::string reader = "invalid args `config` for command `set_config`: ";
  struct Case {
    std::string label;
    std::function<void(Json&)> edit;
    std::string expected_error;  // empty: accepted
    std::function<void(const AppConfig&)> check = nullptr;
  };
  // Chunk sizes are judged on their whole-MiB count. 1572864 / 1048576 gives 1 and 5242879 gives
  // 4, both allowed. 3145728 gives 3, 1048575 gives 0 and 5242880 gives 5, all refused. An
  // accepted value keeps its exact bytes.
  const Case cases[] = {
      {"chunk 1.5 MiB passes on its whole MiB count", [](Json& c) { c["chunkSizeBytes"] = 1572864; }, "",
       [](const AppConfig& c) { EXPECT_EQ(c.chunkSizeBytes, 1572864u); }},
      {"chunk 1 MiB", [](Json& c) { c["chunkSizeBytes"] = 1048576; }, ""},
      {"chunk 4 MiB + 1 MiB - 1", [](Json& c) { c["chunkSizeBytes"] = 5242879; }, ""},
      {"chunk 3 MiB", [](Json& c) { c["chunkSizeBytes"] = 3145728; }, chunk_error},
      {"chunk below 1 MiB", [](Json& c) { c["chunkSizeBytes"] = 1048575; }, chunk_error},
      {"chunk 0", [](Json& c) { c["chunkSizeBytes"] = 0; }, chunk_error},
      {"chunk 5 MiB", [](Json& c) { c["chunkSizeBytes"] = 5242880; }, chunk_error},
      {"largest chunk size", [](Json& c) { c["chunkSizeBytes"] = 18446744073709551615u; }, chunk_error},
      {"name of spaces", [](Json& c) { c["deviceName"] = "   "; }, name_error},
      {"name of Unicode blanks", [](Json& c) { c["deviceName"] = "\u3000\t\u00a0\n"; }, name_error},
      {"empty name", [](Json& c) { c["deviceName"] = ""; }, name_error},
      {"name kept with its blanks", [](Json& c) { c["deviceName"] = "  x  "; }, "",
       [](const AppConfig& c) { EXPECT_EQ(c.deviceName, "  x  "); }},
      {"chunk checked before name", [](Json& c) {
         // Both fields are bad here and the expected text is the chunk message, which pins the
         // order in which the checks run.
         c["chunkSizeBytes"] = 3145728;
         c["deviceName"] = " ";
       },
       chunk_error},
      {"extra key ignored", [](Json& c) { c["colour"] = "red"; }, ""},
      {"missing speedCapBps", [](Json& c) { c.erase("speedCapBps"); }, reader + "missing field `speedCapBps`"},
      {"packetLossPercent past 32 bits", [](Json& c) { c["packetLossPercent"] = 4294967296u; },
       reader + "invalid type for `packetLossPercent`: integer `4294967296`, expected an integer from 0 to 4294967295"},
      {"packetLossPercent at 32 bits", [](Json& c) { c["packetLossPercent"] = 4294967295u; }, "",
       [](const AppConfig& c) { EXPECT_EQ(c.packetLossPercent, 4294967295u); }},
      {"negative latency", [](Json& c) { c["latencyMs"] = -1; },
       reader + "invalid type for `latencyMs`: integer `-1`, expected an integer from 0 to 18446744073709551615"},
      {"fractional speed cap", [](Json& c) { c["speedCapBps"] = 1.5; },
       reader + "invalid type for `speedCapBps`: floating point `1.5`, expected an integer from 0 to 18446744073709551615"},
      {"flag as text", [](Json& c) { c["trayEnabled"] = "false"; },
       reader + "invalid type for `trayEnabled`: string \"false\", expected a boolean"},
      {"conflictPolicy as a one-key object", [](Json& c) { c["conflictPolicy"] = Json{{"overwrite", nullptr}}; }, "",
       [](const AppConfig& c) { EXPECT_EQ(c.conflictPolicy, ConflictPolicy::Overwrite); }},
      {"unknown conflictPolicy", [](Json& c) { c["conflictPolicy"] = "Ask"; },
       reader + "unknown variant `Ask` for `conflictPolicy`, expected one of `rename`, `overwrite`, `ask`"},
      {"array form", [](Json& c) {
         // Builds the positional form: the 14 values in declared field order, with the name
         // replaced to show the array is read by position.
         Json arr = Json::array();
         for (const char* k : {"deviceName", "savePath", "chunkSizeBytes", "autoAcceptTrusted", "conflictPolicy",
                               "isDiscoverable", "trayEnabled", "autoStart", "theme", "accentStyle", "faultEnabled",
                               "latencyMs", "packetLossPercent", "speedCapBps"}) {
           arr.push_back(c[k]);
         }
         arr[0] = "From array";
         c = arr;
       },
       "", [](const AppConfig& c) { EXPECT_EQ(c.deviceName, "From array"); }},
      {"array one short", [](Json& c) {
         Json arr = Json::array();
         // Only the count matters here: 14 values minus the last leaves 13, which the reader
         // refuses by length.
         for (auto& [k, v] : c.items()) arr.push_back(v);
         arr.erase(arr.size() - 1);
         c = arr;
       },
       reader + "invalid length 13, expected struct AppConfig with 14 elements"},
      {"not a record", [](Json& c) { c = "settings"; },
       reader + "invalid type: string \"settings\", expected struct AppConfig"},
  };

  // Each case starts from the known record both in memory and in storage, so an accepted case
  // cannot carry over into the next.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    app.core->config.write([](AppConfig& cur) { cur = known_config(); });
    ASSERT_TRUE(save_config(app.core->db, known_config()));

    auto reply = set_config(config_with(c.edit));
    ASSERT_TRUE(reply);
    // A non-empty expected_error marks a refusal, and the reply must equal that exact error, not
    // merely fail.
    if (!c.expected_error.empty()) {
      EXPECT_EQ(*reply, CommandReply::error(c.expected_error));
      // a refused call changes nothing, in memory or stored
      EXPECT_EQ(config_snapshot(*app.core), known_config());
      EXPECT_EQ(stored_config(*app.core), known_config());
      continue;
    }
    // On acceptance, memory and storage must agree. The reply must be the serialized record now in
    // force, not the request as sent, which may carry an extra key or the array form.
    ASSERT_TRUE(reply->ok) << reply->body;
    const AppConfig now = config_snapshot(*app.core);
    EXPECT_EQ(stored_config(*app.core), now);
    // the answer is the record now in force, with exactly the 14 keys in declared order
    EXPECT_EQ(reply->body, config_text(now));
    EXPECT_EQ(Json::parse(reply->body).size(), 14u);
    if (c.check) c.check(now);
  }
}

// Other fields stay at their known values. An accepted non-empty path must exist as a folder
// afterwards and be kept exactly as given; an empty path is accepted without any folder being
// looked for.
TEST_F(SettingsCommands, SaveFolder) {
  const fs::path file = app.dir() / "plain-file";
  test::write_file(file, "x");
  const fs::path nested = app.dir() / "a" / "b" / "c";

  struct Case {
    std::string label;
    std::string save_path;
    std::string device_name;
    std::string expected_error;
  };
  // A path under a plain file fails with the OS message quoted after the path. A blank name is
  // refused before the folder step runs.
  const Case cases[] = {
      {"missing parents are created", nested.string(), "Desk", ""},
      {"an existing folder is fine", app.dir().path().string(), "Desk", ""},
      {"empty passes", "", "Desk", ""},
      {"below a file", (file / "sub").string(), "Desk",
       "下载目录不可用 (" + (file / "sub").string() + "): Not a directory (os error 20)"},
      {"name is checked before the folder", (app.dir() / "never").string(), " ", "设备名不能为空"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto reply = set_config(config_with([&](Json& j) {
      j["savePath"] = c.save_path;
      j["deviceName"] = c.device_name;
    }));
    ASSERT_TRUE(reply);
    if (c.expected_error.empty()) {
      EXPECT_TRUE(reply->ok) << reply->body;
      if (!c.save_path.empty()) {
        EXPECT_TRUE(fs::is_directory(c.save_path));
      }
      EXPECT_EQ(config_snapshot(*app.core).savePath, c.save_path);
    } else {
      EXPECT_EQ(*reply, CommandReply::error(c.expected_error));
    }
  }
  // The only case using `never` was refused on its name first, so the folder must not have been
  // created.
  EXPECT_FALSE(fs::exists(app.dir() / "never"));
}

// The name travels in every discovery datagram, which holds at most 1400 bytes: with this
// device's id and fingerprint that leaves 1174 bytes for the name as JSON writes it.
TEST_F(SettingsCommands, ANewNameMustFitTheDiscoveryDatagram) {
  // The message is completed with the name's written byte count, for example 1175 for 1175 ASCII
  // bytes.
  const std::string too_long = "设备名过长: 局域网发现报文最多容纳 1174 字节的名字，这个名字占 ";
  struct Case {
    std::string label;
    std::string name;
    std::string expected_error;  // empty: accepted
  };
  const Case cases[] = {
      {"ASCII that just fits", std::string(1174, 'n'), ""},
      {"one byte more", std::string(1175, 'n'), too_long + "1175 字节"},
      {"three-byte characters that fit", [] {
         std::string s;
         for (int i = 0; i < 391; ++i) s += "名";
         return s;
       }(),
       ""},
      {"quotes count as JSON writes them", std::string(588, '"'), too_long + "1176 字节"},
      {"control characters too", std::string(196, '\x01'), too_long + "1176 字节"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    app.core->config.write([](AppConfig& cur) { cur = known_config(); });
    auto reply = set_config(config_with([&](Json& j) { j["deviceName"] = c.name; }));
    ASSERT_TRUE(reply);
    if (!c.expected_error.empty()) {
      EXPECT_EQ(*reply, CommandReply::error(c.expected_error));
      EXPECT_EQ(config_snapshot(*app.core), known_config());
      continue;
    }
    ASSERT_TRUE(reply->ok) << reply->body;
    EXPECT_EQ(config_snapshot(*app.core).deviceName, c.name);
    // Builds the own packet with both flag combinations and checks each against
    // kMaxDiscoveryPacket, so an accepted name fits every form the test builds.
    for (bool probe : {false, true}) {
      auto text = discovery_packet_json(own_discovery_packet(*app.core, probe, !probe));
      ASSERT_TRUE(text);
      EXPECT_LE(text->size(), kMaxDiscoveryPacket);
    }
  }

  // A name stored before this rule does not block the other settings.
  const std::string stored(2000, 'n');
  // The rule applies only to a new name: resending the 2000-byte name already in force is let
  // through, so the theme change still lands.
  app.core->config.write([&](AppConfig& cur) { cur.deviceName = stored; });
  auto reply = set_config(config_with([&](Json& j) {
    j["deviceName"] = stored;
    j["theme"] = "light";
  }));
  ASSERT_TRUE(reply);
  EXPECT_TRUE(reply->ok) << reply->body;
  EXPECT_EQ(config_snapshot(*app.core).theme, "light");
}

// Counts announcements started after construction; they run on the run time, so a count is
// awaited, and a count that must stay is watched for a little while.
class AnnouncementWatch {
 public:
  // Keeps the global count at construction so that announcements from earlier tests are not
  // counted.
  AnnouncementWatch() : base_(visibility_announcements().count) {}
  std::uint64_t started() const { return visibility_announcements().count - base_; }
  // Waits for the count to reach n, then watches it stay at exactly n, so an extra announcement
  // also fails.
  bool reaches(std::uint64_t n) const {
    return test::wait_for([&] { return started() >= n; }) && stays(n);
  }
  bool stays(std::uint64_t n) const {
    // Gives run-time tasks 150 ms to start before the count is read.
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    return started() == n;
  }

 private:
  std::uint64_t base_;
};

TEST_F(SettingsCommands, SetConfigAnnouncesOnlyAChangeOfVisibility) {
  AnnouncementWatch watch;
  // unchanged (false), another field changed
  ASSERT_TRUE(set_config(config_with([](Json& c) { c["theme"] = "light"; }))->ok);
  EXPECT_TRUE(watch.stays(0));
  // refused while changing it: no task either
  ASSERT_FALSE(set_config(config_with([](Json& c) {
                 c["isDiscoverable"] = true;
                 c["deviceName"] = "";
               }))->ok);
  EXPECT_TRUE(watch.stays(0));
  // changed: exactly one, with the new value
  ASSERT_TRUE(set_config(config_with([](Json& c) { c["isDiscoverable"] = true; }))->ok);
  EXPECT_TRUE(watch.reaches(1));
  // `last` holds the value carried by the newest announcement.
  EXPECT_EQ(visibility_announcements().last, true);
  // the same again: no change, nothing new
  ASSERT_TRUE(set_config(config_with([](Json& c) { c["isDiscoverable"] = true; }))->ok);
  EXPECT_TRUE(watch.stays(1));
}

TEST_F(SettingsCommands, SetDiscoverableAnnouncesEveryTimeAndAnswersTheRecord) {
  AnnouncementWatch watch;
  // True twice, then false: set_discoverable announces even when the value is unchanged, giving
  // three announcements in all, where set_config gave one.
  for (bool value : {true, true, false}) {
    auto reply = app.call("set_discoverable", Json{{"discoverable", value}});
    ASSERT_TRUE(reply);
    // the announcement is awaited before the answer
    EXPECT_EQ(visibility_announcements().last, value);
    AppConfig expected = known_config();
    expected.isDiscoverable = value;
    EXPECT_EQ(*reply, CommandReply::value(config_text(expected)));
    EXPECT_EQ(config_snapshot(*app.core), expected);
    EXPECT_EQ(stored_config(*app.core), expected);
  }
  EXPECT_TRUE(watch.reaches(3));
}

// Takes the settings table away under the running core, through a second connection.
void break_settings_storage(const fs::path& data_dir) {
  // A separate connection to the same database file drops the kv table, so the core's later
  // settings writes hit a missing table.
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open((data_dir / "corvanta.db").c_str(), &db), SQLITE_OK);
  char* err = nullptr;
  int rc = sqlite3_exec(db, "DROP TABLE kv", nullptr, nullptr, &err);
  // Copies the message before sqlite3_free releases it; err is left null when the statement
  // succeeds.
  std::string message = err ? err : "";
  sqlite3_free(err);
  sqlite3_close(db);
  ASSERT_EQ(rc, SQLITE_OK) << message;
}

TEST_F(SettingsCommands, UnstorableSettingsStayInForceAndTheUserIsTold) {
  break_settings_storage(app.data_dir());
  app.sink->clear();

  struct Case {
    std::string command;
    Json args;
  };
  const Case cases[] = {
      {"set_config", Json{{"config", config_with([](Json& c) { c["deviceName"] = "Unsaved"; })}}},
      {"set_discoverable", Json{{"discoverable", true}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    app.sink->clear();
    // Each command must still apply and answer its change in memory even though storing it fails,
    // and get_config then reports the unsaved record.
    const AppConfig before = config_snapshot(*app.core);
    auto reply = app.call(c.command, c.args);
    ASSERT_TRUE(reply);
    ASSERT_TRUE(reply->ok) << reply->body;
    const AppConfig now = config_snapshot(*app.core);
    EXPECT_NE(now, before);
    EXPECT_EQ(reply->body, config_text(now));
    EXPECT_EQ(app.call_ok("get_config", Json::object()), Json::parse(config_text(now)));

    // Exactly one error toast per failed save, carrying the storage prefix and the SQLite reason.
    auto toasts = app.sink->named("toast");
    ASSERT_EQ(toasts.size(), 1u);
    EXPECT_EQ(toasts[0].payload["level"], "error");
    const std::string message = toasts[0].payload["message"];
    EXPECT_TRUE(message.starts_with("设置保存失败: ")) << message;
    EXPECT_NE(message.find("no such table: kv"), std::string::npos) << message;
  }
}

// Toasts come only from failed saves: successful saves through both commands emit none.
TEST_F(SettingsCommands, StoredSettingsMakeNoToast) {
  app.sink->clear();
  ASSERT_TRUE(set_config(config_with([](Json& c) { c["theme"] = "light"; }))->ok);
  ASSERT_TRUE(app.call("set_discoverable", Json{{"discoverable", true}})->ok);
  EXPECT_TRUE(app.sink->named("toast").empty());
}

// --- protocol log -----------------------------------------------------------------------

ProtocolLogEntry fixed_entry(int n) {
  // Fixed ids and timestamps (1700000000000 plus n) keep the golden texts stable; only n varies
  // between entries.
  ProtocolLogEntry e;
  e.id = "id-" + std::to_string(n);
  e.timestamp = 1700000000000 + n;
  e.protocol = "HTTP";
  e.direction = "OUT";
  e.action = "POST /api/probe";
  e.toEndpoint = "10.0.0.2:53317";
  e.status = "PENDING";
  e.details = R"({"n":1})";
  return e;
}

TEST_F(SettingsCommands, ProtocolLogGoldenTexts) {
  app.sink->clear();
  push_protocol_log(*app.core, fixed_entry(1));
  ProtocolLogEntry in = fixed_entry(2);
  in.direction = "IN";
  in.fromEndpoint = "10.0.0.3:40000";
  in.summary = "手动直连";
  in.status = "OK";
  push_protocol_log(*app.core, in);

  // the event: a generic object, keys sorted
  auto events = app.sink->named("protocol-log");
  ASSERT_EQ(events.size(), 2u);
  // The OUT entry has no fromEndpoint or summary, so the event fills fromEndpoint with local,
  // summary with the action, and endpoint with toEndpoint.
  EXPECT_EQ(dump(events[0].payload),
            R"({"action":"POST /api/probe","details":"{\"n\":1}","direction":"OUT","endpoint":"10.0.0.2:53317",)"
            R"("fromEndpoint":"local","id":"id-1","protocol":"HTTP","status":"PENDING","summary":"POST /api/probe",)"
            R"("timestamp":1700000000001,"toEndpoint":"10.0.0.2:53317"})");

  // the answer: declared order, newest first
  auto reply = app.call("get_protocol_logs");
  ASSERT_TRUE(reply);
  // Newest first, so id-2 leads; for the IN entry, endpoint takes fromEndpoint instead.
  EXPECT_EQ(*reply,
            CommandReply::value(
                R"([{"id":"id-2","timestamp":1700000000002,"protocol":"HTTP","direction":"IN","action":"POST /api/probe",)"
                R"("fromEndpoint":"10.0.0.3:40000","toEndpoint":"10.0.0.2:53317","endpoint":"10.0.0.3:40000",)"
                R"("summary":"手动直连","status":"OK","details":"{\"n\":1}"},)"
                R"({"id":"id-1","timestamp":1700000000001,"protocol":"HTTP","direction":"OUT","action":"POST /api/probe",)"
                R"("fromEndpoint":"local","toEndpoint":"10.0.0.2:53317","endpoint":"10.0.0.2:53317",)"
                R"("summary":"POST /api/probe","status":"PENDING","details":"{\"n\":1}"}])"));
}

TEST_F(SettingsCommands, ClearingTheProtocolLog) {
  for (int i = 0; i < 3; ++i) push_protocol_log(*app.core, fixed_entry(i));
  app.sink->clear();
  // Clearing answers null, not the empty list.
  EXPECT_EQ(app.call("clear_protocol_logs"), CommandReply::null());
  EXPECT_TRUE(app.sink->events().empty());  // clearing emits nothing
  EXPECT_EQ(app.call("get_protocol_logs"), CommandReply::value("[]"));
  // Entries pushed after a clear show up again.
  push_protocol_log(*app.core, fixed_entry(9));
  auto after = app.call_ok("get_protocol_logs", Json::object());
  ASSERT_EQ(after.size(), 1u);
  EXPECT_EQ(after[0]["id"], "id-9");
}

TEST_F(SettingsCommands, ProtocolLogAnswerHoldsTheNewest500) {
  // Ids 0 to 500 are pushed and the answer keeps 500, newest first: id-500 leads, id-1 ends the
  // list and id-0 is dropped.
  for (int i = 0; i < 501; ++i) push_protocol_log(*app.core, fixed_entry(i));
  auto logs = app.call_ok("get_protocol_logs", Json::object());
  ASSERT_EQ(logs.size(), 500u);
  EXPECT_EQ(logs.front()["id"], "id-500");
  EXPECT_EQ(logs.back()["id"], "id-1");
}

}  // namespace
}  // namespace corvanta
