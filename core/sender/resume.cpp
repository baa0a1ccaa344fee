/*
 * Restarts outgoing sends. resume_transfer_core checks the record and its peer, then gives the
 * record fresh controls and a new generation, so any older send of it finds itself stale, and
 * spawns a new send task. auto_resume_task sleeps out a simulated outage on the process clock,
 * then resumes each id in turn, logging failures and the end of the outage.
 */
#include <chrono>

#include "core/sender/outgoing.hpp"
#include "core/sender/send_record.hpp"
#include "core/state/peers.hpp"
#include "core/state/runtime.hpp"

namespace corvanta {

namespace asio = boost::asio;

Result<void> resume_transfer_core(const std::shared_ptr<AppCore>& core, std::string_view file_id) {
  const std::string id(file_id);
  auto record = core->outgoing.read([&](const auto& outgoing) -> std::optional<TransferTask> {
    auto it = outgoing.find(id);
    if (it == outgoing.end()) return std::nullopt;
    return it->second;
  });
  if (!record) return fail("任务不存在");
  // Only a completed record is refused; failed, cancelled or paused ones may all be resumed.
  if (record->status == TransferStatus::Completed) return fail("任务已完成");
  auto peer = get_peer(*core, record->toDeviceId);
  if (!peer) return fail("对端已离线，无法续传");

  // The controls are replaced rather than reused, so no flag left by the earlier run carries over
  // to the new send.
  core->transfer_controls.write([&](auto& controls) { controls.insert_or_assign(id, TransferControls{}); });
  record->status = TransferStatus::Negotiating;
  record->error.reset();
  record->send_generation = transfer_process_state().next_generation();
  upsert_transfer(*core, *record);
  // The send it replaces may be asleep: let it see at once that it is stale.
  transfer_process_state().transfers_changed.notify_all();
  spawn_on_runtime(*core, run_send_task(core, std::move(*record), std::move(*peer)));
  return ok();
}

asio::awaitable<void> auto_resume_task(std::vector<std::string> file_ids, std::shared_ptr<AppCore> core) {
  try {
    auto clock = transfer_process_state().clock();
    const SendClock::duration outage = std::chrono::milliseconds(2500);
    // The clock comes from the process state, so a test that installs its own clock passes the
    // outage without real waiting.
    co_await clock->sleep(outage);
    for (const auto& id : file_ids) {
      if (auto r = resume_transfer_core(core, id); !r) {
        auto entry = new_log_entry("FAULT", "OUT", "SIMULATE_OFFLINE");
        entry.summary = "任务 " + id + " 自动续传失败: " + r.error().message();
        entry.status = "ERROR";
        push_protocol_log(*core, std::move(entry));
      }
    }
    auto entry = new_log_entry("FAULT", "IN", "SIMULATE_OFFLINE");
    entry.summary = "网络已恢复，任务从断点自动续传";
    push_protocol_log(*core, std::move(entry));
  } catch (const std::exception& e) {
    auto entry = new_log_entry("FAULT", "OUT", "SIMULATE_OFFLINE");
    entry.summary = std::string("自动续传异常: ") + e.what();
    entry.status = "ERROR";
    push_protocol_log(*core, std::move(entry));
  }
}

}  // namespace corvanta
