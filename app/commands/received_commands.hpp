#pragma once

namespace corvanta {

class CommandRegistry;

// accept_incoming, reject_incoming, list_received_files, delete_received_record, allow_preview,
// reveal_in_folder.
void register_received_commands(CommandRegistry& registry);

}  // namespace corvanta
