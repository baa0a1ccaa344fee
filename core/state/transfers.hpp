#pragma once

#include <atomic>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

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
// holds no descriptor and no disk.
struct LockedFile {
  std::mutex mutex;
  platform::FileHandle handle;  // guarded by mutex; not valid until the first chunk
  bool sealed = false;          // guarded by mutex: being verified and filed, no more writes
  std::filesystem::path path;   // fixed: where it lives
  std::uint64_t size = 0;       // fixed: the length it is given when opened
  RunningDigest digest;         // guarded by mutex: fed by every write
  platform::WriteBehind behind;  // guarded by mutex: follows every write
};

// Opens the file and takes its blocks unless that happened already. The caller holds its mutex.
Result<void> open_locked_file(LockedFile& file);

// The receiving state of one incoming file.
struct IncomingSession {
  TransferTask task;
  std::filesystem::path temp_path;
  DeviceInfo from_device;
  std::shared_ptr<LockedFile> file;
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
// The caller holds the incoming map's write lock.
std::optional<IncomingSession> remove_incoming_session(IncomingMap& incoming, std::string_view file_id);

void emit_task_event(AppCore& core, std::string_view event, TransferTask task);
void emit_transfer_progress(AppCore& core, TransferTask task);

bool is_cancelled(AppCore& core, std::string_view file_id);
void request_pause(AppCore& core, std::string_view file_id);

}  // namespace corvanta
