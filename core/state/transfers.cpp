#include "core/state/transfers.hpp"

#include <system_error>

#include "core/state/app_core.hpp"

namespace corvanta {

void EndedTransfers::put(const std::string& file_id, EndedTransfer ended) {
  if (by_id_.insert_or_assign(file_id, std::move(ended)).second) {
    order_.push_back(file_id);
    if (order_.size() > kCapacity) {
      by_id_.erase(order_.front());
      order_.pop_front();
    }
  }
}

std::optional<EndedTransfer> EndedTransfers::find(std::string_view file_id) const {
  auto it = by_id_.find(std::string(file_id));
  if (it == by_id_.end()) return std::nullopt;
  return it->second;
}

Result<void> open_locked_file(LockedFile& file) {
  if (file.handle.valid()) return ok();
  // The file becomes the user's received file: ordinary permissions (the folder is private).
  auto opened = platform::open_or_create(file.path, 0666);
  if (!opened) return fail(opened.error());
  if (auto r = platform::presize(*opened, file.size); !r) return fail(r.error());
  file.handle = std::move(*opened);
  return ok();
}

void upsert_transfer(AppCore& core, TransferTask task) {
  core.outgoing.write([&](auto& outgoing) { outgoing.insert_or_assign(task.fileId, task); });
  emit_task_event(core, "transfer-progress", std::move(task));
}

void remove_transfer(AppCore& core, std::string_view file_id) {
  const std::string id(file_id);
  core.outgoing.write([&](auto& outgoing) {
    auto it = outgoing.find(id);
    if (it != outgoing.end() && is_finished(it->second.status)) outgoing.erase(it);
  });
  auto removed = core.incoming.write([&](IncomingMap& incoming) -> std::optional<IncomingSession> {
    auto it = incoming.find(id);
    if (it == incoming.end() || !is_finished(it->second.task.status)) return std::nullopt;
    return remove_incoming_session(incoming, id);
  });
  if (removed) {
    // A finished session's temporary file has no further use; a filed one is already gone.
    std::error_code ec;
    std::filesystem::remove(removed->temp_path, ec);
  }
}

std::optional<IncomingSession> remove_incoming_session(IncomingMap& incoming, std::string_view file_id) {
  auto it = incoming.find(std::string(file_id));
  if (it == incoming.end()) return std::nullopt;
  IncomingSession session = std::move(it->second);
  incoming.erase(it);
  return session;
}

void emit_task_event(AppCore& core, std::string_view event, TransferTask task) {
  emit_event(core, event, transfer_task_value(task));
}

void emit_transfer_progress(AppCore& core, TransferTask task) {
  emit_task_event(core, "transfer-progress", std::move(task));
}

bool is_cancelled(AppCore& core, std::string_view file_id) {
  return core.transfer_controls.read([&](const auto& controls) {
    auto it = controls.find(std::string(file_id));
    return it != controls.end() && it->second.cancel->load();
  });
}

void request_pause(AppCore& core, std::string_view file_id) {
  core.transfer_controls.read([&](const auto& controls) {
    auto it = controls.find(std::string(file_id));
    if (it != controls.end()) it->second.pause->store(true);
  });
}

}  // namespace corvanta
