#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string_view>

#include "core/util/error.hpp"

namespace corvanta::platform {

// An owned file descriptor.
class FileHandle {
 public:
  FileHandle() = default;
  explicit FileHandle(int fd) : fd_(fd) {}
  FileHandle(FileHandle&& other) noexcept : fd_(other.release()) {}
  FileHandle& operator=(FileHandle&& other) noexcept;
  FileHandle(const FileHandle&) = delete;
  FileHandle& operator=(const FileHandle&) = delete;
  ~FileHandle();

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }

 private:
  int fd_ = -1;
};

// Opens for reading and writing, creating or truncating; mode applies to a new file.
Result<FileHandle> create_file(const std::filesystem::path& path, unsigned mode = 0644);
Result<FileHandle> open_read(const std::filesystem::path& path);
Result<FileHandle> open_read_write(const std::filesystem::path& path);
// Opens for reading and writing, creating the file when missing and never truncating it.
Result<FileHandle> open_or_create(const std::filesystem::path& path, unsigned mode = 0600);
// Sets the length exactly (ftruncate): shrinks or grows.
Result<void> truncate_file(const FileHandle& file, std::uint64_t size);

// Grows the file to `size` bytes and takes its blocks, holes of a sparse file included
// (fallocate; where the file system cannot, ftruncate only grows it); never shrinks it.
Result<void> presize(const FileHandle& file, std::uint64_t size);

// Writes every byte at `offset`, through EINTR and short writes.
Result<void> pwrite_all(const FileHandle& file, std::span<const std::uint8_t> bytes, std::uint64_t offset);

// Reads up to bytes.size() at `offset`; returns the count (0 at end of file).
Result<std::size_t> pread_some(const FileHandle& file, std::span<std::uint8_t> bytes, std::uint64_t offset);

Result<void> sync_file(const FileHandle& file);

// Follows a file being written front to back and keeps its page cache to a window behind
// the latest write: each written range is sent to the disk at once, and ranges further back
// than the window are waited for and dropped from the cache. A large receive then reuses a
// few megabytes of cache instead of taking fresh pages for every byte (each costs a fault
// in a virtual machine whose free memory goes back to the host), and the final sync_file
// has little left. Only hints: sync_file still decides durability and reports failures,
// and a dirty page is never dropped. Not thread safe; the caller serialises writes.
class WriteBehind {
 public:
  static constexpr std::uint64_t kWindow = 16ull << 20;

  explicit WriteBehind(std::uint64_t window = kWindow) : window_(window) {}
  // After [offset, offset + length) was written.
  void written(const FileHandle& file, std::uint64_t offset, std::uint64_t length);

 private:
  std::uint64_t window_;
  std::uint64_t dropped_ = 0;  // everything below was written out and dropped
};
Result<std::uint64_t> file_size(const FileHandle& file);

// rename(2) that fails with EEXIST instead of replacing an existing file.
Result<void> rename_noreplace(const std::filesystem::path& from, const std::filesystem::path& to);

// Moves a file. Within a file system a rename; across file systems a copy to a hidden
// temporary in the target folder, flushed, then renamed into place, and the source removed.
// With replace=false an existing target is never touched (the error is EEXIST).
Result<void> move_file(const std::filesystem::path& from, const std::filesystem::path& to, bool replace);

// Writes a whole file atomically: temporary file in the same folder, fsync, rename, folder fsync.
// The file gets exactly `mode`; the umask does not apply.
Result<void> write_file_atomic(const std::filesystem::path& path, std::string_view content, unsigned mode);

// lstat-based: true unless the system says the path does not exist (ENOENT/ENOTDIR).
bool path_present(const std::filesystem::path& path);

// Creates the folder and missing parents; mode applies to created folders.
Result<void> create_dirs(const std::filesystem::path& path, unsigned mode = 0755);

// Free bytes for unprivileged users of the volume holding `existing_path` (statvfs).
std::optional<std::uint64_t> volume_free_bytes(const std::filesystem::path& existing_path);

}  // namespace corvanta::platform
