#include "core/platform/path_presence.hpp"

#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <string_view>

namespace corvanta::platform {
namespace {

constexpr std::size_t kMaxFolders = 256;
constexpr std::size_t kMaxNamesPerFolder = 8192;
constexpr std::uint32_t kWatchMask = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_DELETE_SELF |
                                     IN_MOVE_SELF | IN_ATTRIB | IN_ONLYDIR;

bool stat_exists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

// Only plain absolute paths map one to one onto (folder, name) as the kernel resolves them.
bool plain_absolute(std::string_view path) {
  if (path.size() < 2 || path.front() != '/' || path.back() == '/') return false;
  if (path.find("//") != std::string_view::npos || path.find("/./") != std::string_view::npos ||
      path.find("/../") != std::string_view::npos) {
    return false;
  }
  return !path.ends_with("/.") && !path.ends_with("/..");
}

}  // namespace

PathPresence::PathPresence() : fd_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
  static std::atomic<std::uint64_t> instances{0};
  instance_ = ++instances;
}

PathPresence::~PathPresence() {
  if (fd_ >= 0) ::close(fd_);
}

void PathPresence::begin_round() {
  ++round_;
  drain();
  // Every watched folder now, not on the next question about it: an answer a caller keeps is
  // not asked again, yet the path may now lead to another folder (an ancestor renamed or
  // replaced) or to none, which the watch on the old folder cannot see.
  for (auto& [path, folder] : folders_) {
    if (folder.wd < 0) continue;
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_dev == folder.dev && st.st_ino == folder.ino) {
      folder.checked_round = round_;
    } else {
      forget_watch(folder.wd);  // looked at again on its next question
    }
  }
}

PathPresence::Answer PathPresence::ask(const std::string& path) {
  if (fd_ < 0 || !plain_absolute(path)) return {stat_exists(path), false};
  const auto slash = path.rfind('/');
  Folder* folder = folder_for(slash == 0 ? std::string("/") : path.substr(0, slash));
  if (folder == nullptr) return {stat_exists(path), false};

  const std::string name = path.substr(slash + 1);
  if (auto it = folder->names.find(name); it != folder->names.end()) {
    if (it->second == Kind::Link) return {stat_exists(path), false};  // its target can change unseen
    ++remembered_;
    return {it->second == Kind::Present, true};
  }
  if (folder->names.size() >= kMaxNamesPerFolder) {
    folder->names.clear();
    ++changes_;  // forgotten answers would no longer be moved by their names' events
  }
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0) {
    if (S_ISLNK(st.st_mode)) {
      folder->names[name] = Kind::Link;
      return {stat_exists(path), false};
    }
    folder->names[name] = Kind::Present;
    return {true, true};
  }
  // Only a missing name is remembered; other errors are asked again next time.
  if (errno == ENOENT) {
    folder->names[name] = Kind::Absent;
    return {false, true};
  }
  return {false, false};
}

PathPresence::Folder* PathPresence::folder_for(const std::string& path) {
  auto it = folders_.find(path);
  if (it == folders_.end()) {
    if (folders_.size() >= kMaxFolders) return nullptr;
    it = folders_.try_emplace(path).first;
  }
  Folder& folder = it->second;
  if (folder.checked_round == round_) return folder.wd >= 0 ? &folder : nullptr;
  folder.checked_round = round_;

  // Not watched (new, or its watch was dropped): begin_round has looked at every watched one.
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    folders_.erase(it);  // asked again from scratch should it come back
    return nullptr;
  }
  folder.names.clear();
  watch(path, folder);
  return folder.wd >= 0 ? &folder : nullptr;
}

void PathPresence::watch(const std::string& path, Folder& folder) {
  // Watch the very folder whose identity is recorded: through its descriptor, not its path.
  const int dir = ::open(path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return;
  struct stat st {};
  int wd = -1;
  if (::fstat(dir, &st) == 0) {
    const std::string by_fd = "/proc/self/fd/" + std::to_string(dir);
    wd = ::inotify_add_watch(fd_, by_fd.c_str(), kWatchMask);
  }
  ::close(dir);
  if (wd < 0) return;
  folder.wd = wd;
  folder.dev = st.st_dev;
  folder.ino = st.st_ino;
  auto& paths = by_watch_[wd];
  for (const auto& p : paths) {
    if (p == path) return;
  }
  paths.push_back(path);
}

void PathPresence::forget_watch(int wd) {
  auto it = by_watch_.find(wd);
  if (it == by_watch_.end()) return;
  for (const auto& p : it->second) {
    if (auto f = folders_.find(p); f != folders_.end()) {
      f->second.wd = -1;
      f->second.names.clear();
      f->second.checked_round = 0;
    }
  }
  by_watch_.erase(it);
  (void)::inotify_rm_watch(fd_, wd);
  ++changes_;
}

void PathPresence::drop_folder(const std::string& path) {
  ++changes_;
  if (auto f = folders_.find(path); f != folders_.end()) {
    f->second.names.clear();
    f->second.checked_round = 0;  // looked at again before its next answer
  }
}

void PathPresence::drain() {
  if (fd_ < 0) return;
  alignas(inotify_event) char buf[16384];
  for (;;) {
    const ssize_t n = ::read(fd_, buf, sizeof buf);
    if (n <= 0) return;  // EAGAIN: nothing more has happened
    for (const char* p = buf; p < buf + n;) {
      const auto* ev = reinterpret_cast<const inotify_event*>(p);
      p += sizeof(inotify_event) + ev->len;
      if (ev->mask & IN_Q_OVERFLOW) {
        ++changes_;
        for (auto& [path, folder] : folders_) folder.names.clear();
        continue;
      }
      auto watched = by_watch_.find(ev->wd);
      if (watched == by_watch_.end()) continue;
      if (ev->mask & IN_IGNORED) {
        // The kernel dropped the watch (folder deleted, unmounted): nothing left to remove.
        for (const auto& path : watched->second) folders_.erase(path);
        by_watch_.erase(watched);
        ++changes_;
        continue;
      }
      if (ev->len == 0) {
        // The folder itself moved, went away or changed its permissions.
        for (const auto& path : watched->second) drop_folder(path);
        continue;
      }
      if (ev->mask & IN_ATTRIB) continue;  // an entry's attributes: it is still there
      const std::string name(ev->name, ::strnlen(ev->name, ev->len));
      for (const auto& path : watched->second) {
        if (auto f = folders_.find(path); f != folders_.end() && f->second.names.erase(name) > 0) ++changes_;
      }
    }
  }
}

}  // namespace corvanta::platform
