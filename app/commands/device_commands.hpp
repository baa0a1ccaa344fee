#pragma once

namespace corvanta {

class CommandRegistry;

// get_self_device, list_devices, set_discoverable.
void register_device_commands(CommandRegistry& registry);

}  // namespace corvanta
