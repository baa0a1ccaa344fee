/*
 * Keeps two pieces of shared state behind mutexes: the allow list's set of paths, and one
 * process-wide file revealer that set_file_revealer replaces and reveal_file calls.
 */
#include "app/commands/local_files.hpp"

namespace corvanta {

void LocalFileAllowList::allow(std::string path) {
  std::lock_guard lock(mutex_);
  paths_.insert(std::move(path));
}

bool LocalFileAllowList::contains(std::string_view path) const {
  std::lock_guard lock(mutex_);
  return paths_.contains(path);
}

namespace {

struct RevealerSlot {
  std::mutex mutex;
  FileRevealer revealer;  // guarded by mutex
};

RevealerSlot& revealer_slot() {
  static RevealerSlot slot;
  return slot;
}

}  // namespace

void set_file_revealer(FileRevealer revealer) {
  auto& slot = revealer_slot();
  std::lock_guard lock(slot.mutex);
  slot.revealer = std::move(revealer);
}

Result<void> reveal_file(const std::string& path) {
  FileRevealer revealer;
  {
    auto& slot = revealer_slot();
    std::lock_guard lock(slot.mutex);
    // Copied under the lock and called once it is released, so a slow revealer holds no lock and a
    // concurrent replacement leaves this call alone.
    revealer = slot.revealer;
  }
  if (!revealer) return fail(std::string(kNoFileManager));
  return revealer(path);
}

}  // namespace corvanta
