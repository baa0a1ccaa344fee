/*
 * Serves POST /api/probe. read_probe_body accepts the body either as an object or as a positional
 * array. probe_handler parses it. When a sender record is present, the handler checks its pinned
 * fingerprint, stamps it with the connecting address, takes the manual flag from this device's own
 * record, may schedule a confirmation back to a paired device, and upserts it. It then logs the
 * probe and answers with this device's record.
 */
#include "core/discovery/probe_route.hpp"

#include "core/discovery/address_check.hpp"
#include "core/http/peer_api.hpp"
#include "core/state/app_core.hpp"
#include "core/state/peers.hpp"
#include "core/state/store.hpp"

namespace corvanta {
namespace {

Result<void> read_sender_id(ProbeBody& body, const Json& v) {
  auto id = read_string(v, "senderId");
  if (!id) return fail(id.error());
  body.senderId = std::move(*id);
  return ok();
}

Result<void> read_sender(ProbeBody& body, const Json& v) {
  // A null sender counts the same as an absent one.
  if (v.is_null()) return ok();
  auto device = read_device_info(v);
  if (!device) return fail("sender: " + device.error().full());
  body.sender = std::move(*device);
  return ok();
}

}  // namespace

Result<ProbeBody> read_probe_body(const Json& value) {
  ProbeBody body;
  if (value.is_array()) {
    // The array form is [senderId, sender]. More than two elements is refused; fewer leaves the
    // missing fields at their defaults, an empty senderId and no sender.
    if (value.size() > 2) return fail("invalid length " + std::to_string(value.size()) + ", expected struct ProbeBody");
    if (value.size() > 0) {
      if (auto r = read_sender_id(body, value[0]); !r) return fail(r.error());
    }
    if (value.size() > 1) {
      if (auto r = read_sender(body, value[1]); !r) return fail(r.error());
    }
    return body;
  }
  if (!value.is_object()) return fail("invalid type: " + json_kind(value) + ", expected struct ProbeBody");
  // Missing keys are not errors, and only these two keys are looked at.
  if (auto it = value.find("senderId"); it != value.end()) {
    if (auto r = read_sender_id(body, *it); !r) return fail(r.error());
  }
  if (auto it = value.find("sender"); it != value.end()) {
    if (auto r = read_sender(body, *it); !r) return fail(r.error());
  }
  return body;
}

boost::asio::awaitable<ServerResponse> probe_handler(std::shared_ptr<AppCore> core, ServerRequest& request) {
  auto json = read_json_body(request);
  // read_json_body yields either a ready refusal or the parsed JSON.
  if (auto* refusal = std::get_if<ServerResponse>(&json)) co_return std::move(*refusal);
  auto body = read_probe_body(std::get<Json>(json));
  if (!body) co_return json_shape_refusal(body.error().full());

  const std::string ip = request.remote.ip_text();
  if (body->sender) {
    DeviceInfo asker = std::move(*body->sender);
    if (auto refusal = verify_pinned_fingerprint(core->db, asker.id, asker.publicKeyFingerprint)) {
      emit_toast(*core, {"error", *refusal});
      // On a mismatch the asker is not recorded; it gets a 403 and a toast is shown locally.
      auto answer = api_result_body(false, *refusal);
      answer.status = 403;
      co_return answer;
    }
    // The connection's address overrides any ip the asker claimed; the port stays as sent.
    asker.ip = ip;
    // Whether a peer is manual is this device's own choice, never the asker's word.
    auto known = get_peer(*core, asker.id);
    // An asker not yet known, or known as non-manual, is recorded as non-manual.
    asker.isManual = known && known->isManual;
    // A paired device asking from where it is not known is asked back, after this answer: it
    // may be waiting for it before it answers a probe of its own.
    if (!known_at(*core, asker.id, ip) && get_trusted_device(core->db, asker.id)) {
      confirm_paired_request_later(core, asker.id, ip, asker.port);
    }
    upsert_requesting_peer(*core, std::move(asker));
  }

  auto entry = new_log_entry("HTTP", "IN", "POST /api/probe");
  entry.fromEndpoint = request.remote.to_string();
  // The entry is logged even without a sender, and senderId may then be empty.
  entry.summary = "收到来自 " + body->senderId + " 的单播探测";
  push_protocol_log(*core, std::move(entry));

  Json answer = Json::object();
  answer["device"] = device_info_object(self_device_info(*core));
  answer["success"] = true;
  co_return ServerResponse::json(200, dump(answer));
}

}  // namespace corvanta
