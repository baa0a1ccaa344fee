#pragma once

namespace corvanta {

class CommandRegistry;

// add_manual_peer, remove_manual_peer.
void register_manual_peer_commands(CommandRegistry& registry);

}  // namespace corvanta
