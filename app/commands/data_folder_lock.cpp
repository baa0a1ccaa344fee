/*
 * Takes an exclusive, non-blocking flock on a lock file inside the data folder and keeps its
 * descriptor open until the object is destroyed.
 */
#include "app/commands/data_folder_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>

#include "core/platform/files.hpp"

namespace corvanta {

Result<std::shared_ptr<DataFolderLock>> DataFolderLock::acquire(const std::filesystem::path& data_dir) {
  if (auto r = platform::create_dirs(data_dir, 0700); !r) return fail(r.error());
  const auto path = data_dir / kFileName;
  // O_NOFOLLOW refuses a symbolic link at the lock file's place, and O_CLOEXEC keeps the
  // descriptor, and the lock with it, out of programs this one starts.
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return fail("cannot open the lock file " + path.string(), Error::from_errno(errno));
  int rc;
  // Retried when a signal interrupts the call.
  do {
    rc = ::flock(fd, LOCK_EX | LOCK_NB);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    const int err = errno;
    ::close(fd);
    // Another process holds the lock; the descriptor is already closed, so nothing stays open.
    if (err == EWOULDBLOCK) {
      return fail("the data folder " + data_dir.string() +
                  " is in use by another Corvanta (the desktop program or corvanta-headless); only one may "
                  "run on it at a time");
    }
    return fail("cannot lock " + path.string(), Error::from_errno(err));
  }
  return std::shared_ptr<DataFolderLock>(new DataFolderLock(fd));
}

DataFolderLock::~DataFolderLock() { ::close(fd_); }

}  // namespace corvanta
