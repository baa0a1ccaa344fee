/*
 * Turns a typed address into a probed device and keeps the peer map's manual entries in step with
 * the answers. parse_dotted_quad vets the text before any request is built. probe_manual_peer
 * posts this device's record to /api/probe, then checks the reply's status, JSON, device record
 * and pinned fingerprint, returning either a device or a ProbeFailure and recording nothing.
 * probe_manual_row and reprobe_manual_peers are the callers that write: under the peer table's
 * write lock they erase manual entries at the probed ip and port, then upsert the answering
 * device.
 */
#include "core/discovery/probe_client.hpp"

#include "core/net/http_client.hpp"
#include "core/state/app_core.hpp"
#include "core/state/peers.hpp"
#include "core/state/store.hpp"

namespace corvanta {

namespace asio = boost::asio;

Result<std::array<std::uint8_t, 4>> parse_dotted_quad(std::string_view text) {
  std::array<std::uint8_t, 4> parts{};
  std::size_t pos = 0;
  for (std::size_t i = 0; i < 4; ++i) {
    if (i > 0) {
      if (pos >= text.size() || text[pos] != '.') return fail("IP 地址须为四段以点分隔的十进制数 (0~255)");
      ++pos;
    }
    const std::size_t start = pos;
    unsigned value = 0;
    while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9' && pos - start < 4) {
      value = value * 10 + static_cast<unsigned>(text[pos] - '0');
      ++pos;
    }
    const std::size_t digits = pos - start;
    if (digits == 0 || digits > 3 || value > 255) return fail("IP 地址须为四段以点分隔的十进制数 (0~255)");
    // A lone "0" passes, but "01" or "007" is refused.
    if (digits > 1 && text[start] == '0') return fail("IP 地址的各段不能有前导零");
    parts[i] = static_cast<std::uint8_t>(value);
  }
  if (pos != text.size()) return fail("IP 地址须为四段以点分隔的十进制数 (0~255)");
  return parts;
}

asio::awaitable<std::expected<DeviceInfo, ProbeFailure>> probe_manual_peer(AppCore& core, std::string ip,
                                                                           std::uint16_t port,
                                                                           std::chrono::milliseconds timeout) {
  using Failed = std::unexpected<ProbeFailure>;
  // The text is checked before anything is sent: the client only ever sees a numeric address.
  auto quad = parse_dotted_quad(ip);
  // A malformed address is reported under the same kind as a host that cannot be reached.
  if (!quad) co_return Failed({ProbeFailureKind::Unreachable, quad.error().message()});

  Json body = Json::object();
  body["sender"] = device_info_value(self_device_info(core));
  body["senderId"] = core.device_id;
  // Since the parse accepted only four plain decimal parts, `ip` can go into the URL as written.
  auto request = new_request(*core.http_client, "POST", "http://" + ip + ":" + std::to_string(port) + "/api/probe");
  request = with_timeout(with_json_body(add_version_header(std::move(request), "1"), body), timeout);
  // The same limit covers the connect phase as well as the whole exchange.
  request = with_connect_timeout(std::move(request), timeout);

  auto reply = co_await core.http_client->send(std::move(request));
  if (!reply) co_return Failed({ProbeFailureKind::Unreachable, reply.error().full()});
  if (reply->status < 200 || reply->status > 299) {
    co_return Failed({ProbeFailureKind::HttpStatus, status_with_reason(reply->status)});
  }
  auto value = parse_strict(reply->body);
  if (!value) co_return Failed({ProbeFailureKind::NotJson, value.error().full()});

  // The value stays null when the body is not an object or has no "device" key, so
  // device_info_from_value produces the BadDevice error.
  Json device_value = nullptr;
  if (value->is_object()) {
    if (auto it = value->find("device"); it != value->end()) device_value = *it;
  }
  auto device = device_info_from_value(device_value);
  if (!device) co_return Failed({ProbeFailureKind::BadDevice, device.error().full()});
  // Whoever answers at this address must hold the key this id was paired with.
  if (auto refusal = verify_pinned_fingerprint(core.db, device->id, device->publicKeyFingerprint)) {
    co_return Failed({ProbeFailureKind::Pinned, *refusal});
  }
  // The address and port used to reach the device replace whatever its answer claimed.
  device->ip = std::move(ip);
  device->port = port;
  device->isManual = true;
  co_return *std::move(device);
}

DeviceInfo manual_peer_placeholder(std::string_view ip, std::uint16_t port, std::string_view name) {
  DeviceInfo d;
  d.id = "manual-" + std::string(ip) + "-" + std::to_string(port);
  d.name = std::string(name);
  d.type = DeviceType::Unknown;
  d.ip = std::string(ip);
  d.port = port;
  d.publicKeyFingerprint = "SHA256:未知（尚未握手）";
  d.isManual = true;
  return d;
}

asio::awaitable<bool> probe_manual_row(std::shared_ptr<AppCore> core, ManualPeerRow row,
                                       std::chrono::milliseconds timeout) {
  auto device = co_await probe_manual_peer(*core, row.ip, row.port, timeout);
  if (!device) co_return false;
  core->peers.write([&](PeerTable& table) {
    for (auto it = table.listed.begin(); it != table.listed.end();) {
      const DeviceInfo& p = it->second;
      // Only entries with a different id are removed. The answering device's own earlier entry
      // stays, so the upsert below refreshes it.
      const bool placeholder = p.isManual && p.ip == row.ip && p.port == row.port && p.id != device->id;
      it = placeholder ? erase_peer_entry(table, it) : std::next(it);
    }
  });
  upsert_peer(*core, std::move(*device));
  co_return true;
}

asio::awaitable<void> reprobe_manual_peers(std::shared_ptr<AppCore> core) {
  // Rows are probed one after another, each awaited in turn.
  for (const auto& row : list_manual_peer_rows(core->db)) {
    upsert_peer(*core, manual_peer_placeholder(row.ip, row.port, row.name));
    // A peer answering with another device's id is worth telling; silence otherwise, the
    // placeholder stays.
    auto device = co_await probe_manual_peer(*core, row.ip, row.port, kReprobeTimeout);
    if (!device) {
      // Only a pin mismatch is shown; other failures leave the placeholder silently.
      if (device.error().kind == ProbeFailureKind::Pinned) emit_toast(*core, {"error", device.error().cause});
      continue;
    }
    core->peers.write([&](PeerTable& table) {
      for (auto it = table.listed.begin(); it != table.listed.end();) {
        const DeviceInfo& p = it->second;
        // Unlike probe_manual_row, every manual entry at the address is erased, including the
        // placeholder just upserted. The device is then inserted fresh.
        it = p.isManual && p.ip == row.ip && p.port == row.port ? erase_peer_entry(table, it) : std::next(it);
      }
    });
    upsert_peer(*core, std::move(*device));
  }
}

}  // namespace corvanta
