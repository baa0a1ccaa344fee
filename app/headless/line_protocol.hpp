#pragma once

#include <string>
#include <string_view>
#include <variant>

#include "app/commands/dispatcher.hpp"
#include "core/util/json.hpp"

namespace corvanta {

// One command line of the headless runner: {"id":7,"cmd":"get_config","args":{...}}.
struct LineCall {
  Json id;  // echoed as given; null when absent
  std::string cmd;
  Json args;  // an object; {} when absent or null
};

// A line that names no call; it is answered with this error under its id (null if none).
struct LineRefusal {
  Json id;
  std::string error;
};

// Read like the bridge reads arguments: a key that appears twice keeps its last value.
std::variant<LineCall, LineRefusal> parse_command_line(std::string_view line);

// {"id":..,"ok":true,"result":<answer as JSON>} or {"id":..,"ok":false,"error":"..."}.
std::string answer_line(const Json& id, const CommandReply& reply);

// {"event":"<name>","payload":<payload>}; the payload is JSON text already.
std::string event_line(std::string_view event, std::string_view payload_json);

}  // namespace corvanta
