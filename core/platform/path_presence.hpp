#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

namespace corvanta::platform {

// Answers "is something (file or folder) at this path?" exactly as stat() would, without a
// system call per path: the folders that hold the paths are watched (inotify), and an answer
// stays remembered until the watch reports a change of that name or of the folder itself.
// A list of hundreds of received files then costs one read of the watch queue and one stat
// per folder instead of one stat per file.
//
// Symbolic links, paths that are not plainly absolute, and anything the watch cannot cover
// are asked with stat() every time. Not thread-safe: its owner serialises the calls.
class PathPresence {
 public:
  PathPresence();
  ~PathPresence();
  PathPresence(const PathPresence&) = delete;
  PathPresence& operator=(const PathPresence&) = delete;

  // Starts a round of questions: takes in what changed since the last round, and looks at
  // every watched folder (still there, still the same folder).
  void begin_round();

  struct Answer {
    bool exists = false;
    // Remembered and watched: the answer holds for as long as changes() stays where it was
    // when it was given, so a caller may keep it instead of asking again in a later round.
    bool lasting = false;
  };
  Answer ask(const std::string& path);
  bool exists(const std::string& path) { return ask(path).exists; }

  // Moves whenever a lasting answer may have stopped holding. Only names answered before
  // count: a file appearing that nobody asked about moves nothing.
  std::uint64_t changes() const { return changes_; }
  // Tells instances apart for as long as the process runs (an address may be reused).
  std::uint64_t instance() const { return instance_; }

  // How many answers came from memory (tests see the cache work).
  std::uint64_t remembered() const { return remembered_; }

 private:
  enum class Kind : std::uint8_t { Present, Absent, Link };
  struct Folder {
    int wd = -1;  // -1: not watchable, every question goes to stat()
    dev_t dev = 0;
    ino_t ino = 0;
    std::uint64_t checked_round = 0;
    bool gone = false;  // the folder is missing: everything in it is absent
    std::unordered_map<std::string, Kind> names;
  };

  Folder* folder_for(const std::string& folder);
  void watch(const std::string& path, Folder& folder);
  void forget_watch(int wd);
  void drop_folder(const std::string& path);
  void drain();

  int fd_ = -1;
  std::uint64_t round_ = 0;
  std::uint64_t remembered_ = 0;
  std::uint64_t changes_ = 0;
  std::uint64_t instance_;
  std::unordered_map<std::string, Folder> folders_;
  std::unordered_map<int, std::vector<std::string>> by_watch_;  // one inode may be watched under several paths
};

}  // namespace corvanta::platform
