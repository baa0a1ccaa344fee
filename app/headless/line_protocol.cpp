/*
 * Converts between JSON command lines and reply text for the headless side. parse_command_line
 * checks one line and yields either a call (id, command name, argument object) or a refusal that
 * keeps the id when one was read. answer_line and event_line build one-line JSON objects, splicing
 * bodies that are already JSON in as raw text.
 */
#include "app/headless/line_protocol.hpp"

namespace corvanta {
namespace {

// Going through Json gives the text its quotes and escapes.
std::string json_string(std::string_view text) { return dump(Json(std::string(text))); }

}  // namespace

std::variant<LineCall, LineRefusal> parse_command_line(std::string_view line) {
  Json doc;
  try {
    doc = Json::parse(line);
  } catch (const Json::parse_error& e) {
    std::string what = e.what();
    // The library prefixes its own tag, "[json.exception.parse_error.101] ".
    if (auto close = what.find("] "); what.starts_with("[json.exception") && close != std::string::npos) {
      // Messages without that tag are kept whole.
      what.erase(0, close + 2);
    }
    return LineRefusal{nullptr, "the line is not JSON: " + what};
  }
  // Refusals before this point carry a null id, since no object was read.
  if (!doc.is_object()) return LineRefusal{nullptr, "a command line must be a JSON object"};

  Json id = doc.contains("id") ? doc["id"] : Json(nullptr);
  auto cmd = doc.find("cmd");
  if (cmd == doc.end() || !cmd->is_string()) {
    return LineRefusal{std::move(id), "the line needs a string member `cmd` naming the command"};
  }
  Json args = Json::object();
  // A missing or null args becomes an empty object, so {"cmd":"x"} and {"cmd":"x","args":null}
  // parse the same.
  if (auto it = doc.find("args"); it != doc.end() && !it->is_null()) {
    if (!it->is_object()) return LineRefusal{std::move(id), "`args` must be a JSON object"};
    args = std::move(*it);
  }
  return LineCall{std::move(id), cmd->get<std::string>(), std::move(args)};
}

std::string answer_line(const Json& id, const CommandReply& reply) {
  std::string out = "{\"id\":" + dump(id);
  if (reply.ok) {
    // The answer is JSON text already; splicing it keeps its key order.
    out += ",\"ok\":true,\"result\":";
    // An empty body becomes null, so the line stays valid JSON.
    out += reply.body.empty() ? std::string("null") : reply.body;
  } else {
    out += ",\"ok\":false,\"error\":";
    // Error text is plain and is quoted here, unlike a result.
    out += json_string(reply.body);
  }
  out += '}';
  return out;
}

std::string event_line(std::string_view event, std::string_view payload_json) {
  // Sized once, with room for the newline the writer adds: a payload can be long.
  std::string out;
  out.reserve(event.size() + payload_json.size() + 32);
  out += "{\"event\":" + json_string(event) + ",\"payload\":";
  out += payload_json;
  out += '}';
  return out;
}

}  // namespace corvanta
