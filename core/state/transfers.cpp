/*
 * Keeps the bookkeeping around transfers: a bounded record of ended incoming transfers, the pool
 * of temporary files held open for incoming chunks, and helpers that upsert, remove and signal
 * transfers in AppCore's outgoing, incoming and control maps. OpenFiles keeps a newest-first list
 * of weak references. A write opens its file through open and then reports it with used, which
 * moves the file to the front and closes whatever falls past capacity. Sessions leave the incoming
 * map under its write lock, and their temporary files are deleted only after that lock is
 * released.
 */
#include "core/state/transfers.hpp"

#include <cerrno>
#include <functional>
#include <system_error>
#include <vector>

#include "core/state/app_core.hpp"

namespace corvanta {

// insert_or_assign reports whether the id was new, and only a new id joins order_, so a repeated
// put replaces the ending without moving its place in line. Past kCapacity the oldest id leaves
// both containers; for example, the 1025th distinct id drops the first.
void EndedTransfers::put(const std::string& file_id, EndedTransfer ended) {
  if (by_id_.insert_or_assign(file_id, std::move(ended)).second) {
    order_.push_back(file_id);
    if (order_.size() > kCapacity) {
      by_id_.erase(order_.front());
      order_.pop_front();
    }
  }
}

// Returns a copy, so the caller keeps the ending even if a later put evicts the entry.
std::optional<EndedTransfer> EndedTransfers::find(std::string_view file_id) const {
  auto it = by_id_.find(std::string(file_id));
  if (it == by_id_.end()) return std::nullopt;
  return it->second;
}

// EMFILE is the per-process limit and ENFILE the system-wide one.
bool is_descriptor_shortage(const Error& error) {
  const int err = error.os_error();
  return err == EMFILE || err == ENFILE;
}

namespace {

Result<void> open_file(LockedFile& file) {
  // Made by the offer; once a cancel has deleted it, a late chunk must not make it again.
  auto opened = platform::open_read_write(file.path);
  if (!opened) return fail(opened.error());
  // presized stays true after the handle is later closed, so a reopen does not presize again. The
  // handle is stored only after both steps succeed.
  if (!file.presized) {
    if (auto r = platform::presize(*opened, file.size); !r) return fail(r.error());
    file.presized = true;
  }
  file.handle = std::move(*opened);
  return ok();
}

// The caller holds the file's mutex.
void close_file(LockedFile& file) {
  // A file that is already closed is left alone, so a second close does nothing.
  if (!file.handle.valid()) return;
  file.handle = platform::FileHandle();
  file.digest.idle();
}

}  // namespace

// last_used is refreshed even when the file is already open, so close_idle measures from the
// latest open or write. On EMFILE or ENFILE it closes every other listed file it can lock,
// skipping this one, whose mutex the caller holds, and tries once more. Any other error, or a
// second failure, goes back to the caller.
Result<void> OpenFiles::open(LockedFile& file) {
  file.last_used = std::chrono::steady_clock::now();
  if (file.handle.valid()) return ok();
  auto opened = open_file(file);
  if (opened || !is_descriptor_shortage(opened.error())) return opened;
  close_unused([](const LockedFile&) { return true; }, &file);
  return open_file(file);
}

// Drops expired entries and any earlier entry for the same file, then puts the file in front; with
// capacity 16, a seventeenth file pushes the back one out. Files to close are collected under
// mutex_ and closed after it is released, each under its own mutex, which waits for any write
// under way on that file.
void OpenFiles::used(const std::shared_ptr<LockedFile>& file) {
  std::vector<std::shared_ptr<LockedFile>> over;
  {
    std::lock_guard lock(mutex_);
    std::erase_if(order_, [&](const std::weak_ptr<LockedFile>& w) {
      auto f = w.lock();
      return !f || f == file;
    });
    order_.push_front(file);
    while (order_.size() > capacity_) {
      if (auto f = order_.back().lock()) over.push_back(std::move(f));
      order_.pop_back();
    }
  }
  // Off the list, then closed (close_idle closes but never unlists): an open file is listed,
  // except for a moment between its open and its writer's call here.
  for (auto& f : over) {
    std::lock_guard lock(f->mutex);
    close_file(*f);
  }
}

// Takes strong references under the list mutex, so callers can lock and close files after
// releasing it. Entries whose file no longer exists are left out.
std::vector<std::shared_ptr<LockedFile>> OpenFiles::listed() {
  std::lock_guard lock(mutex_);
  std::vector<std::shared_ptr<LockedFile>> out;
  for (const auto& w : order_) {
    if (auto f = w.lock()) out.push_back(std::move(f));
  }
  return out;
}

void OpenFiles::close_idle(std::chrono::steady_clock::time_point before) {
  close_unused([&](const LockedFile& f) { return f.last_used <= before; });
}

// Works on a snapshot from listed(), so files listed afterwards are not considered. A file busy
// with a write is passed over rather than waited for, and stays open.
void OpenFiles::close_unused(const std::function<bool(const LockedFile&)>& pick, const LockedFile* skip) {
  for (auto& f : listed()) {
    if (f.get() == skip) continue;
    // A file being written is in use; and a caller holding one lock must never wait for another.
    std::unique_lock lock(f->mutex, std::try_to_lock);
    if (lock && pick(*f)) close_file(*f);
  }
}

// retired is set before the lock attempt, so a writer currently holding the mutex finds it set
// when it next checks. If the lock is busy, the file is not closed here.
void retire_file(LockedFile& file) {
  file.retired = true;
  std::unique_lock lock(file.mutex, std::try_to_lock);
  if (lock) close_file(file);
}

// Blocks until the current holder releases the mutex, then sets retired and closes the file under
// it.
void retire_file_waiting(LockedFile& file) {
  std::lock_guard lock(file.mutex);
  file.retired = true;
  close_file(file);
}

void discard_temp_file(const IncomingSession& session) {
  if (session.file) retire_file(*session.file);
  std::error_code ec;
  // The error_code overload keeps a missing or undeletable temporary file from throwing, and the
  // failure is ignored.
  std::filesystem::remove(session.temp_path, ec);
}

// The map stores a copy and the event takes the moved original, so both carry the same state.
void upsert_transfer(AppCore& core, TransferTask task) {
  core.outgoing.write([&](auto& outgoing) { outgoing.insert_or_assign(task.fileId, task); });
  emit_task_event(core, "transfer-progress", std::move(task));
}

// Each map is checked under its own write lock. An unfinished transfer stays, and so does an
// incoming one being filed, whose temporary file belongs to the mover.
void remove_transfer(AppCore& core, std::string_view file_id) {
  const std::string id(file_id);
  core.outgoing.write([&](auto& outgoing) {
    auto it = outgoing.find(id);
    if (it != outgoing.end() && is_finished(it->second.status)) outgoing.erase(it);
  });
  auto removed = core.incoming.write([&](IncomingMap& incoming) -> std::optional<IncomingSession> {
    auto it = incoming.find(id);
    if (it == incoming.end() || !is_finished(it->second.task.status) || it->second.filing) return std::nullopt;
    return remove_incoming_session(incoming, id);
  });
  // A finished session's temporary file has no further use; a filed one is already gone.
  if (removed) discard_temp_file(*removed);
}

// Returns the outgoing count plus the incoming count. Incoming sessions are moved out under the
// lock and their files deleted after it, so no disk work happens while the map is held.
std::uint64_t remove_finished_transfers(AppCore& core) {
  std::uint64_t removed = core.outgoing.write([](auto& m) {
    return static_cast<std::uint64_t>(std::erase_if(m, [](const auto& e) { return is_finished(e.second.status); }));
  });
  std::vector<IncomingSession> finished;
  core.incoming.write([&](IncomingMap& m) {
    std::erase_if(m, [&](auto& e) {
      if (!is_finished(e.second.task.status) || e.second.filing) return false;
      finished.push_back(std::move(e.second));
      return true;
    });
  });
  for (const auto& session : finished) discard_temp_file(session);
  return removed + finished.size();
}

// Moves the session out before erasing it, so its file reference and paths survive the erase; an
// unknown id gives none.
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

// An id with no controls entry counts as not cancelled.
bool is_cancelled(AppCore& core, std::string_view file_id) {
  return core.transfer_controls.read([&](const auto& controls) {
    auto it = controls.find(std::string(file_id));
    return it != controls.end() && it->second.cancel->load();
  });
}

// Only the map's read lock is taken, since setting the atomic flag changes no map entry. An
// unknown id is ignored.
void request_pause(AppCore& core, std::string_view file_id) {
  core.transfer_controls.read([&](const auto& controls) {
    auto it = controls.find(std::string(file_id));
    if (it != controls.end()) it->second.pause->store(true);
  });
}

}  // namespace corvanta
