#pragma once

#include <string>
#include <string_view>

namespace corvanta {

struct AppCore;

// The connection a frame arrived on.
struct ChatLink {
  std::string peer_id;   // the device id it was opened for or by, or "anon-{address}"
  std::string endpoint;  // "ip:port" of the other end, for the protocol log
  std::string ip;        // the other end's address
};

bool is_anonymous_chat_peer(std::string_view peer_id);

// Handles one text frame of a chat connection: logs it, then stores, announces and acknowledges
// a text or file card, marks a message delivered on an ack, passes on typing, merges presence.
// A frame counts only for the conversation of this device and the connection's peer; any
// other is dropped with an "ERROR" entry. What a device that is not paired may store is
// bounded (the device's StrangerChatBudget); past it a message is refused the same way and
// not acknowledged. Never waits on the network.
void handle_chat_frame(AppCore& core, std::string_view text, const ChatLink& link);

}  // namespace corvanta
