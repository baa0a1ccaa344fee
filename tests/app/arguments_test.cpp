/*
 * Checks how read_arguments turns a command's call payload into typed Arguments, using the command
 * table's own entries. Each test looks up a CommandEntry by name with entry_of and reads it
 * against the fixture's core. It then compares either the typed accessors or the exact error text.
 * The helpers missing and wrong rebuild the two error shapes, so a case only names the command,
 * the key and the detail. The cases cover every argument kind, the order in which keys are read,
 * raw bytes payloads, and a null core, which is checked before any key.
 */
#include <gtest/gtest.h>

#include <string>

#include "app/commands/arguments.hpp"
#include "app/commands/command_table.hpp"
#include "app_fixture.hpp"

namespace corvanta {
namespace {

// Resolves a command name to its table entry. Throwing instead of returning makes a misspelt name
// in a case fail the test loudly, rather than reading the wrong entry.
const CommandEntry& entry_of(std::string_view name) {
  auto id = match_command_name(name);
  if (!id) throw std::runtime_error("no command " + std::string(name));
  return command_entry(*id);
}

// Rebuilds the text for an absent key, in which the command and key each appear twice: once in the
// common prefix and once in the detail. For command send_chat and key text it gives: invalid args
// `text` for command `send_chat`: command send_chat missing required key text.
std::string missing(std::string_view cmd, std::string_view key) {
  return "invalid args `" + std::string(key) + "` for command `" + std::string(cmd) + "`: command " +
         std::string(cmd) + " missing required key " + std::string(key);
}

// Same prefix as missing, followed by a caller-supplied detail. The detail describes a present
// value of the wrong type or out of range.
std::string wrong(std::string_view cmd, std::string_view key, std::string_view what) {
  return "invalid args `" + std::string(key) + "` for command `" + std::string(cmd) + "`: " + std::string(what);
}

// One table row. The arguments are kept as JSON text and parsed only when the row runs.
struct ArgCase {
  std::string command;
  std::string args;      // JSON text of the arguments object
  std::string expected;  // the error text; empty when the reading succeeds
};

// Owns an AppFixture so that every read has a live core. read passes that core and the named entry
// straight to read_arguments.
class ArgumentReading : public ::testing::Test {
 protected:
  test::AppFixture app;

