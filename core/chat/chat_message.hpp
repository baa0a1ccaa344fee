#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/util/json.hpp"

namespace corvanta {

struct AppCore;

enum class ChatMessageType { Text, FileCard, Ack, Typing, Presence };

std::string_view chat_message_type_name(ChatMessageType t);
// JSON text holding one of the five names as a string; anything else is an error.
Result<ChatMessageType> read_chat_message_type(std::string_view json_text);

struct FileMetadata {
  std::string fileId;
  std::string fileName;
  std::uint64_t fileSize = 0;
  std::string fileType;
  bool operator==(const FileMetadata&) const = default;
};

// The chat record and frame.
struct ChatMessage {
  std::string msgId;
  ChatMessageType type = ChatMessageType::Text;
  std::string from;
  std::string to;
  std::string content;
  std::int64_t timestamp = 0;
  std::optional<std::string> status;
  std::optional<FileMetadata> fileMetadata;
  bool operator==(const ChatMessage&) const = default;
};

// A history row: the message and the local path of the file a card refers to.
struct ChatHistoryItem {
  ChatMessage message;
  std::optional<std::string> localPath;
};

// The frame, keys in declared order; status and fileMetadata only when present.
OJson chat_message_json(const ChatMessage& m);
// The frame text: compact, keys in declared order.
std::string chat_frame_text(const ChatMessage& m);
// Reads one received frame: exactly one JSON object, the six required keys once each, exact
// type names, an integer time stamp; unknown keys are skipped, a null status or fileMetadata
// reads as absent. The first error ends the reading.
Result<ChatMessage> parse_chat_message(std::string_view text);
// The "chat-message" payload, keys in byte-wise order.
Json chat_message_value(const ChatMessage& m);
void emit_chat_message(AppCore& core, ChatMessage m);

}  // namespace corvanta
