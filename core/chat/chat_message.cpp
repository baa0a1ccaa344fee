#include "core/chat/chat_message.hpp"

#include <array>

#include "core/state/event_sink.hpp"

namespace corvanta {
namespace {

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

OJson chat_message_json(const ChatMessage& m) { return message_to<OJson>(m); }
Json chat_message_value(const ChatMessage& m) { return message_to<Json>(m); }

void emit_chat_message(AppCore& core, ChatMessage m) { emit_event(core, "chat-message", chat_message_value(m)); }

}  // namespace corvanta
