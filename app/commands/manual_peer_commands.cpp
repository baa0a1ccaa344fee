/*
 * Commands that add and remove peers the user names by address. Adding is a task: it logs a
 * pending probe, awaits the probe, stores the peer row in the database, puts the device in the
 * peer table and logs the outcome. Removing runs at once and deletes the database row before it
 * touches the table. The add path holds a shared pointer to AppCore across its await.
 */
#include "app/commands/manual_peer_commands.hpp"

#include "app/commands/registry.hpp"
#include "core/discovery/probe_client.hpp"
#include "core/discovery/probe_route.hpp"
#include "core/state/app_core.hpp"
#include "core/state/peers.hpp"
#include "core/state/store.hpp"
#include "core/util/encoding.hpp"

namespace corvanta {
namespace {

// Every entry is logged as an outgoing HTTP POST to /api/probe; callers set toEndpoint where they
// know it.
ProtocolLogEntry probe_log_entry(std::string status, std::string summary) {
  auto entry = new_log_entry("HTTP", "OUT", "POST /api/probe");
  entry.status = std::move(status);
  entry.summary = std::move(summary);
  return entry;
}

// Probes a peer the user names by address, keeps it as a manual peer and answers its record.
boost::asio::awaitable<CommandReply> add_manual_peer(Arguments args) {
  auto core = args.shared_core();
  const std::string ip = args.text("ip");
  const std::uint16_t port = args.port("port");
  const std::string name = args.text("name");
  const std::string address = ip + ":" + std::to_string(port);

  auto pending = probe_log_entry("PENDING", "手动直连探测 " + address);
  pending.toEndpoint = address;
  push_protocol_log(*core, std::move(pending));

  // Only the Unreachable and Pinned failures leave an ERROR log entry. The other kinds only answer
  // with the error, so for them the pending entry is the last one logged.
  auto probed = co_await probe_manual_peer(*core, ip, port, kProbeRequestTimeout);
  if (!probed) {
    const ProbeFailure& failure = probed.error();
    switch (failure.kind) {
      case ProbeFailureKind::Unreachable: {
        std::string text = "无法连接 " + address + " —— " + failure.cause;
        push_protocol_log(*core, probe_log_entry("ERROR", text));
        co_return CommandReply::error(std::move(text));
      }
      case ProbeFailureKind::HttpStatus: co_return CommandReply::error("对端返回 HTTP " + failure.cause);
      case ProbeFailureKind::NotJson: co_return CommandReply::error(failure.cause);
      case ProbeFailureKind::BadDevice: co_return CommandReply::error("对端响应格式异常: " + failure.cause);
      case ProbeFailureKind::Pinned:
        push_protocol_log(*core, probe_log_entry("ERROR", failure.cause));
        co_return CommandReply::error(failure.cause);
    }
  }
  DeviceInfo device = std::move(*probed);

  // A blank name means "call it what it calls itself"; a given name is kept as typed.
  const std::string& row_name = trim_unicode_whitespace(name).empty() ? device.name : name;
  // The row is keyed by the address as typed. If storing fails, the peer table is left unchanged
  // and nothing more is logged.
  if (auto stored = add_manual_peer_row(core->db, ip, port, row_name); !stored) {
    co_return CommandReply::error(stored.error().full());
  }
  upsert_peer(*core, device);

  // This endpoint comes from the probed device's record, not from the typed ip and port.
  const std::string endpoint = device.ip + ":" + std::to_string(device.port);
  auto done = probe_log_entry("OK", "手动直连成功: " + device.name + " (" + endpoint + ")");
  done.toEndpoint = endpoint;
  push_protocol_log(*core, std::move(done));
  co_return reply_json(device_info_json(device));
}

CommandReply remove_manual_peer(const Arguments& args) {
  AppCore& core = args.core();
  const std::string& ip = args.text("ip");
  const std::uint16_t port = args.port("port");
  // A database failure returns before the table is touched, so the listed peers stay as they were.
  if (auto r = delete_manual_peer_row(core.db, ip, port); !r) return CommandReply::error(r.error().full());
  // Only what the user added goes: a peer discovery found at that address stays.
  core.peers.write([&](PeerTable& table) {
    for (auto it = table.listed.begin(); it != table.listed.end();) {
      const DeviceInfo& p = it->second;
      // The iterator returned by erase_peer_entry continues the walk.
      it = p.isManual && p.ip == ip && p.port == port ? erase_peer_entry(table, it) : std::next(it);
    }
  });
  // The update event goes out even when no listed peer matched.
  emit_peers_updated(core);
  return CommandReply::null();
}

}  // namespace

void register_manual_peer_commands(CommandRegistry& registry) {
  registry.add(CommandId::AddManualPeer, &add_manual_peer);
  registry.add(CommandId::RemoveManualPeer, &remove_manual_peer);
}

}  // namespace corvanta
