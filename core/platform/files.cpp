/*
 * Wraps Linux file calls in helpers that return Result, retry on EINTR and turn errno into Error,
 * with FileHandle owning each descriptor until it is closed or handed off by release. The durable
 * writes share one path. create_temp_beside makes a hidden temporary with an exact mode in the
 * target's folder, and TempGuard deletes it on any early return. The data is then written,
 * fsynced, closed with close_checked and renamed over the target, and keep() stops the cleanup
 * only after that rename succeeds. move_file takes this path only when a plain rename reports
 * EXDEV. WriteBehind carries its progress in dropped_ between calls.
 */
#include "core/platform/files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <limits>
#include <vector>

#include "core/platform/random.hpp"
#include "core/util/encoding.hpp"

namespace corvanta::platform {
namespace {

namespace fs = std::filesystem;

// The default argument reads errno at the call itself, so callers that make another system call
// before failing save errno first and pass it in, as create_temp_beside and rename_noreplace_errno
// do.
std::unexpected<Error> sys_fail(int err = errno) { return fail(Error::from_errno(err)); }

// O_CLOEXEC is added to every open so no descriptor leaks into a program this process executes; an
// open interrupted by a signal is simply retried.
Result<FileHandle> open_fd(const fs::path& path, int flags, unsigned mode = 0) {
  int fd;
  do {
    fd = ::open(path.c_str(), flags | O_CLOEXEC, mode);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return sys_fail();
  return FileHandle(fd);
}

// Keeps a half-written temporary from outliving a failed operation.
class TempGuard {
 public:
  explicit TempGuard(fs::path path) : path_(std::move(path)) {}
  ~TempGuard() {
    if (!path_.empty()) ::unlink(path_.c_str());
  }
  TempGuard(const TempGuard&) = delete;
  TempGuard& operator=(const TempGuard&) = delete;
  // Called once the temporary has been renamed to its final name, so the destructor no longer
  // unlinks that name.
  void keep() { path_.clear(); }

 private:
  fs::path path_;
};

// ".<name>.<random>.part" beside `target`; a long name is cut so the result still fits
// the 255-byte limit of a file name.
Result<fs::path> temp_beside(const fs::path& target) {
  // Eight random bytes give 16 hex characters. With a 200-byte name the result is 1 + 200 + 1 + 16
  // + 5 (".part") = 223 bytes, under the 255 limit.
  std::array<std::uint8_t, 8> rnd{};
  if (auto r = fill_random(rnd); !r) return fail(r.error());
  std::string name = target.filename().string();
  if (name.size() > 200) name.resize(200);
  return target.parent_path() / ("." + name + "." + hex_lower(rnd) + ".part");
}

// Creates the temporary exclusively with exactly `mode` (not filtered by the umask).
Result<std::pair<fs::path, FileHandle>> create_temp_beside(const fs::path& target, unsigned mode) {
  // A name collision (EEXIST) draws a fresh random name up to three more times, so there are at
  // most four attempts before the error is returned.
  for (int attempt = 0;; ++attempt) {
    auto tmp = temp_beside(target);
    if (!tmp) return fail(tmp.error());
    int fd = ::open(tmp->c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    if (fd < 0) {
      if (errno == EEXIST && attempt < 3) continue;
      return sys_fail();
    }
    FileHandle file(fd);
    // The mode passed to open is reduced by the umask, so fchmod sets it exactly. The temporary is
    // unlinked by hand here because no TempGuard owns it yet.
    if (::fchmod(fd, mode) != 0) {
      int err = errno;
      ::unlink(tmp->c_str());
      return sys_fail(err);
    }
    return std::pair{std::move(*tmp), std::move(file)};
  }
}

Result<void> close_checked(FileHandle& file) {
  // Linux releases the descriptor even when close reports an error, so never retry.
  if (::close(file.release()) != 0 && errno != EINTR) return sys_fail();
  return ok();
}

Result<void> sync_folder(const fs::path& folder) {
  // An empty parent path means the file was named relative to the current directory, so "." is
  // synced instead.
  auto dir = open_fd(folder.empty() ? fs::path(".") : folder, O_RDONLY | O_DIRECTORY);
  if (!dir) return fail(dir.error());
  // Some file systems cannot sync a folder; that is no reason to fail the write.
  if (::fsync(dir->get()) != 0 && errno != EINVAL) return sys_fail();
  return ok();
}

Result<void> copy_contents(const FileHandle& from, const FileHandle& to) {
  // The same offset is used for reading and writing, so each chunk lands where it was in the
  // source. A 1 MiB buffer keeps the number of calls low.
  std::vector<std::uint8_t> buf(1 << 20);
  std::uint64_t offset = 0;
  for (;;) {
    auto n = pread_some(from, buf, offset);
    if (!n) return fail(n.error());
    // A read of zero bytes marks the end of the source.
    if (*n == 0) return ok();
    if (auto w = pwrite_all(to, std::span(buf).first(*n), offset); !w) return w;
    offset += *n;
  }
}

// 0 or the errno value.
int rename_noreplace_errno(const fs::path& from, const fs::path& to) {
  // Fails with EEXIST if `to` exists. EINVAL or ENOSYS means the file system or kernel lacks the
  // flag, which leads to the link-then-unlink path below.
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
  if (errno != EINVAL && errno != ENOSYS) return errno;
  // The file system refuses the flag: a hard link never replaces either.
  if (::link(from.c_str(), to.c_str()) != 0) return errno;
  // If the source cannot be removed, the new link is removed again so the file keeps only its old
  // name.
  if (::unlink(from.c_str()) != 0) {
    int err = errno;
    ::unlink(to.c_str());
    return err;
  }
  return 0;
}

}  // namespace

// The self-check matters: without it the handle would close its own descriptor and then take back
// the closed number.
FileHandle& FileHandle::operator=(FileHandle&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.release();
  }
  return *this;
}

FileHandle::~FileHandle() {
  if (fd_ >= 0) ::close(fd_);
}

Result<FileHandle> create_file(const fs::path& path, unsigned mode) {
  return open_fd(path, O_RDWR | O_CREAT | O_TRUNC, mode);
}

Result<FileHandle> open_read(const fs::path& path) { return open_fd(path, O_RDONLY); }

Result<FileHandle> open_read_write(const fs::path& path) { return open_fd(path, O_RDWR); }

Result<FileHandle> open_or_create(const fs::path& path, unsigned mode) { return open_fd(path, O_RDWR | O_CREAT, mode); }

Result<void> truncate_file(const FileHandle& file, std::uint64_t size) {
  // off_t is signed, so a size above its maximum would turn negative in the cast; EFBIG is
  // reported instead.
  if (size > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max())) return fail(Error::from_errno(EFBIG));
  if (::ftruncate(file.get(), static_cast<off_t>(size)) != 0) return fail(Error::from_errno(errno));
  return ok();
}

Result<void> presize(const FileHandle& file, std::uint64_t size) {
  if (size > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max())) return sys_fail(EFBIG);
  // fallocate rejects a zero length with EINVAL, and there is nothing to reserve anyway.
  if (size == 0) return ok();
  // Also over a length set earlier without blocks (a sparse file): the blocks are taken now.
  int rc;
  do {
    // Mode 0 allocates the blocks and also extends the file size when `size` is past its end.
    rc = ::fallocate(file.get(), 0, 0, static_cast<off_t>(size));
  } while (rc != 0 && errno == EINTR);
  if (rc == 0) return ok();
  // Only a file system that lacks fallocate falls back to ftruncate, which sets the length without
  // reserving blocks.
  if (errno != EOPNOTSUPP && errno != ENOSYS) return sys_fail();
  struct stat st {};
  if (::fstat(file.get(), &st) != 0) return sys_fail();
  // ftruncate would shrink a longer file, so it is skipped when the file already reaches `size`.
  if (static_cast<std::uint64_t>(st.st_size) >= size) return ok();
  do {
    rc = ::ftruncate(file.get(), static_cast<off_t>(size));
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) return sys_fail();
  return ok();
}

