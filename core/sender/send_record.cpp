/*
 * Helpers for a send: they test whether its outgoing record now belongs to a newer send or whether
 * its transfer is paused, and build peer URLs and version-stamped HTTP requests with the send's
 * deadlines.
 */
#include "core/sender/send_record.hpp"

#include "core/http/peer_api.hpp"

namespace corvanta {

bool is_stale(const AppCore& core, std::string_view file_id, std::uint64_t generation) {
  return core.outgoing.read([&](const auto& outgoing) {
    auto it = outgoing.find(std::string(file_id));
    // A missing record returns false; only a differing generation counts as stale.
    return it != outgoing.end() && it->second.send_generation != generation;
  });
}

bool is_paused(AppCore& core, std::string_view file_id) {
  return core.transfer_controls.read([&](const auto& controls) {
    auto it = controls.find(std::string(file_id));
    // A file with no control entry counts as not paused.
    return it != controls.end() && it->second.pause->load();
  });
}

std::string peer_endpoint(const DeviceInfo& peer) { return peer.ip + ":" + std::to_string(peer.port); }

std::string peer_base_url(const DeviceInfo& peer) { return "http://" + peer_endpoint(peer); }

ClientRequest peer_request(AppCore& core, std::string_view method, const std::string& url,
                           std::chrono::milliseconds timeout, const SendDeadlines& deadlines) {
  auto request = add_version_header(new_request(*core.http_client, method, url), std::to_string(PROTOCOL_VERSION));
  return with_connect_timeout(with_timeout(std::move(request), timeout), deadlines.connect);
}

}  // namespace corvanta
