/*
 * Exercises push_protocol_log and the entry helpers on a core fixture with an event sink. It
 * covers the endpoint chosen from the direction, an empty summary filled with the action, and a
 * cap of 500 entries read newest first. It also covers texts cut at 4096 bytes on a character
 * boundary, the defaults of a fresh entry and the two JSON forms.
 */
#include <gtest/gtest.h>

#include <regex>

#include "core/state/protocol_log.hpp"
#include "support/core_fixture.hpp"

namespace corvanta {
namespace {

using test::CoreTest;

// For exactly "OUT" the endpoint is the to-endpoint, otherwise the from-endpoint; the preset value
// is always overwritten.
TEST_F(CoreTest, ProtocolLogEndpointFollowsTheDirection) {
  struct Case {
    const char* direction;
    const char* from;
    const char* to;
    const char* endpoint;
  } cases[] = {
      {"OUT", "local", "192.168.1.20:53317", "192.168.1.20:53317"},
      {"IN", "192.168.1.20:53317", "-", "192.168.1.20:53317"},
      {"out", "local", "192.168.1.20:53317", "local"},  // case-sensitive
      {"IN", "local", "-", "local"},
  };
  for (const auto& c : cases) {
    auto e = new_log_entry("HTTP", c.direction, "X");
    e.fromEndpoint = c.from;
    e.toEndpoint = c.to;
    e.endpoint = "ignored";
    push_protocol_log(*core, e);
    // The snapshot's front is the entry just pushed.
    EXPECT_EQ(protocol_log_snapshot(*core).front().endpoint, c.endpoint) << c.direction << " " << c.from;
  }
}

TEST_F(CoreTest, ProtocolLogFillsAnEmptySummaryWithTheAction) {
  push_protocol_log(*core, new_log_entry("UDP", "OUT", "ANNOUNCE"));
  auto e = new_log_entry("UDP", "OUT", "ANNOUNCE");
  e.summary = "已广播";
  push_protocol_log(*core, e);
  auto log = protocol_log_snapshot(*core);
  // log[0] is the second push, so the snapshot runs newest first.
  EXPECT_EQ(log[0].summary, "已广播");
  EXPECT_EQ(log[1].summary, "ANNOUNCE");
  auto events = sink->payloads("protocol-log");
  ASSERT_EQ(events.size(), 2u);
  // The first event already carries the filled summary, so the filling happens before the event is
  // emitted.
  EXPECT_EQ(events[0]["summary"], "ANNOUNCE");
}

// 501 pushes drop A1, the oldest; the reset clears the log without an event, so 501 + 1 gives 502
// events.
TEST_F(CoreTest, ProtocolLogKeepsTheNewest500) {
  for (int i = 1; i <= 501; ++i) push_protocol_log(*core, new_log_entry("HTTP", "IN", "A" + std::to_string(i)));
  auto log = protocol_log_snapshot(*core);
  ASSERT_EQ(log.size(), 500u);
  EXPECT_EQ(log.front().action, "A501");
  EXPECT_EQ(log.back().action, "A2");

  reset_protocol_log(*core);
  EXPECT_TRUE(protocol_log_snapshot(*core).empty());
  push_protocol_log(*core, new_log_entry("HTTP", "IN", "B"));
  ASSERT_EQ(protocol_log_snapshot(*core).size(), 1u);
  EXPECT_EQ(sink->count("protocol-log"), 502u) << "reset emits nothing";
}

// 4096 bytes are kept as they are; anything longer is cut and ends with an ellipsis.
TEST_F(CoreTest, ProtocolLogCutsLongTextsAtWholeCharacters) {
  std::string wide;
  while (wide.size() < 10000) wide += "测";  // three bytes each: 4096 falls inside one
  struct Case {
    std::string text;
    std::string kept;
  } cases[] = {
      {std::string(4096, 'a'), std::string(4096, 'a')},
      {std::string(1 << 20, 'a'), std::string(4096, 'a') + "…"},
      {wide, wide.substr(0, 4095) + "…"},
  };
  for (const auto& c : cases) {
    auto e = new_log_entry("HTTP", "IN", "POST /api/probe");
    e.summary = c.text;
    e.details = c.text;
    push_protocol_log(*core, e);
    const auto kept = protocol_log_snapshot(*core).front();
    EXPECT_EQ(kept.summary, c.kept) << c.text.size();
    EXPECT_EQ(kept.details, c.kept);
    // The emitted event carries the cut text too, not the original.
    EXPECT_EQ(sink->payloads("protocol-log").back()["summary"], c.kept);
  }
}

TEST_F(CoreTest, AFreshEntryHasItsDefaults) {
  auto e = new_log_entry("UDP", "IN", "PROBE");
  // The id must be a version 4 UUID in lowercase hex, and the timestamp is in milliseconds.
  EXPECT_TRUE(std::regex_match(e.id, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")));
  EXPECT_GT(e.timestamp, 1700000000000);
  push_protocol_log(*core, e);
  push_protocol_log(*core, new_log_entry("UDP", "OUT", "PROBE"));
  auto log = protocol_log_snapshot(*core);
  // log[1] is the first, IN entry: status OK, empty details and endpoint from "local".
  EXPECT_EQ(log[1].status, "OK");
  EXPECT_EQ(log[1].details, "{}");
  EXPECT_EQ(log[1].fromEndpoint, "local");
  EXPECT_EQ(log[1].toEndpoint, "-");
  EXPECT_EQ(log[1].endpoint, "local");
  // The OUT entry takes its endpoint from the default to-endpoint "-".
  EXPECT_EQ(log[0].endpoint, "-");
}

TEST_F(CoreTest, ProtocolLogEventAndAnswerForms) {
  auto e = new_log_entry("HTTP", "OUT", "POST /api/send-request");
  e.id = "00000000-0000-4000-8000-000000000000";
  e.timestamp = 1700000000123;
  e.toEndpoint = "10.0.0.2:53318";
  e.summary = "发送 \"a\"";
  // Both setters return an updated entry, so the result is assigned back; details are stored as a
  // JSON string with keys sorted.
  e = set_log_status(set_log_details(e, Json{{"z", 1}, {"a", "x"}}), "PENDING");
  push_protocol_log(*core, e);

  // The event payload lists its keys in alphabetical order.
  EXPECT_EQ(dump(sink->payloads("protocol-log").at(0)),
            R"({"action":"POST /api/send-request","details":"{\"a\":\"x\",\"z\":1}","direction":"OUT",)"
            R"("endpoint":"10.0.0.2:53318","fromEndpoint":"local","id":"00000000-0000-4000-8000-000000000000",)"
            R"("protocol":"HTTP","status":"PENDING","summary":"发送 \"a\"","timestamp":1700000000123,)"
            R"("toEndpoint":"10.0.0.2:53318"})");
  // protocol_log_entry_json instead keeps a fixed field order, starting with id.
  EXPECT_EQ(dump(protocol_log_entry_json(protocol_log_snapshot(*core).at(0))),
            R"({"id":"00000000-0000-4000-8000-000000000000","timestamp":1700000000123,"protocol":"HTTP",)"
            R"("direction":"OUT","action":"POST /api/send-request","fromEndpoint":"local",)"
            R"("toEndpoint":"10.0.0.2:53318","endpoint":"10.0.0.2:53318","summary":"发送 \"a\"",)"
            R"("status":"PENDING","details":"{\"a\":\"x\",\"z\":1}"})");
}

TEST(ProtocolLogDetails, UnwritableDetailsStayAnObject) {
  // Invalid UTF-8 is repaired rather than breaking the entry.
  auto e = set_log_details(new_log_entry("HTTP", "IN", "X"), Json{{"name", "a\xff"}});
  // The invalid 0xFF byte becomes the UTF-8 replacement character U+FFFD.
  EXPECT_EQ(e.details, "{\"name\":\"a\xEF\xBF\xBD\"}");
}

}  // namespace
}  // namespace corvanta
