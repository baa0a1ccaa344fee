/*
 * Implements four device commands and registers them. Two answer at once from the core's peer list
 * and its own device info, while set_discoverable and refresh_probe_command run as tasks that
 * await network work.
 */
#include "app/commands/device_commands.hpp"

#include "app/commands/registry.hpp"
#include "app/commands/settings_commands.hpp"
#include "app/commands/visibility.hpp"
#include "core/discovery/discovery.hpp"
#include "core/state/app_core.hpp"
#include "core/state/peers.hpp"

namespace corvanta {
namespace {

CommandReply get_self_device(const Arguments& args) { return reply_json(device_info_json(self_device_info(args.core()))); }

CommandReply list_devices(const Arguments& args) { return CommandReply::value(device_list_json(list_peers(args.core()))); }

boost::asio::awaitable<CommandReply> set_discoverable(Arguments args) {
  auto core = args.shared_core();
  const bool visible = args.boolean("discoverable");
  // The new config is built under config.write and returned as a copy, so it is stored and
  // answered as it stood right after this change.
  AppConfig updated = core->config.write([&](AppConfig& current) {
    current.isDiscoverable = visible;
    return current;
  });
  store_settings(*core, updated);
  // Also when nothing changed: the user asked to be announced again.
  co_await announce_new_visibility(core, visible);
  co_return reply_json(config_json(updated));
}

// Probes the network three times, then answers the peer list.
boost::asio::awaitable<CommandReply> refresh_probe_command(Arguments args) {
  // Uses the process-wide DiscoveryState, and its result goes out as the reply's JSON text
  // unchanged.
  co_return CommandReply::value(co_await refresh_probe(args.shared_core(), DiscoveryState::instance()));
}

}  // namespace

void register_device_commands(CommandRegistry& registry) {
  registry.add(CommandId::GetSelfDevice, &get_self_device);
  registry.add(CommandId::ListDevices, &list_devices);
  registry.add(CommandId::SetDiscoverable, &set_discoverable);
  registry.add(CommandId::RefreshProbe, &refresh_probe_command);
}

}  // namespace corvanta
