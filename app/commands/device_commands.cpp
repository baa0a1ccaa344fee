#include "app/commands/device_commands.hpp"

#include "app/commands/registry.hpp"
#include "app/commands/settings_commands.hpp"
#include "app/commands/visibility.hpp"
#include "core/state/app_core.hpp"
#include "core/state/peers.hpp"

namespace corvanta {
namespace {

CommandReply get_self_device(const Arguments& args) { return reply_json(device_info_json(self_device_info(args.core()))); }

CommandReply list_devices(const Arguments& args) { return CommandReply::value(device_list_json(list_peers(args.core()))); }

boost::asio::awaitable<CommandReply> set_discoverable(Arguments args) {
  auto core = args.shared_core();
  const bool visible = args.boolean("discoverable");
  AppConfig updated = core->config.write([&](AppConfig& current) {
    current.isDiscoverable = visible;
    return current;
  });
  store_settings(*core, updated);
  // Also when nothing changed: the user asked to be announced again.
  co_await announce_visibility(core, visible);
  co_return reply_json(config_json(updated));
}

}  // namespace

void register_device_commands(CommandRegistry& registry) {
  registry.add(CommandId::GetSelfDevice, &get_self_device);
  registry.add(CommandId::ListDevices, &list_devices);
  registry.add(CommandId::SetDiscoverable, &set_discoverable);
}

}  // namespace corvanta
