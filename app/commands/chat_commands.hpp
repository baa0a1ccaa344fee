#pragma once

namespace corvanta {

class CommandRegistry;

// send_chat, send_typing, get_chat_history, clear_chat, connect_chat.
void register_chat_commands(CommandRegistry& registry);

}  // namespace corvanta