Result<void> pwrite_all(const FileHandle& file, std::span<const std::uint8_t> bytes, std::uint64_t offset) {
  while (!bytes.empty()) {
    ssize_t n = ::pwrite(file.get(), bytes.data(), bytes.size(), static_cast<off_t>(offset));
    if (n < 0) {
      if (errno == EINTR) continue;
      return sys_fail();
    }
    if (n == 0) return sys_fail(EIO);  // would loop forever otherwise
    bytes = bytes.subspan(static_cast<std::size_t>(n));
    offset += static_cast<std::uint64_t>(n);
  }
  return ok();
}

Result<std::size_t> pread_some(const FileHandle& file, std::span<std::uint8_t> bytes, std::uint64_t offset) {
  for (;;) {
    // A short count is returned as is; callers loop, as copy_contents does, until zero.
    ssize_t n = ::pread(file.get(), bytes.data(), bytes.size(), static_cast<off_t>(offset));
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return sys_fail();
  }
}

Result<void> sync_file(const FileHandle& file) {
  if (::fsync(file.get()) != 0) return sys_fail();
  return ok();
}

// Example with a 16 MiB window. A write ending at 10 MiB only starts writeback. One ending at 20
// MiB waits for and drops [0, 4 MiB) and sets dropped_ to 4 MiB. A following one ending at 21 MiB
// handles [4, 5 MiB). The early return covers ends still inside the first window and ranges
// already dropped.
void WriteBehind::written(const FileHandle& file, std::uint64_t offset, std::uint64_t length) {
  (void)::sync_file_range(file.get(), static_cast<off_t>(offset), static_cast<off_t>(length), SYNC_FILE_RANGE_WRITE);
  const std::uint64_t end = offset + length;
  if (end <= window_ || end - window_ <= dropped_) return;
  const std::uint64_t upto = end - window_;
  // Started one window ago, so normally finished; waiting here is the same back-pressure
  // the kernel would put on the writes once too much of the cache were dirty.
  const auto from = static_cast<off_t>(dropped_);
  const auto count = static_cast<off_t>(upto - dropped_);
  (void)::sync_file_range(file.get(), from, count,
                          SYNC_FILE_RANGE_WAIT_BEFORE | SYNC_FILE_RANGE_WRITE | SYNC_FILE_RANGE_WAIT_AFTER);
  (void)::posix_fadvise(file.get(), from, count, POSIX_FADV_DONTNEED);
  dropped_ = upto;
}

