/*
 * Converts chat messages between JSON and ChatMessage. parse_chat_message first checks that the
 * six required fields are present, then reads the strings, the type, the timestamp and the
 * optional status and fileMetadata, returning the first error it meets. A null optional field
 * counts as absent. In the other direction, one template builds both the OJson used for frame text
 * and the Json used for events, so both carry the same fields.
 */
#include "core/chat/chat_message.hpp"

#include <array>
#include <limits>
#include <utility>

#include "core/state/event_sink.hpp"

namespace corvanta {
namespace {

// The order must follow the enum's values, since both name lookups index this array by the enum's
// integer value.
constexpr std::array<std::string_view, 5> kTypeNames = {"text", "file_card", "ack", "typing", "presence"};

template <class J>
J message_to(const ChatMessage& m) {
  J o = J::object();
  o["msgId"] = m.msgId;
  o["type"] = std::string(chat_message_type_name(m.type));
  o["from"] = m.from;
  o["to"] = m.to;
  o["content"] = m.content;
  o["timestamp"] = m.timestamp;
  // Optional fields are omitted when empty, which the parser reads back as absent.
  if (m.status) o["status"] = *m.status;
  if (m.fileMetadata) {
    J f = J::object();
    f["fileId"] = m.fileMetadata->fileId;
    f["fileName"] = m.fileMetadata->fileName;
    f["fileSize"] = m.fileMetadata->fileSize;
    f["fileType"] = m.fileMetadata->fileType;
    o["fileMetadata"] = std::move(f);
  }
  return o;
}

}  // namespace

// No range check: a value outside the five enumerators would index past the array.
std::string_view chat_message_type_name(ChatMessageType t) { return kTypeNames[static_cast<std::size_t>(t)]; }

Result<ChatMessageType> read_chat_message_type(std::string_view json_text) {
  auto v = parse_strict(json_text);
  if (!v) return fail(v.error());
  if (!v->is_string()) return fail("invalid type: " + json_kind(*v) + ", expected a chat message type");
  const auto& name = v->get_ref<const std::string&>();
  for (std::size_t i = 0; i < kTypeNames.size(); ++i) {
    if (kTypeNames[i] == name) return static_cast<ChatMessageType>(i);
  }
  return fail("unknown variant `" + name + "`, expected one of `text`, `file_card`, `ack`, `typing`, `presence`");
}

Result<ChatMessage> parse_chat_message(std::string_view text) {
  auto value = parse_strict(text);
  if (!value) return fail(value.error());
  if (!value->is_object()) return fail("invalid type: " + json_kind(*value) + ", expected a chat message");
  const Json& o = *value;
  ChatMessage m;
  // Presence of all six fields is checked before any field's type, so a missing field is reported
  // ahead of a wrongly typed one.
  for (const char* key : {"msgId", "type", "from", "to", "content", "timestamp"}) {
    if (!o.contains(key)) return fail(std::string("missing field `") + key + "`");
  }
  auto text_of = [&](const char* key, std::string& out) -> Result<void> {
    auto r = read_string(o.at(key), key);
    if (!r) return fail(r.error());
    out = std::move(*r);
    return ok();
  };
  const std::array<std::pair<const char*, std::string*>, 4> texts = {
      {{"msgId", &m.msgId}, {"from", &m.from}, {"to", &m.to}, {"content", &m.content}}};
  for (auto [key, dst] : texts) {
    if (auto r = text_of(key, *dst); !r) return fail(r.error());
  }
  if (!o.at("type").is_string()) return fail("invalid type for `type`: " + json_kind(o.at("type")));
  // The string is dumped back to JSON text and parsed again, so "ack" becomes the text "\"ack\""
  // and then ChatMessageType::Ack.
  auto type = read_chat_message_type(dump(o.at("type")));
  if (!type) return fail(type.error());
  m.type = *type;
  auto ts = read_i64(o.at("timestamp"), "timestamp");
  if (!ts) return fail(ts.error());
  m.timestamp = *ts;

  if (auto it = o.find("status"); it != o.end() && !it->is_null()) {
    auto s = read_string(*it, "status");
    if (!s) return fail(s.error());
    m.status = std::move(*s);
  }
  if (auto it = o.find("fileMetadata"); it != o.end() && !it->is_null()) {
    if (!it->is_object()) return fail("invalid type for `fileMetadata`: " + json_kind(*it));
    FileMetadata f;
    for (const char* key : {"fileId", "fileName", "fileSize", "fileType"}) {
      if (!it->contains(key)) return fail(std::string("missing field `") + key + "`");
    }
    auto id = read_string(it->at("fileId"), "fileId");
    auto name = read_string(it->at("fileName"), "fileName");
    // The cap passed here is the full uint64 range.
    auto size = read_unsigned(it->at("fileSize"), "fileSize", std::numeric_limits<std::uint64_t>::max());
    auto mime = read_string(it->at("fileType"), "fileType");
    // All four fields are read first; errors are then reported in the order id, name, size, type.
    if (!id) return fail(id.error());
    if (!name) return fail(name.error());
    if (!size) return fail(size.error());
    if (!mime) return fail(mime.error());
    f.fileId = std::move(*id);
    f.fileName = std::move(*name);
    f.fileSize = *size;
    f.fileType = std::move(*mime);
    m.fileMetadata = std::move(f);
  }
  return m;
}

std::string chat_frame_text(const ChatMessage& m) { return dump(chat_message_json(m)); }

OJson chat_message_json(const ChatMessage& m) { return message_to<OJson>(m); }
Json chat_message_value(const ChatMessage& m) { return message_to<Json>(m); }

// Events carry the Json form, while frames on the wire use the OJson form.
void emit_chat_message(AppCore& core, ChatMessage m) { emit_event(core, "chat-message", chat_message_value(m)); }

}  // namespace corvanta
