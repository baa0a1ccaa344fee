#pragma once

namespace corvanta {

struct AppConfig;
struct AppCore;
class CommandRegistry;

// get_config, set_config, get_protocol_logs, clear_protocol_logs.
void register_settings_commands(CommandRegistry& registry);

// Stores the settings. A failure keeps them in force in memory, as the commands answer,
// but the user is told with an error toast that carries the database's message.
void store_settings(AppCore& core, const AppConfig& config);

}  // namespace corvanta
