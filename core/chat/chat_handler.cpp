/*
 * Turns one incoming chat frame into its effects. handle_chat_frame parses the frame and drops any
 * frame that is outside the conversation of this device and the link's peer (fits_link). It then
 * charges Text and FileCard frames from senders that are neither trusted at the link's address nor
 * sending a file receipt (stranger_refusal), logs the frame, and dispatches it by type. Texts and
 * cards are saved as delivered, emitted and acknowledged; acks update this device's stored
 * message; typing is emitted; presence may merge the announced device. Shared state lives in
 * core.db, core.outgoing and core.stranger_chat.
 */
#include "core/chat/chat_handler.hpp"

#include "core/chat/chat_message.hpp"
#include "core/chat/chat_registry.hpp"
#include "core/state/app_core.hpp"
#include "core/state/device_info.hpp"
#include "core/state/event_sink.hpp"
#include "core/state/peers.hpp"
#include "core/state/protocol_log.hpp"
#include "core/state/store.hpp"
#include "core/util/ids.hpp"

namespace corvanta {
namespace {

// Labels are only for the protocol log summary and differ from the wire names ("FileCard" here,
// "file_card" on the wire).
std::string_view display_name(ChatMessageType t) {
  switch (t) {
    case ChatMessageType::Text: return "Text";
    case ChatMessageType::FileCard: return "FileCard";
    case ChatMessageType::Ack: return "Ack";
    case ChatMessageType::Typing: return "Typing";
    case ChatMessageType::Presence: return "Presence";
  }
  // Reached only for a value outside the five enumerators.
  return "Text";
}

void log_frame(AppCore& core, const ChatLink& link, const ChatMessage& m, std::string_view status,
               std::string_view note) {
  auto entry = new_log_entry("WSS", "IN", "WS_MESSAGE");
  entry.fromEndpoint = link.endpoint;
  // For example "Ack 来自 ?" when from is empty; the note is appended as is, so each note brings its
  // own leading punctuation.
  entry.summary = std::string(display_name(m.type)) + " 来自 " + (m.from.empty() ? std::string("?") : m.from);
  if (!note.empty()) entry.summary += std::string(note);
  entry.status = std::string(status);
  OJson details = OJson::object();
  details["msgId"] = m.msgId;
  details["type"] = std::string(chat_message_type_name(m.type));
  entry.details = dump(details);
  push_protocol_log(core, std::move(entry));
}

// The presence content is itself JSON text of a device; any parse or read failure yields nullopt,
// not an error.
std::optional<DeviceInfo> announced_device(const ChatMessage& m) {
  auto value = parse_strict(m.content);
  if (!value) return std::nullopt;
  auto device = read_device_info(*value);
  if (!device) return std::nullopt;
  return std::move(*device);
}

// Whether the frame belongs to the conversation of this device and the connection's peer.
bool fits_link(const AppCore& core, const ChatLink& link, const ChatMessage& m) {
  // An unnamed caller is nobody's conversation: it cannot insert messages or presence.
  if (is_anonymous_chat_peer(link.peer_id)) return false;
  switch (m.type) {
    case ChatMessageType::Text:
    case ChatMessageType::Ack:
    case ChatMessageType::Typing: return m.from == link.peer_id && m.to == core.device_id;
    case ChatMessageType::FileCard:
      // A card may run either way: a card about a file this device sent to the peer comes back
      // with this device as sender.
      return (m.from == core.device_id && m.to == link.peer_id) || (m.from == link.peer_id && m.to == core.device_id);
    case ChatMessageType::Presence: {
      // Only the connection's own peer, announced from the connection's address. Content that
      // is no device is ignored later, after its entry.
      auto device = announced_device(m);
      return !device || (device->id == link.peer_id && device->ip == link.ip);
    }
  }
  return false;
}

// The local path of a file this device sent to `peer_id`.
std::optional<std::string> sent_file_path(const AppCore& core, const std::string& file_id, const std::string& peer_id) {
  return core.outgoing.read([&](const auto& tasks) -> std::optional<std::string> {
    auto it = tasks.find(file_id);
    // The path is given only for a task addressed to peer_id, so a card from one peer cannot pick
    // up the local path of a file sent to another.
    if (it == tasks.end() || it->second.toDeviceId != peer_id) return std::nullopt;
    return it->second.localPath;
  });
}

// The peer's receipt for a file this device sent it: the first card about that file.
bool receipt_for_sent_file(AppCore& core, const ChatLink& link, const ChatMessage& m) {
  if (!m.fileMetadata) return false;
  const std::string& file_id = m.fileMetadata->fileId;
  const bool sent = core.outgoing.read([&](const auto& tasks) {
    auto it = tasks.find(file_id);
    return it != tasks.end() && it->second.toDeviceId == link.peer_id;
  });
  if (!sent) return false;
  // It is a receipt only when no other stored message carries this file_id; the same msgId is
  // excluded, so a repeated frame still counts. A failed prepare or step answers false.
  return core.db.write([&](Database& db) {
    auto stmt = db.prepare("SELECT 1 FROM chat_messages WHERE file_id = ?1 AND msg_id <> ?2 LIMIT 1");
    if (!stmt) return false;
    stmt->bind(1, std::string_view(file_id)).bind(2, std::string_view(m.msgId));
    auto row = stmt->step();
    return row && !*row;
  });
}

// Why a text or card from a device that was never paired is not stored, or none.
std::optional<std::string> stranger_refusal(AppCore& core, const ChatLink& link, const ChatMessage& m,
                                            std::size_t bytes) {
  // Ack, Typing and Presence are never charged against the budget.
  if (m.type != ChatMessageType::Text && m.type != ChatMessageType::FileCard) return std::nullopt;
  if (trusted_peer_at(core, link.peer_id, link.ip) || receipt_for_sent_file(core, link, m)) return std::nullopt;
  StrangerChatLimits limits;
  // The limits are read inside the same write as take, so the refusal text quotes the limits that
  // gave the verdict; message_bytes 65536 reads as 64 KiB.
  auto verdict = core.stranger_chat.write([&](StrangerChatBudget& budget) {
    limits = budget.limits();
    return budget.take(link.ip, bytes);
  });
  switch (verdict) {
    case StrangerChatBudget::Verdict::Taken: return std::nullopt;
    case StrangerChatBudget::Verdict::MessageTooLarge:
      return "：未配对设备的消息超过 " + std::to_string(limits.message_bytes / 1024) + " KiB，已拒收";
    case StrangerChatBudget::Verdict::AddressSpent: return std::string("：该地址的未配对设备一分钟内发送过多，已拒收");
    case StrangerChatBudget::Verdict::AllSpent: return std::string("：未配对设备一分钟内发送的总量已达上限，已拒收");
  }
  return std::nullopt;
}

void mark_delivered(AppCore& core, const ChatMessage& ack) {
  // Matches only rows that this device sent in the conversation with the acking peer, by the msgId
  // carried in content; an ack for an unknown id changes nothing, and failures are ignored.
  const std::string key = conv_key(ack.from, ack.to);
  core.db.write([&](Database& db) {
    auto stmt = db.prepare(
        "UPDATE chat_messages SET status = ?2 WHERE msg_id = ?1 AND conv_key = ?3 AND from_id = ?4");
    if (!stmt) return;
    stmt->bind(1, std::string_view(ack.content))
        .bind(2, std::string_view("delivered"))
        .bind(3, std::string_view(key))
        .bind(4, std::string_view(core.device_id));
    (void)stmt->run();
  });
}

void take_message(AppCore& core, const ChatLink& link, const ChatMessage& received) {
  // The copy carries the delivered status into storage and the event, while the ack below uses the
  // received fields.
  ChatMessage copy = received;
  copy.status = "delivered";
  std::optional<std::string> path;
  // A local path is attached only to cards about files this device sent to the link's peer.
  if (copy.fileMetadata) path = sent_file_path(core, copy.fileMetadata->fileId, link.peer_id);
  (void)save_chat_message(core.db, copy, path);
  emit_chat_message(core, std::move(copy));

  // A card about a file this device sent comes from itself: nobody to acknowledge to.
  if (received.from == core.device_id) return;
  ChatMessage ack;
  ack.msgId = new_uuid_v4();
  ack.type = ChatMessageType::Ack;
  ack.from = core.device_id;
  ack.to = received.from;
  // The ack's content is the acknowledged msgId, which mark_delivered on the other side matches
  // against msg_id.
  ack.content = received.msgId;
  ack.timestamp = now_ms();
  (void)send_to_peer(received.from, chat_frame_text(ack));
}

void take_presence(AppCore& core, const ChatMessage& m) {
  auto device = announced_device(m);
  if (!device) return;
  // A truthy answer from verify_pinned_fingerprint leaves the device unmerged.
  if (verify_pinned_fingerprint(core.db, device->id, device->publicKeyFingerprint)) return;
  upsert_requesting_peer(core, std::move(*device));
}

}  // namespace

// Links to unnamed callers carry ids of the form "anon-{address}", so this prefix marks them.
bool is_anonymous_chat_peer(std::string_view peer_id) { return peer_id.starts_with("anon-"); }

void handle_chat_frame(AppCore& core, std::string_view text, const ChatLink& link) {
  auto parsed = parse_chat_message(text);
  if (!parsed) {
    auto entry = new_log_entry("WSS", "IN", "WS_MESSAGE");
    entry.fromEndpoint = link.endpoint;
    entry.status = "ERROR";
    entry.summary = "收到无法解析的聊天帧";
    push_protocol_log(core, std::move(entry));
    return;
  }
  const ChatMessage& m = *parsed;
  // This check runs before stranger_refusal, so frames dropped here never spend a stranger's
  // budget.
  if (!fits_link(core, link, m)) {
    log_frame(core, link, m, "ERROR", "：不属于本信道的会话，已丢弃");
    return;
  }
  // Not acknowledged either: the sender keeps the message as not delivered.
  if (auto refusal = stranger_refusal(core, link, m, text.size())) {
    log_frame(core, link, m, "ERROR", *refusal);
    return;
  }
  log_frame(core, link, m, "OK", "");
  switch (m.type) {
    case ChatMessageType::Text:
    case ChatMessageType::FileCard: take_message(core, link, m); break;
    case ChatMessageType::Ack:
      mark_delivered(core, m);
      // The ack is also emitted as a chat-message event, so listeners see delivery.
      emit_chat_message(core, m);
      break;
    case ChatMessageType::Typing: emit_event(core, "chat-typing", Json(m.from)); break;
    case ChatMessageType::Presence: take_presence(core, m); break;
  }
}

}  // namespace corvanta
