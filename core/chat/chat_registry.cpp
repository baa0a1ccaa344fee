#include "core/chat/chat_registry.hpp"

namespace corvanta {

// No chat channels exist yet: every frame finds no connection.
bool send_to_peer(std::string_view, std::string) { return false; }

}  // namespace corvanta
