#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/files/running_digest.hpp"
#include "core/platform/files.hpp"
#include "core/state/device_info.hpp"
#include "core/state/transfer_task.hpp"

namespace corvanta {

struct AppCore;

// Pause and cancel flags of one outgoing transfer. Only the map in AppCore holds them:
// readers look them up by file id at every check, so a resume's fresh pair is seen.
struct TransferControls {
  std::shared_ptr<std::atomic<bool>> pause = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<std::atomic<bool>> cancel = std::make_shared<std::atomic<bool>>(false);
};

// The temporary file of an incoming transfer; chunk writes hold it under its lock. It is
// opened, and its blocks taken, only by the first chunk: a request that waits for the user
// holds no descriptor and no disk. It is open only while chunks keep coming (OpenFiles closes
// it again), so an idle session keeps only what a resume needs: the path and the digest state.
struct LockedFile {
  std::mutex mutex;
  platform::FileHandle handle;  // guarded by mutex; open while chunks come
  // Being verified and filed, no more writes: set under the mutex, cleared without it.
  std::atomic<bool> sealed{false};
  // The session is gone and the file deleted: never opened again. Set without the mutex (a
  // cancel must not wait for a write or a save under way); holders read it under the mutex.
  std::atomic<bool> retired{false};
  bool presized = false;        // guarded by mutex: its blocks are taken
  std::chrono::steady_clock::time_point last_used;  // guarded by mutex: the latest open or write
  std::filesystem::path path;   // fixed: where it lives
  std::uint64_t size = 0;       // fixed: the length it is given when opened
  RunningDigest digest;         // guarded by mutex: fed by every write
  platform::WriteBehind behind;  // guarded by mutex: follows every write
};

// Whether an error is the process or the system running out of descriptors.
bool is_descriptor_shortage(const Error& error);

// The temporary files held open, the latest written first. A file beyond the capacity, or
// unused for a while (close_idle), is closed; its next chunk opens it again. So descriptors
// stay bounded however many sessions are accepted, while a file whose chunks keep coming
// stays open for them.
class OpenFiles {
 public:
  static constexpr std::size_t kCapacity = 16;
  explicit OpenFiles(std::size_t capacity = kCapacity) : capacity_(capacity) {}

  // Opens the file unless it is open (taking its blocks the first time); never creates it, so
  // a file deleted meanwhile stays deleted. The caller holds its mutex. When descriptors run out, the other files that are not in use are closed and the
  // open is tried once more.
  Result<void> open(LockedFile& file);
  // After the file was opened or written, its mutex released: it goes first in line, and a
  // file pushed beyond the capacity is closed.
  void used(const std::shared_ptr<LockedFile>& file);
  // Closes every file last used at or before `before`, unless it is being written.
  void close_idle(std::chrono::steady_clock::time_point before);

 private:
  std::vector<std::shared_ptr<LockedFile>> listed();
  // Closes the listed files, but `skip`, that nobody is using and `pick` chooses.
  void close_unused(const std::function<bool(const LockedFile&)>& pick, const LockedFile* skip = nullptr);

  const std::size_t capacity_;
  std::mutex mutex_;
  std::deque<std::weak_ptr<LockedFile>> order_;  // guarded by mutex_; may list closed files
};

// How long the parts of an incoming transfer are kept without use.
struct IncomingTimeouts {
  std::chrono::steady_clock::duration offer = std::chrono::minutes(1);  // since the sender last asked
  std::chrono::steady_clock::duration open_file = std::chrono::seconds(5);  // since the last chunk
  std::chrono::steady_clock::duration sweep_every = std::chrono::seconds(1);
};

// Closes the file for good before its session's temporary file is deleted, so that no chunk
// opens it again. Never waits for its lock: a write or a check under way ends on the deleted
// file, whose handle closes with its last reference.
void retire_file(LockedFile& file);
// The same once a write or a save under way has ended; on the blocking pool only.
void retire_file_waiting(LockedFile& file);

// The receiving state of one incoming file.
struct IncomingSession {
  TransferTask task;
  std::filesystem::path temp_path;
  DeviceInfo from_device;
  std::shared_ptr<LockedFile> file;
  // When the sender last asked about it (the offer, then each status poll): an offer
  // nobody asks about any more expires.
  std::chrono::steady_clock::time_point last_asked = std::chrono::steady_clock::now();
  // Its verified file is being moved into the save folder: a cancel, or the removal of a
  // finished transfer, no longer applies, and the temporary file is the mover's.
  bool filing = false;
};

using IncomingMap = std::unordered_map<std::string, IncomingSession>;

// How an incoming transfer ended once its session is gone, so that a late or repeated
// request from the sender still gets the true answer.
struct EndedTransfer {
  TransferTask task;                             // status "cancelled" or "completed"
  std::optional<std::string> completion_answer;  // the completing chunk's answer
};

// The newest endings, bounded: the oldest goes first.
class EndedTransfers {
 public:
  static constexpr std::size_t kCapacity = 1024;
  void put(const std::string& file_id, EndedTransfer ended);
  std::optional<EndedTransfer> find(std::string_view file_id) const;

 private:
  std::deque<std::string> order_;
  std::unordered_map<std::string, EndedTransfer> by_id_;
};

void upsert_transfer(AppCore& core, TransferTask task);
// Removes a finished transfer from both maps (an unfinished one stays). A removed incoming
// session's temporary file is deleted with it.
void remove_transfer(AppCore& core, std::string_view file_id);
// Removes every finished transfer, as remove_transfer does; returns how many.
std::uint64_t remove_finished_transfers(AppCore& core);
// The caller holds the incoming map's write lock.
std::optional<IncomingSession> remove_incoming_session(IncomingMap& incoming, std::string_view file_id);
// A removed session's temporary file: closed for good (retire_file) and deleted.
void discard_temp_file(const IncomingSession& session);

void emit_task_event(AppCore& core, std::string_view event, TransferTask task);
void emit_transfer_progress(AppCore& core, TransferTask task);

bool is_cancelled(AppCore& core, std::string_view file_id);
void request_pause(AppCore& core, std::string_view file_id);

}  // namespace corvanta
