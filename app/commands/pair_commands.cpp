/*
 * Commands for pairing and trust. Requesting and confirming a pair run as tasks that await the
 * pairing client. Untrusting and listing trusted devices run at once against the database and the
 * peer table.
 */
#include "app/commands/pair_commands.hpp"

#include "app/commands/registry.hpp"
#include "core/pairing/pair_client.hpp"
#include "core/pairing/pairing.hpp"
#include "core/state/app_core.hpp"
#include "core/state/peers.hpp"
#include "core/state/store.hpp"

namespace corvanta {
namespace {

boost::asio::awaitable<CommandReply> request_pair_command(Arguments args) {
  auto session = co_await request_pair(args.shared_core(), args.text("deviceId"));
  if (!session) co_return CommandReply::error(session.error().message());
  co_return reply_json(pair_session_json(*session, "requesting"));
}

boost::asio::awaitable<CommandReply> confirm_pair_command(Arguments args) {
  auto done = co_await confirm_pair(args.shared_core(), args.text("pairId"), args.boolean("accept"));
  if (!done) co_return CommandReply::error(done.error().message());
  co_return CommandReply::null();
}

CommandReply untrust_device(const Arguments& args) {
  AppCore& core = args.core();
  const std::string& id = args.text("deviceId");
  if (auto removed = delete_trusted_row(core.db, id); !removed) return CommandReply::error(removed.error().full());
  // The trusted row is deleted first. The listed peer, if there is one, then loses both its paired
  // and trusted flags, and the write returns whether it was found.
  const bool listed = core.peers.write([&](PeerTable& table) {
    auto it = table.listed.find(id);
    if (it == table.listed.end()) return false;
    it->second.isPaired = false;
    it->second.isTrusted = false;
    return true;
  });
  // No peers event goes out when the device is not in the table, since no listed peer changed.
  if (listed) emit_peers_updated(core);
  return CommandReply::null();
}

CommandReply list_trusted_devices(const Arguments& args) {
  AppCore& core = args.core();
  OJson list = OJson::array();
  for (const auto& row : list_trusted_rows(core.db)) {
    OJson view = OJson::object();
    view["deviceId"] = row.device_id;
    view["fingerprint"] = row.fingerprint;
    view["name"] = row.name;
    // Online means the device is in the peer table right now; a trusted device not discovered in
    // this run is listed as offline.
    view["online"] = get_peer(core, row.device_id).has_value();
    view["pairedAt"] = row.paired_at;
    list.push_back(std::move(view));
  }
  return reply_json(list);
}

}  // namespace

void register_pair_commands(CommandRegistry& registry) {
  registry.add(CommandId::RequestPair, &request_pair_command);
  registry.add(CommandId::ConfirmPair, &confirm_pair_command);
  registry.add(CommandId::UntrustDevice, &untrust_device);
  registry.add(CommandId::ListTrustedDevices, &list_trusted_devices);
}

}  // namespace corvanta
