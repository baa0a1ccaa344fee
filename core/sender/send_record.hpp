#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/net/http_client.hpp"
#include "core/sender/process_state.hpp"
#include "core/state/app_core.hpp"
#include "core/state/transfers.hpp"

namespace corvanta {

// Whether a send may still write the outgoing record it was started for.
enum class Ownership { Owned, Missing, Stale };

// Changes the record under the outgoing write lock when this send still owns it and emits
// "transfer-progress" with the copy after the lock is released. A missing record is left alone
// and the send goes on; a stale one tells the send to end.
template <class Change>
Ownership publish_owned(AppCore& core, const std::string& file_id, std::uint64_t generation, Change&& change) {
  std::optional<TransferTask> copy;
  auto owner = core.outgoing.write([&](auto& outgoing) {
    auto it = outgoing.find(file_id);
    if (it == outgoing.end()) return Ownership::Missing;
    if (it->second.send_generation != generation) return Ownership::Stale;
    change(it->second);
    copy = it->second;
    return Ownership::Owned;
  });
  if (copy) emit_transfer_progress(core, std::move(*copy));
  return owner;
}

// The record exists and belongs to a newer send.
bool is_stale(const AppCore& core, std::string_view file_id, std::uint64_t generation);
bool is_paused(AppCore& core, std::string_view file_id);

// "ip:port" of the peer (log endpoints, messages) and "http://ip:port".
std::string peer_endpoint(const DeviceInfo& peer);
std::string peer_base_url(const DeviceInfo& peer);

// A request to a peer with the version header and its deadlines.
ClientRequest peer_request(AppCore& core, std::string_view method, const std::string& url,
                           std::chrono::milliseconds timeout, const SendDeadlines& deadlines);

}  // namespace corvanta
