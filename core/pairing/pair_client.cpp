/*
 * Drives the requesting side of pairing over HTTP. It posts a "request" to a listed peer and turns
 * the reply into a stored pending pairing that carries the peer's check code. Later it posts this
 * user's "confirm" decision back. Both posts go through pair_post, which applies the process-wide
 * deadlines, and each step is written to the protocol log. A pairing settles only through
 * finish_pairing. confirm_pair calls it with a copy read after the post, because the other
 * device's decision may have been recorded meanwhile.
 */
#include "core/pairing/pair_client.hpp"

#include "core/http/peer_api.hpp"
#include "core/net/http_client.hpp"
#include "core/pairing/pair_route.hpp"
#include "core/pairing/pairing.hpp"
#include "core/state/app_core.hpp"
#include "core/state/event_sink.hpp"
#include "core/state/peers.hpp"
#include "core/state/protocol_log.hpp"
#include "core/util/encoding.hpp"

namespace corvanta {
namespace {

using SessionMap = std::unordered_map<std::string, PairSession>;

std::string endpoint_of(const DeviceInfo& d) { return d.ip + ":" + std::to_string(d.port); }

// Every pairing request has a deadline: a peer that takes the connection and never answers
// must not hold the command for ever.
ClientRequest pair_post(AppCore& core, const DeviceInfo& to, const PairRequestPayload& body) {
  // Read on every request, so deadlines set through pairing_process_state take effect on the next
  // post.
  const PairDeadlines deadlines = pairing_process_state().deadlines();
  auto request = new_request(*core.http_client, "POST", "http://" + endpoint_of(to) + "/api/pair");
  request = add_version_header(std::move(request), std::to_string(PROTOCOL_VERSION));
  request = with_connect_timeout(with_timeout(std::move(request), deadlines.request), deadlines.connect);
  return with_json_body(std::move(request), pair_request_json(body));
}

void log_out(AppCore& core, std::string status, std::string summary, std::string to = "-") {
  auto entry = set_log_status(new_log_entry("HTTP", "OUT", "POST /api/pair"), status);
  entry.toEndpoint = std::move(to);
  entry.summary = std::move(summary);
  push_protocol_log(core, std::move(entry));
}

}  // namespace

boost::asio::awaitable<Result<PairSession>> request_pair(std::shared_ptr<AppCore> core, std::string deviceId) {
  auto peer = get_peer(*core, deviceId);
  // Only peers in the discovery list can be asked this way; callers that already hold a DeviceInfo
  // use send_pair_request directly.
  if (!peer) co_return fail("对端不在发现列表中");
  co_return co_await send_pair_request(std::move(core), std::move(*peer));
}

boost::asio::awaitable<Result<PairSession>> send_pair_request(std::shared_ptr<AppCore> core, DeviceInfo peer) {
  PairRequestPayload body;
  body.action = "request";
  body.fromDevice = self_device_info(*core);
  body.toDeviceId = peer.id;
  const std::string endpoint = endpoint_of(peer);
  log_out(*core, "PENDING", "向 " + peer.name + " 发起配对请求", endpoint);

  auto reply = co_await core->http_client->send(pair_post(*core, peer, body));
  // A connection or deadline failure is returned without a protocol log entry; only a non-2xx
  // answer is logged.
  if (!reply) co_return fail("无法连接对端 " + endpoint + ": " + reply.error().full());
  if (reply->status < 200 || reply->status > 299) {
    std::string text = "对端拒绝配对 (" + status_with_reason(reply->status) + "): " + repair_utf8(reply->body);
    log_out(*core, "ERROR", text);
    co_return fail(std::move(text));
  }
  auto value = parse_strict(reply->body);
  if (!value) co_return fail("配对响应解析失败: " + value.error().full());
  auto answer = read_pair_response(*value);
  if (!answer) co_return fail("配对响应解析失败: " + answer.error().full());
  // A reply without a code leaves nothing for the user to compare, so no pairing is stored.
  if (!answer->code) co_return fail("对端未返回核对码");

  PairSession session;
  session.pairId = answer->pairId;
  session.targetDevice = std::move(peer);
  session.code = *answer->code;
  // Our own clock, not the peer's: a peer whose clock runs behind would otherwise void the
  // pairing before the user could look at the code.
  session.expiresAt = pairing_process_state().now_ms() + kPairLifetimeMs;
  // Stored before the event is emitted, so a decision taken on the prompt finds the pairing
  // already recorded.
  store_requested_session(core, session);

  log_out(*core, "OK", "配对握手成功，核对码 " + session.code, endpoint);
  emit_event(*core, "pair-prompt", pair_session_value(session, "requesting"));
  co_return session;
}

boost::asio::awaitable<Result<void>> confirm_pair(std::shared_ptr<AppCore> core, std::string pairId, bool accept) {
  // Recorded as this side's decision with no address check; a refusal already settles the pairing
  // as rejected.
  auto decided = record_pair_decision(*core, pairId, true, accept);
  if (decided.found == DecisionFound::Missing) co_return fail(std::string(kPairUnknownText));
  if (decided.found == DecisionFound::Expired) co_return fail("配对会话已超时（60 秒）");
  const PairSession& copy = decided.session;

  PairRequestPayload body;
  body.action = "confirm";
  body.toDeviceId = copy.targetDevice.id;
  body.pairId = pairId;
  body.accept = accept;
  auto reply = co_await core->http_client->send(pair_post(*core, copy.targetDevice, body));
  // The delivery outcome is only logged: the local decision stays recorded and the call still
  // succeeds.
  if (!reply) {
    log_out(*core, "ERROR", "回传配对决定失败: " + reply.error().full());
  } else if (reply->status < 200 || reply->status > 299) {
    log_out(*core, "ERROR", "回传配对决定失败: HTTP " + status_with_reason(reply->status));
  } else {
    log_out(*core, "OK", std::string("已回传配对决定: ") + (accept ? "同意" : "拒绝"), endpoint_of(copy.targetDevice));
  }

  // The other device's decision may have come in meanwhile.
  auto now = core->pair_sessions.read([&](const SessionMap& sessions) -> std::optional<PairSession> {
    auto it = sessions.find(pairId);
    if (it == sessions.end()) return std::nullopt;
    return it->second;
  });
  // finish_pairing returns at once while either decision is still unknown, and only the call that
  // removes the record reports it.
  if (now) finish_pairing(*core, *now);
  co_return ok();
}

}  // namespace corvanta
