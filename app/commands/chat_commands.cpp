/*
 * Implements the five chat commands and registers them. send_chat and send_typing run as tasks
 * that await send_chat_frame on the shared core, while the others work at once on the core's
 * database or chat channel. Each finds its peer by id among the known peers, and a peer that is
 * not there gives an error, or null for typing.
 */
#include "app/commands/chat_commands.hpp"

#include "app/commands/registry.hpp"
#include "core/chat/chat_channel.hpp"
#include "core/state/app_core.hpp"
#include "core/state/peers.hpp"
#include "core/state/protocol_log.hpp"
#include "core/state/store.hpp"
#include "core/util/encoding.hpp"
#include "core/util/ids.hpp"

namespace corvanta {
namespace {

// The window passed to load_chat_history.
constexpr std::int64_t kHistoryWindow = 300;

boost::asio::awaitable<CommandReply> send_chat(Arguments args) {
  auto core = args.shared_core();
  const std::string& peer_id = args.text("peerId");
  const std::string& text = args.text("text");
  // Text that trims to nothing is refused before anything is stored or sent.
  if (trim_unicode_whitespace(text).empty()) co_return CommandReply::error("消息内容为空");
  auto peer = get_peer(*core, peer_id);
  if (!peer) co_return CommandReply::error("对端不在当前发现列表中");

  ChatMessage message;
  message.msgId = new_uuid_v4();
  message.type = ChatMessageType::Text;
  message.from = core->device_id;
  message.to = peer_id;
  message.content = text;
  message.timestamp = now_ms();
  message.status = "sent";
  (void)save_chat_message(core->db, message, std::nullopt);

  // Storing came first, so a message refused here still stays in the stored history.
  const bool queued = co_await send_chat_frame(core, *peer, message);
  if (!queued) co_return CommandReply::error("消息未能送达 " + peer->name + "（信道未连接）");

  // A protocol log entry is written only after the frame was queued.
  auto entry = new_log_entry("WSS", "OUT", "WS_MESSAGE");
  entry.toEndpoint = peer->ip + ":" + std::to_string(peer->port);
  entry.summary = "已发送文本消息给 " + peer->name;
  push_protocol_log(*core, std::move(entry));
  co_return reply_json(chat_message_json(message));
}

boost::asio::awaitable<CommandReply> send_typing(Arguments args) {
  auto core = args.shared_core();
  const std::string& peer_id = args.text("peerId");
  auto peer = get_peer(*core, peer_id);
  // An unknown peer is passed over quietly and the send result below is ignored, so every path of
  // this command answers null.
  if (!peer) co_return CommandReply::null();
  ChatMessage message;
  message.msgId = new_uuid_v4();
  message.type = ChatMessageType::Typing;
  message.from = core->device_id;
  message.to = peer_id;
  message.timestamp = now_ms();
  (void)co_await send_chat_frame(core, *peer, message);
  co_return CommandReply::null();
}

CommandReply get_chat_history(const Arguments& args) {
  AppCore& core = args.core();
  OJson out = OJson::array();
  for (const auto& item : load_chat_history(core.db, core.device_id, args.text("peerId"), kHistoryWindow)) {
    OJson entry = chat_message_json(item.message);
    // localPath is added only for items that carry one.
    if (item.localPath) entry["localPath"] = *item.localPath;
    out.push_back(std::move(entry));
  }
  return reply_json(out);
}

CommandReply clear_chat(const Arguments& args) {
  AppCore& core = args.core();
  auto done = delete_conversation(core.db, core.device_id, args.text("peerId"));
  if (!done) return CommandReply::error(done.error().message());
  return CommandReply::null();
}

CommandReply connect_chat(const Arguments& args) {
  // Answers null once ensure_chat_channel returns; a peer missing from the list gives an error
  // instead.
  auto peer = get_peer(args.core(), args.text("peerId"));
  if (!peer) return CommandReply::error("对端不在发现列表中");
  ensure_chat_channel(args.shared_core(), *peer);
  return CommandReply::null();
}

}  // namespace

// send_chat and send_typing are Task entries in the command table, matching their coroutine
// bodies; the other three are AtOnce.
void register_chat_commands(CommandRegistry& registry) {
  registry.add(CommandId::SendChat, &send_chat);
  registry.add(CommandId::SendTyping, &send_typing);
  registry.add(CommandId::GetChatHistory, &get_chat_history);
  registry.add(CommandId::ClearChat, &clear_chat);
  registry.add(CommandId::ConnectChat, &connect_chat);
}

}  // namespace corvanta