  Result<Arguments> read(std::string_view command, const CommandArgs& args) {
    return read_arguments(entry_of(command), app.core, args);
  }
};

// An empty expected text means the read must succeed; otherwise the message must match byte for
// byte. The rows show several rules. Keys are case sensitive, so FileId is not fileId. A port
// accepts 0 and 65535 but not 65536 or -1. 2.0 is still refused as floating point.
// 18446744073709551616, one past the largest unsigned 64-bit value, arrives as a float and is
// reported as a type error, not a range error.
TEST_F(ArgumentReading, ErrorsOfEveryKind) {
  // Shared endings of the expected texts for the unsigned and port kinds.
  const std::string u64 = "an unsigned 64-bit integer";
  const std::string port = "a port number from 0 to 65535";
  // A null optional unsigned counts as absent, but a null Value counts as present. An object given
  // for a list of texts is reported as map. In the ordering rows, the first bad key in reading
  // order decides the error, and a later bad key is never mentioned. Keys a command does not
  // declare are ignored even when badly typed, as seconds:-5 for cancel_speed_test shows.
  const ArgCase cases[] = {
      // text
      {"pause_transfer", R"({})", missing("pause_transfer", "fileId")},
      {"pause_transfer", R"({"fileId":7})", wrong("pause_transfer", "fileId", "invalid type: integer `7`, expected a string")},
      {"pause_transfer", R"({"fileId":null})", wrong("pause_transfer", "fileId", "invalid type: null, expected a string")},
      {"pause_transfer", R"({"fileId":""})", ""},
      {"pause_transfer", R"({"FileId":"a"})", missing("pause_transfer", "fileId")},
      // port
      {"remove_manual_peer", R"({"ip":"10.0.0.1","port":65536})",
       wrong("remove_manual_peer", "port", "invalid value: integer `65536`, expected " + port)},
      {"remove_manual_peer", R"({"ip":"10.0.0.1","port":-1})",
       wrong("remove_manual_peer", "port", "invalid value: integer `-1`, expected " + port)},
      {"remove_manual_peer", R"({"ip":"10.0.0.1","port":80.5})",
       wrong("remove_manual_peer", "port", "invalid type: floating point `80.5`, expected " + port)},
      {"remove_manual_peer", R"({"ip":"10.0.0.1","port":"80"})",
       wrong("remove_manual_peer", "port", "invalid type: string \"80\", expected " + port)},
      {"remove_manual_peer", R"({"ip":"10.0.0.1","port":65535})", ""},
      {"remove_manual_peer", R"({"ip":"10.0.0.1","port":0})", ""},
      {"remove_manual_peer", R"({"ip":"10.0.0.1"})", missing("remove_manual_peer", "port")},
      // unsigned integer
      {"start_speed_test", R"({"deviceId":"d","seconds":-1})",
       wrong("start_speed_test", "seconds", "invalid value: integer `-1`, expected " + u64)},
      {"start_speed_test", R"({"deviceId":"d","seconds":1.5})",
       wrong("start_speed_test", "seconds", "invalid type: floating point `1.5`, expected " + u64)},
      {"start_speed_test", R"({"deviceId":"d","seconds":2.0})",
       wrong("start_speed_test", "seconds", "invalid type: floating point `2.0`, expected " + u64)},
      {"start_speed_test", R"({"deviceId":"d","seconds":18446744073709551616})",
       wrong("start_speed_test", "seconds", "invalid type: floating point `1.8446744073709552e+19`, expected " + u64)},
      {"start_speed_test", R"({"deviceId":"d","seconds":null})",
       wrong("start_speed_test", "seconds", "invalid type: null, expected " + u64)},
      {"start_speed_test", R"({"deviceId":"d","seconds":18446744073709551615})", ""},
      {"start_speed_test", R"({"deviceId":"d"})", missing("start_speed_test", "seconds")},
      // optional unsigned integer
      {"send_files", R"({"paths":["/a"],"targetId":"t","chunkSize":-1})",
       wrong("send_files", "chunkSize", "invalid value: integer `-1`, expected " + u64)},
      {"send_files", R"({"paths":["/a"],"targetId":"t","chunkSize":1.5})",
       wrong("send_files", "chunkSize", "invalid type: floating point `1.5`, expected " + u64)},
      {"send_files", R"({"paths":["/a"],"targetId":"t","chunkSize":"1"})",
       wrong("send_files", "chunkSize", "invalid type: string \"1\", expected " + u64)},
      {"send_files", R"({"paths":["/a"],"targetId":"t","chunkSize":null})", ""},
      {"send_files", R"({"paths":["/a"],"targetId":"t"})", ""},
      // list of texts
      {"send_files", R"({})", missing("send_files", "paths")},
      {"send_files", R"({"targetId":5})", missing("send_files", "paths")},
      {"send_files", R"({"paths":"/a","targetId":"t"})",
       wrong("send_files", "paths", "invalid type: string \"/a\", expected a list of strings")},
      {"send_files", R"({"paths":["/a",1],"targetId":"t"})",
       wrong("send_files", "paths", "invalid type: integer `1` at index 1, expected a string")},
      {"send_files", R"({"paths":[],"targetId":"t"})", ""},
      {"expand_paths", R"({"paths":{"0":"/a"}})", wrong("expand_paths", "paths", "invalid type: map, expected a list of strings")},
      // boolean
      {"set_discoverable", R"({})", missing("set_discoverable", "discoverable")},
      {"set_discoverable", R"({"discoverable":"true"})",
       wrong("set_discoverable", "discoverable", "invalid type: string \"true\", expected true or false")},
      {"set_discoverable", R"({"discoverable":1})",
       wrong("set_discoverable", "discoverable", "invalid type: integer `1`, expected true or false")},
      {"confirm_pair", R"({"pairId":"p","accept":false})", ""},
      // JSON value: anything but absence
      {"set_config", R"({})", missing("set_config", "config")},
      {"set_config", R"({"config":null})", ""},
      {"set_config", R"({"config":[1,2]})", ""},
      // reading order: the first failing argument answers
      {"add_manual_peer", R"({"ip":1,"port":"x"})", wrong("add_manual_peer", "ip", "invalid type: integer `1`, expected a string")},
      {"add_manual_peer", R"({"ip":"1.2.3.4","port":"x"})",
       wrong("add_manual_peer", "port", "invalid type: string \"x\", expected " + port)},
      {"add_manual_peer", R"({"ip":"1.2.3.4","port":1})", missing("add_manual_peer", "name")},
      {"send_chat", R"({"text":"hi"})", missing("send_chat", "peerId")},
      // members that the command does not read are ignored
      {"list_tasks", R"({"unrelated":[1,2,3]})", ""},
      {"cancel_speed_test", R"({"anything":true,"seconds":-5})", ""},
      {"allow_preview", R"({"path":"/x","app":5})", ""},
  };
  // Each row is parsed afresh. The streamed command and input identify which of the many rows
  // failed.
  for (const auto& c : cases) {
    auto got = read(c.command, Json::parse(c.args));
    if (c.expected.empty()) {
      // got.error() is reached only when got holds an error, because gtest evaluates a streamed
      // message only when the expectation fails.
      EXPECT_TRUE(got) << c.command << " " << c.args << ": " << got.error().message();
    } else {
      // ASSERT rather than EXPECT: on an unexpected success the loop stops here, before error() is
      // read from a successful result.
      ASSERT_FALSE(got) << c.command << " " << c.args;
      EXPECT_EQ(got.error().message(), c.expected) << c.command << " " << c.args;
    }
  }
}

// Checks the typed accessors after successful reads. Each returns the value at its declared kind,
// including the extremes 65535 for a port and 18446744073709551615 for unsigned.
TEST_F(ArgumentReading, ValuesAsRead) {
  auto files = read("send_files", Json::parse(R"({"paths":["/a","/b"],"targetId":"t","chunkSize":4194304})"));
  ASSERT_TRUE(files);
  EXPECT_EQ(files->texts("paths"), (std::vector<std::string>{"/a", "/b"}));
  EXPECT_EQ(files->text("targetId"), "t");
  EXPECT_EQ(files->optional_unsigned("chunkSize"), 4194304u);
  // core() gives back the very object the fixture registered, compared by address.
  EXPECT_EQ(&files->core(), app.core.get());

  // null and absence both mean none
  for (const char* text : {R"({"paths":[],"targetId":"t","chunkSize":null})", R"({"paths":[],"targetId":"t"})"}) {
    // Both the explicit null and the omitted key read as std::nullopt.
    auto r = read("send_files", Json::parse(text));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->optional_unsigned("chunkSize"), std::nullopt) << text;
  }

