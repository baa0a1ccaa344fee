#pragma once

namespace corvanta {

class CommandRegistry;

// request_pair, confirm_pair, untrust_device, list_trusted_devices.
void register_pair_commands(CommandRegistry& registry);

}  // namespace corvanta
