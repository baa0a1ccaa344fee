#pragma once

#include <filesystem>
#include <memory>

#include "core/util/error.hpp"

namespace corvanta {

// Keeps a second program (the desktop program or the runner) off a data folder that one
// already uses: both would answer as the same device and write the same database. An
// advisory lock on a file in the folder, held while this object lives and let go by the
// kernel when the process ends, however it ends.
class DataFolderLock {
 public:
  static constexpr const char* kFileName = "corvanta.lock";

  // Creates the folder when needed (mode 0700). Fails with a message that names the folder
  // when another process holds the lock.
  static Result<std::shared_ptr<DataFolderLock>> acquire(const std::filesystem::path& data_dir);

  ~DataFolderLock();
  DataFolderLock(const DataFolderLock&) = delete;
  DataFolderLock& operator=(const DataFolderLock&) = delete;

 private:
  explicit DataFolderLock(int fd) : fd_(fd) {}
  int fd_;
};

}  // namespace corvanta