  auto peer = read("remove_manual_peer", Json::parse(R"({"ip":"10.0.0.9","port":65535})"));
  ASSERT_TRUE(peer);
  EXPECT_EQ(peer->port("port"), 65535);

  auto speed = read("start_speed_test", Json::parse(R"({"deviceId":"d","seconds":18446744073709551615})"));
  ASSERT_TRUE(speed);
  // The largest unsigned 64-bit value passes through the JSON parse and the read unchanged.
  EXPECT_EQ(speed->unsigned_integer("seconds"), 18446744073709551615u);

  auto pair = read("confirm_pair", Json::parse(R"({"pairId":"p","accept":true})"));
  ASSERT_TRUE(pair);
  EXPECT_TRUE(pair->boolean("accept"));

  // A Value argument keeps the nested JSON exactly as given, inner nulls included.
  auto config = read("set_config", Json::parse(R"({"config":{"a":[1,{"b":null}]}})"));
  ASSERT_TRUE(config);
  EXPECT_EQ(config->value("config"), Json::parse(R"({"a":[1,{"b":null}]})"));
}

// A bytes payload has no keys, so every command that declares a keyed argument fails on its first
// key with the bytes-payload text. Commands whose arguments are only the core, or none at all,
// still read fine. allow_preview fails on path, not on app or core, so those two are not taken
// from the payload.
TEST_F(ArgumentReading, BytesPayload) {
  // Three arbitrary bytes. Only the payload's kind matters to the reading, not its content.
  const CommandArgs bytes = BytesPayload{{1, 2, 3}};
  struct Case {
    std::string command;
    std::string expected;
  };
  // Common ending of every bytes-payload error.
  const std::string tail = " but the IPC call used a bytes payload";
  const Case cases[] = {
      {"pause_transfer", "invalid args `fileId` for command `pause_transfer`: command pause_transfer expected a value for key fileId" + tail},
      {"send_files", "invalid args `paths` for command `send_files`: command send_files expected a value for key paths" + tail},
      {"allow_preview", "invalid args `path` for command `allow_preview`: command allow_preview expected a value for key path" + tail},
      {"set_config", "invalid args `config` for command `set_config`: command set_config expected a value for key config" + tail},
      // commands that read nothing from the call do not mind
      {"get_config", ""},
      {"cancel_speed_test", ""},
  };
  for (const auto& c : cases) {
    auto got = read(c.command, bytes);
    if (c.expected.empty()) {
      EXPECT_TRUE(got) << c.command;
    } else {
      ASSERT_FALSE(got) << c.command;
      EXPECT_EQ(got.error().message(), c.expected);
    }
  }
}

// Passing nullptr as the core makes read_arguments fail on the Core argument first. The text names
// the command and comes from core_not_registered_error.
TEST(ArgumentCore, UnregisteredCoreFailsFirstAndNamesTheCommand) {
  const std::string expected =
      "command `get_config` needs argument `core`, but no AppCore is registered in the application state";
  // An empty arguments object; get_config declares no keyed argument, so only the core can fail.
  auto got = read_arguments(entry_of("get_config"), nullptr, Json::object());
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), expected);

  // core is read before the keyed arguments, so its error wins over a missing key
  auto pause = read_arguments(entry_of("pause_transfer"), nullptr, Json::object());
  ASSERT_FALSE(pause);
  EXPECT_EQ(pause.error().message(), core_not_registered_error("pause_transfer"));

  // commands without core do not need it
  EXPECT_TRUE(read_arguments(entry_of("expand_paths"), nullptr, Json::parse(R"({"paths":[]})")));
  EXPECT_TRUE(read_arguments(entry_of("cancel_speed_test"), nullptr, Json::object()));
}

}  // namespace
}  // namespace corvanta