Result<std::uint64_t> file_size(const FileHandle& file) {
  struct stat st {};
  if (::fstat(file.get(), &st) != 0) return sys_fail();
  return static_cast<std::uint64_t>(st.st_size);
}

Result<void> rename_noreplace(const fs::path& from, const fs::path& to) {
  if (int err = rename_noreplace_errno(from, to); err != 0) return sys_fail(err);
  return ok();
}

Result<void> move_file(const fs::path& from, const fs::path& to, bool replace) {
  // With replace=false, rename_noreplace_errno keeps an existing target. EXDEV alone means the
  // paths are on different file systems and leads to the copy below.
  int err = replace ? (::rename(from.c_str(), to.c_str()) == 0 ? 0 : errno) : rename_noreplace_errno(from, to);
  if (err == 0) return ok();
  if (err != EXDEV) return sys_fail(err);
  if (!replace && path_present(to)) return sys_fail(EEXIST);  // spare a useless copy

  auto src = open_read(from);
  if (!src) return fail(src.error());
  struct stat st {};
  if (::fstat(src->get(), &st) != 0) return sys_fail();
  // The temporary takes the source's permission bits, setuid, setgid and sticky included, applied
  // exactly through fchmod.
  auto tmp = create_temp_beside(to, st.st_mode & 07777);
  if (!tmp) return fail(tmp.error());
  auto& [tmp_path, tmp_fd] = *tmp;
  TempGuard guard(tmp_path);
  // On any failure from here until keep(), the guard unlinks the partial temporary while the
  // source stays untouched.
  if (auto r = copy_contents(*src, tmp_fd); !r) return r;
  if (auto r = sync_file(tmp_fd); !r) return r;
  if (auto r = close_checked(tmp_fd); !r) return r;
  err = replace ? (::rename(tmp_path.c_str(), to.c_str()) == 0 ? 0 : errno) : rename_noreplace_errno(tmp_path, to);
  if (err != 0) return sys_fail(err);
  guard.keep();
  // The target is complete; failing here leaves both copies rather than none.
  if (::unlink(from.c_str()) != 0 && errno != ENOENT) return sys_fail();
  return ok();
}

