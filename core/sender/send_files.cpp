/*
 * Creates outgoing transfers and runs each one. send_files_core turns each regular file into a
 * record with a fresh id, generation and controls, stores it, and spawns run_send_task without
 * waiting. run_send_task waits at the three-place gate, leaving early if the record was cancelled
 * or resumed elsewhere. It then runs send_one_file, frees its place, and writes the final status
 * only while the record still carries its generation.
 */
#include <sys/stat.h>

#include <chrono>
#include <string_view>

#include "core/files/file_utils.hpp"
#include "core/sender/outgoing.hpp"
#include "core/sender/send_record.hpp"
#include "core/state/peers.hpp"
#include "core/state/runtime.hpp"
#include "core/util/ids.hpp"

namespace corvanta {
namespace {

namespace asio = boost::asio;

// How often a send waiting at the gate looks again when nothing wakes it.
constexpr auto kGatePoll = std::chrono::milliseconds(300);

// Takes the last path component once trailing slashes are dropped. For example, "/a/b/" gives "b",
// while "/" or an empty path gives "unnamed".
std::string file_name_of(std::string_view path) {
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  auto slash = path.rfind('/');
  std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  return name.empty() ? std::string("unnamed") : std::string(name);
}

// Writes a final status when this send still owns the record.
void settle(AppCore& core, const TransferTask& task, TransferStatus status, std::optional<std::string> error) {
  publish_owned(core, task.fileId, task.send_generation, [&](TransferTask& t) {
    t.status = status;
    if (error) t.error = *error;
    t.speedBps = 0;
    t.etaSeconds = 0;
  });
}

void record_failure(AppCore& core, const TransferTask& task, const std::string& message) {
  // A send replaced by a resume stays silent, so no log, toast or Failed status lands on the newer
  // send's record.
  if (is_stale(core, task.fileId, task.send_generation)) return;
  auto entry = new_log_entry("HTTP", "OUT", "TRANSFER");
  entry.summary = message;
  entry.status = "ERROR";
  push_protocol_log(core, std::move(entry));
  emit_toast(core, {"error", message});
  settle(core, task, TransferStatus::Failed, message);
}

}  // namespace

std::vector<TransferTask> send_files_core(std::shared_ptr<AppCore> core, std::vector<std::string> paths,
                                          DeviceInfo target, std::uint64_t chunk_size) {
  std::vector<TransferTask> created;
  const DeviceInfo self = self_device_info(*core);  // once: it lists the interfaces
  for (auto& path : paths) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
      emit_toast(*core, {"error", "无法读取文件: " + path});
      continue;
    }
    if (S_ISDIR(st.st_mode)) {
      emit_toast(*core, {"error", "跳过目录: " + path});
      continue;
    }
    // A pipe or a device would never end its digest.
    if (!S_ISREG(st.st_mode)) {
      emit_toast(*core, {"error", "无法读取文件: " + path});
      continue;
    }
    const auto size = static_cast<std::uint64_t>(st.st_size);

    TransferTask task;
    task.fileId = new_uuid_v4();
    task.fileName = file_name_of(path);
    task.fileSize = size;
    task.fileType = mime_for_name(task.fileName);
    task.chunkSize = chunk_size;
    // Rounds up, with at least one chunk so an empty file still sends one. For example, 10 MiB in
    // 4 MiB chunks gives 2 + 1 = 3.
    task.totalChunks = std::max<std::uint64_t>(1, size / chunk_size + (size % chunk_size != 0));
    task.fromDeviceId = self.id;
    task.fromDeviceName = self.name;
    task.toDeviceId = target.id;
    task.toDeviceName = target.name;
    task.direction = TransferDirection::Upload;
    task.status = TransferStatus::Negotiating;
    task.createdAt = next_created_at();
    task.localPath = path;
    task.send_generation = transfer_process_state().next_generation();

    // The controls exist before the record is published and the task spawned, so a cancel that
    // arrives at once finds a flag to set.
    core->transfer_controls.write([&](auto& controls) { controls.insert_or_assign(task.fileId, TransferControls{}); });
    upsert_transfer(*core, task);
    created.push_back(task);
    spawn_on_runtime(*core, run_send_task(core, std::move(task), target));
  }
  return created;
}

asio::awaitable<void> run_send_task(std::shared_ptr<AppCore> core, TransferTask task, DeviceInfo target) {
  auto& state = transfer_process_state();
  try {
    std::optional<SendGateSlot> slot;
    while (true) {
      // The epoch is read before the attempt and handed to wait, so a place freed between the
      // attempt and the wait still wakes this send.
      const auto seen = state.transfers_changed.epoch();
      slot = SendGateSlot::try_acquire(state);
      if (slot) break;
      // Left at the gate: the record belongs to whoever cancelled or resumed it. A wake-up
      // meant for a free place goes on to the next waiter.
      if (is_cancelled(*core, task.fileId) || is_stale(*core, task.fileId, task.send_generation)) {
        if (state.active_sends.load() < TransferProcessState::kMaxActiveSends) state.transfers_changed.notify_one();
        co_return;
      }
      co_await state.transfers_changed.wait(seen, kGatePoll);
    }

    auto result = co_await send_one_file(*core, task, target);
    // The place is handed back as soon as the send returns, before its outcome is recorded, so the
    // next waiter can start.
    slot->release();

    if (!result) {
      record_failure(*core, task, result.error().message());
      co_return;
    }
    switch (*result) {
      case SendOutcome::Completed:
      // Completed already wrote its status inside the send, and Superseded must leave the record
      // to the newer send.
      case SendOutcome::Superseded: break;
      case SendOutcome::Paused: settle(*core, task, TransferStatus::Paused, std::nullopt); break;
      case SendOutcome::Cancelled: settle(*core, task, TransferStatus::Cancelled, std::nullopt); break;
    }
  } catch (const std::exception& e) {
    record_failure(*core, task, std::string("发送任务异常: ") + e.what());
  }
}

}  // namespace corvanta
