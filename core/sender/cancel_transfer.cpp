/*
 * Cancels a transfer by id in either direction. An incoming one goes through cancel_incoming. An
 * unfinished outgoing one has its cancel flag raised, the sends waiting at the gate woken, its
 * peer told, and finally its record marked Cancelled. Any exception ends as an error toast.
 */
#include "core/sender/outgoing.hpp"
#include "core/sender/send_record.hpp"
#include "core/server/receive.hpp"
#include "core/state/peers.hpp"

namespace corvanta {

namespace asio = boost::asio;

asio::awaitable<void> cancel_transfer(std::shared_ptr<AppCore> core, std::string file_id) {
  try {
    const bool incoming = core->incoming.read([&](const IncomingMap& m) { return m.contains(file_id); });
    if (incoming) cancel_incoming(*core, file_id);

    struct Outgoing {
      TransferStatus status;
      std::string to_device_id;
    };
    auto outgoing = core->outgoing.read([&](const auto& m) -> std::optional<Outgoing> {
      auto it = m.find(file_id);
      if (it == m.end()) return std::nullopt;
      return Outgoing{it->second.status, it->second.toDeviceId};
    });
    // A finished send keeps its outcome: there is nothing left to stop.
    if (!outgoing || is_finished(outgoing->status)) co_return;

    // Only read access to the map is taken, because the flag is set through the control's pointer
    // and the map itself does not change.
    core->transfer_controls.read([&](const auto& controls) {
      auto it = controls.find(file_id);
      if (it != controls.end()) it->second.cancel->store(true);
    });
    // Wakes every send waiting at the gate, so the cancelled one leaves it at once rather than
    // after its poll interval.
    transfer_process_state().transfers_changed.notify_all();

    if (auto peer = get_peer(*core, outgoing->to_device_id)) {
      const auto deadlines = transfer_process_state().deadlines();
      // The peer's reply is ignored: the local record is cancelled whether or not the peer heard.
      auto request = peer_request(*core, "POST", peer_base_url(*peer) + "/api/cancel/" + file_id, deadlines.cancel, deadlines);
      (void)co_await core->http_client->send(std::move(request));
    }

    std::optional<TransferTask> copy;
    core->outgoing.write([&](auto& m) {
      auto it = m.find(file_id);
      // The send may have finished while the peer was told.
      if (it == m.end() || is_finished(it->second.status)) return;
      it->second.status = TransferStatus::Cancelled;
      it->second.speedBps = 0;
      it->second.etaSeconds = 0;
      copy = it->second;
    });
    if (copy) emit_transfer_progress(*core, std::move(*copy));
  } catch (const std::exception& e) {
    emit_toast(*core, {"error", std::string("取消任务失败: ") + e.what()});
  }
}

}  // namespace corvanta