// Readers of `path` see either the old content or all of the new, because the rename replaces the
// name in one step.
Result<void> write_file_atomic(const fs::path& path, std::string_view content, unsigned mode) {
  auto tmp = create_temp_beside(path, mode);
  if (!tmp) return fail(tmp.error());
  auto& [tmp_path, tmp_fd] = *tmp;
  TempGuard guard(tmp_path);
  auto bytes = std::span(reinterpret_cast<const std::uint8_t*>(content.data()), content.size());
  if (auto r = pwrite_all(tmp_fd, bytes, 0); !r) return r;
  if (auto r = sync_file(tmp_fd); !r) return r;
  if (auto r = close_checked(tmp_fd); !r) return r;
  if (::rename(tmp_path.c_str(), path.c_str()) != 0) return sys_fail();
  guard.keep();
  // The rename is already done at this point, so a failure here reports that it may not survive a
  // crash, not that the content is missing.
  return sync_folder(path.parent_path());
}

// lstat does not follow links, so a dangling symlink counts as present. Errors other than ENOENT
// and ENOTDIR, such as EACCES, also count as present.
bool path_present(const fs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0) return true;
  return errno != ENOENT && errno != ENOTDIR;
}

Result<void> create_dirs(const fs::path& path, unsigned mode) {
  // Trailing slashes are trimmed, but "/" is kept: "a/b/" becomes "a/b", because its parent_path
  // would otherwise be "a/b" itself and not "a".
  std::string text = path.string();
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  if (text.empty()) return sys_fail(ENOENT);
  const fs::path dir(text);

  // Yields true when the folder was made or already is a folder, false when a parent is missing,
  // and an error otherwise. A non-folder in the way gives EEXIST.
  auto mkdir_or_exists = [&]() -> Result<bool> {
    if (::mkdir(dir.c_str(), mode) == 0) return true;
    int err = errno;
    if (err == EEXIST) {
      struct stat st {};
      if (::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return true;
      return sys_fail(EEXIST);
    }
    if (err == ENOENT) return false;
    return sys_fail(err);
  };

  auto made = mkdir_or_exists();
  if (!made) return fail(made.error());
  if (*made) return ok();
  fs::path parent = dir.parent_path();
  // A one-part relative path such as "a" has an empty parent, and "/" is its own parent; neither
  // can be created further up.
  if (parent.empty() || parent == dir) return sys_fail(ENOENT);
  if (auto r = create_dirs(parent, mode); !r) return r;
  // The second mkdir also accepts a folder that another process created in the meantime, through
  // the EEXIST branch.
  made = mkdir_or_exists();
  if (!made) return fail(made.error());
  if (!*made) return sys_fail(ENOENT);
  return ok();
}

std::optional<std::uint64_t> volume_free_bytes(const fs::path& existing_path) {
  struct statvfs vfs {};
  if (::statvfs(existing_path.c_str(), &vfs) != 0) return std::nullopt;
  // f_bavail counts blocks available to unprivileged users. For example, 1000 blocks of 4096 bytes
  // give 4,096,000 bytes.
  return static_cast<std::uint64_t>(vfs.f_bavail) * static_cast<std::uint64_t>(vfs.f_frsize);
}

}  // namespace corvanta::platform
