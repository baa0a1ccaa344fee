/*
 * Serves and encodes POST /api/pair. pair_handler reads the JSON body, decodes it with
 * read_pair_request and dispatches on `action`. "request" goes to open_pairing, which checks the
 * asker's pinned fingerprint and the pending bounds before opening a session with a fresh check
 * code. "confirm" goes to take_decision, which settles a pairing on behalf of the device at the
 * request's address. The `*_json` and `read_*` pairs convert request and answer, omitting absent
 * optionals when writing and treating null as absent when reading.
 */
#include "core/pairing/pair_route.hpp"

#include "core/http/peer_api.hpp"
#include "core/pairing/pairing.hpp"
#include "core/state/app_core.hpp"
#include "core/state/peers.hpp"
#include "core/state/protocol_log.hpp"
#include "core/state/store.hpp"

namespace corvanta {
namespace {

// A member that is absent or null is none; otherwise `read` decides.
template <class T, class Reader>
Result<void> optional_member(const Json& obj, std::string_view key, std::optional<T>& out, Reader read) {
  auto it = obj.find(key);
  // An explicit null is accepted like a missing key, so `"pairId": null` leaves the optional
  // empty.
  if (it == obj.end() || it->is_null()) return ok();
  auto v = read(*it, key);
  if (!v) return fail(v.error());
  out = std::move(*v);
  return ok();
}

Result<std::string> text_of(const Json& v, std::string_view key) { return read_string(v, key); }
Result<bool> flag_of(const Json& v, std::string_view key) { return read_bool(v, key); }
Result<std::int64_t> integer_of(const Json& v, std::string_view key) { return read_i64(v, key); }

Result<std::string> required_text(const Json& obj, std::string_view key) {
  auto it = obj.find(key);
  // Only absence is reported here; a present null or non-string value goes to read_string and is
  // judged there.
  if (it == obj.end()) return fail("missing field `" + std::string(key) + "`");
  return read_string(*it, key);
}

}  // namespace

OJson pair_request_json(const PairRequestPayload& p) {
  OJson j = OJson::object();
  j["action"] = p.action;
  if (p.fromDevice) j["fromDevice"] = device_info_json(*p.fromDevice);
  if (p.toDeviceId) j["toDeviceId"] = *p.toDeviceId;
  if (p.pairId) j["pairId"] = *p.pairId;
  if (p.accept) j["accept"] = *p.accept;
  return j;
}

Result<PairRequestPayload> read_pair_request(const Json& value) {
  // A non-object body is refused before any field is read, and the message names the kind found.
  if (!value.is_object()) return fail("invalid type: " + json_kind(value) + ", expected struct PairRequestPayload");
  PairRequestPayload p;
  auto action = required_text(value, "action");
  if (!action) return fail(action.error());
  p.action = std::move(*action);
  // Prefixes device errors with "fromDevice: " so the caller can tell which member failed.
  auto device = [](const Json& v, std::string_view) -> Result<DeviceInfo> {
    auto d = read_device_info(v);
    if (!d) return fail("fromDevice: " + d.error().full());
    return d;
  };
  if (auto r = optional_member(value, "fromDevice", p.fromDevice, device); !r) return fail(r.error());
  if (auto r = optional_member(value, "toDeviceId", p.toDeviceId, &text_of); !r) return fail(r.error());
  if (auto r = optional_member(value, "pairId", p.pairId, &text_of); !r) return fail(r.error());
  if (auto r = optional_member(value, "accept", p.accept, &flag_of); !r) return fail(r.error());
  return p;
}

OJson pair_response_json(const PairResponse& r) {
  OJson j = OJson::object();
  j["success"] = r.success;
  j["pairId"] = r.pairId;
  if (r.code) j["code"] = *r.code;
  j["status"] = r.status;
  if (r.expiresAt) j["expiresAt"] = *r.expiresAt;
  return j;
}

Result<PairResponse> read_pair_response(const Json& value) {
  if (!value.is_object()) return fail("invalid type: " + json_kind(value) + ", expected struct PairResponse");
  PairResponse r;
  auto success = value.find("success");
  if (success == value.end()) return fail("missing field `success`");
  auto flag = read_bool(*success, "success");
  if (!flag) return fail(flag.error());
  r.success = *flag;
  auto id = required_text(value, "pairId");
  if (!id) return fail(id.error());
  r.pairId = std::move(*id);
  auto status = required_text(value, "status");
  if (!status) return fail(status.error());
  r.status = std::move(*status);
  // `code` may be absent here; send_pair_request refuses such an answer itself.
  if (auto c = optional_member(value, "code", r.code, &text_of); !c) return fail(c.error());
  if (auto e = optional_member(value, "expiresAt", r.expiresAt, &integer_of); !e) return fail(e.error());
  return r;
}

namespace {

ServerResponse pair_answer(const PairResponse& r) { return ServerResponse::json(200, dump(pair_response_json(r))); }

ServerResponse open_pairing(const std::shared_ptr<AppCore>& core, const ServerRequest& request, DeviceInfo asker) {
  // The address comes from the connection, not the body, so the pairing records where the request
  // arrived from; fits and the later from_ip check both rely on it.
  const std::string ip = request.remote.ip_text();
  asker.ip = ip;
  // Any refusal text from the pinned-fingerprint check ends the request with 403 before anything
  // is stored.
  if (auto refusal = verify_pinned_fingerprint(core->db, asker.id, asker.publicKeyFingerprint)) {
    return api_error(403, *refusal);
  }
  // Checked again when the pairing is stored; this early look keeps a refused asker out of
  // the peer list.
  if (!pair_capacity_left(*core, ip)) return api_error(429, std::string(kPairBusyText));

  // The asker's word on trust and on being a manual peer counts for nothing: the prompt and
  // the later settlement show this device's own view.
  auto known = get_peer(*core, asker.id);
  asker.isManual = known && known->isManual;
  const bool trusted = get_trusted_device(core->db, asker.id).has_value();
  asker.isPaired = trusted;
  asker.isTrusted = trusted;
  // The asker is recorded as a peer only after both refusals above have passed.
  upsert_requesting_peer(*core, asker);

  std::string code = new_pair_code();
  auto session = open_pair_session(core, asker, code);
  // Can still refuse if other requests filled the bounds between the early check and this store.
  if (!session) return api_error(429, session.error().message());

  auto entry = set_log_status(new_log_entry("HTTP", "IN", "POST /api/pair"), "PENDING");
  entry.fromEndpoint = request.remote.to_string();
  entry.summary = asker.name + " 发起配对，核对码 " + code;
  push_protocol_log(*core, std::move(entry));

  // The status is "pending", and the generated code goes back to the asker so both sides hold the
  // same digits.
  return pair_answer({true, session->pairId, code, "pending", session->expiresAt});
}

ServerResponse take_decision(const std::shared_ptr<AppCore>& core, const ServerRequest& request,
                             const PairRequestPayload& body) {
  if (!body.pairId) return api_error(400, "缺少 pairId");
  const std::string from_ip = request.remote.ip_text();
  // A missing `accept` counts as a refusal. Passing the request's address means only the pairing's
  // device can settle it, and any failure is answered with 404.
  auto settled = settle_pair_session(core, *body.pairId, body.accept.value_or(false), from_ip);
  if (!settled) return api_error(404, settled.error().message());

  auto entry = new_log_entry("HTTP", "IN", "POST /api/pair");
  entry.fromEndpoint = request.remote.to_string();
  entry.summary = "对端配对决定: " + *settled;
  push_protocol_log(*core, std::move(entry));

  // The status echoes the decision that arrived, not whether the pairing has settled.
  return pair_answer({true, *body.pairId, std::nullopt, *settled, std::nullopt});
}

}  // namespace

boost::asio::awaitable<ServerResponse> pair_handler(std::shared_ptr<AppCore> core, ServerRequest& request) {
  auto json = read_json_body(request);
  // read_json_body yields either parsed JSON or a ready refusal, which is passed on unchanged.
  if (auto* refusal = std::get_if<ServerResponse>(&json)) co_return std::move(*refusal);
  auto body = read_pair_request(std::get<Json>(json));
  if (!body) co_return json_shape_refusal(body.error().full());

  if (body->action == "request") {
    if (!body->fromDevice) co_return api_error(400, "缺少 fromDevice");
    co_return open_pairing(core, request, std::move(*body->fromDevice));
  }
  if (body->action == "confirm") co_return take_decision(core, request, *body);
  co_return api_error(400, "未知 action: " + body->action);
}

}  // namespace corvanta
