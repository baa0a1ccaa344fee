/*
 * Table-driven checks of the headless line protocol: parse_command_line turns one text line into
 * either a LineCall (id, cmd, args) or a LineRefusal (id, error), and answer_line and event_line
 * build the outgoing lines. Each table row pairs an input with the expected fields. The loops
 * assert which variant they got before reading it, since std::get on the other alternative throws.
 */
#include <gtest/gtest.h>

#include "app/headless/line_protocol.hpp"

namespace corvanta {
namespace {

// Accepted lines: a missing id comes back as null, and missing or null args come back as an empty
// object, so a handler can index args without checking first. Blanks around the object are also
// accepted.
TEST(LineProtocol, CallLines) {
  struct Case {
    std::string line;
    Json id;
    std::string cmd;
    Json args;
  };
  const Case cases[] = {
      {R"({"id":7,"cmd":"get_config","args":{}})", 7, "get_config", Json::object()},
      {R"({"id":"a","cmd":"get_config"})", "a", "get_config", Json::object()},
      {R"({"cmd":"get_config","args":null})", nullptr, "get_config", Json::object()},
      {R"({"id":{"n":[1]},"cmd":"x","args":{"k":1}})", Json{{"n", {1}}}, "x", Json{{"k", 1}}},
      // read like the bridge: a repeated key keeps its last value
      {R"({"id":1,"cmd":"set_discoverable","args":{"discoverable":true,"discoverable":false}})", 1,
       "set_discoverable", Json{{"discoverable", false}}},
      {R"({"id":1,"id":2,"cmd":"a","cmd":"b"})", 2, "b", Json::object()},
      {" \t{\"cmd\":\"get_config\"}  ", nullptr, "get_config", Json::object()},
  };
  for (const auto& c : cases) {
    auto parsed = parse_command_line(c.line);
    // gtest evaluates the streamed message only when the assertion fails, so std::get<LineRefusal>
    // runs only when the result really is a refusal, and the failure shows the parser's own error
    // text.
    ASSERT_TRUE(std::holds_alternative<LineCall>(parsed)) << c.line << ": " << std::get<LineRefusal>(parsed).error;
    const auto& call = std::get<LineCall>(parsed);
    EXPECT_EQ(call.id, c.id) << c.line;
    EXPECT_EQ(call.cmd, c.cmd) << c.line;
    EXPECT_EQ(call.args, c.args) << c.line;
  }
}

// A refusal keeps the id when the line was a JSON object that had one, so the answer can still be
// matched to its request; unparseable lines and non-objects give a null id. A raw 0xff byte inside
// a string is invalid UTF-8 and counts as not JSON.
TEST(LineProtocol, RefusedLines) {
  struct Case {
    std::string line;
    Json id;
    std::string error_start;
  };
  const Case cases[] = {
      {"not json", nullptr, "the line is not JSON: "},
      {R"({"id":1,"cmd":"get_config")", nullptr, "the line is not JSON: "},
      {"{\"id\":1,\"cmd\":\"\xff\"}", nullptr, "the line is not JSON: "},
      {R"({"id":1} trailing)", nullptr, "the line is not JSON: "},
      {"[1,2]", nullptr, "a command line must be a JSON object"},
      {R"("get_config")", nullptr, "a command line must be a JSON object"},
      {R"({"id":4})", 4, "the line needs a string member `cmd` naming the command"},
      {R"({"id":4,"cmd":7})", 4, "the line needs a string member `cmd` naming the command"},
      {R"({"id":5,"cmd":"get_config","args":[1]})", 5, "`args` must be a JSON object"},
  };
  for (const auto& c : cases) {
    auto parsed = parse_command_line(c.line);
    ASSERT_TRUE(std::holds_alternative<LineRefusal>(parsed)) << c.line;
    const auto& refusal = std::get<LineRefusal>(parsed);
    EXPECT_EQ(refusal.id, c.id) << c.line;
    // Only the start is compared because the parser's detail follows the fixed prefix.
    EXPECT_TRUE(refusal.error.starts_with(c.error_start)) << c.line << ": " << refusal.error;
  }
}

// answer_line writes id, then ok, then either result (the reply body copied verbatim) or error (a
// JSON-escaped string with non-ASCII text kept as is). event_line writes event and then payload.
TEST(LineProtocol, OutputLines) {
  struct Case {
    std::string got;
    std::string expected;
  };
  const Case cases[] = {
      // the answer's JSON is embedded as it is, key order included
      {answer_line(7, CommandReply::value(R"({"z":1,"a":2})")), R"({"id":7,"ok":true,"result":{"z":1,"a":2}})"},
      {answer_line("x", CommandReply::null()), R"({"id":"x","ok":true,"result":null})"},
      {answer_line(nullptr, CommandReply::value("0")), R"({"id":null,"ok":true,"result":0})"},
      {answer_line(3, CommandReply::error("设备名不能为空")), R"({"id":3,"ok":false,"error":"设备名不能为空"})"},
      {answer_line(3, CommandReply::error("a \"quoted\"\nline")), R"({"id":3,"ok":false,"error":"a \"quoted\"\nline"})"},
      {event_line("toast", R"({"level":"info","message":"m"})"),
       R"({"event":"toast","payload":{"level":"info","message":"m"}})"},
      {event_line("chat-typing", R"("cv-1")"), R"({"event":"chat-typing","payload":"cv-1"})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.got, c.expected);
    // Each built line must also parse as valid JSON, which checks the escaping of quotes and
    // newlines.
    EXPECT_TRUE(Json::accept(c.got)) << c.got;
  }
}

}  // namespace
}  // namespace corvanta
