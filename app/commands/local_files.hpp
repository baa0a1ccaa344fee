#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_set>

#include "core/util/error.hpp"

namespace corvanta {

// The paths that the window's local-file scheme may serve, each admitted by allow_preview
// for the rest of the run. Matching is by exact text: no path is normalised, so a path
// written another way is another path. Registered in the shell's AppState by the desktop
// program; the runner without a window has none.
class LocalFileAllowList {
 public:
  void allow(std::string path);
  bool contains(std::string_view path) const;

 private:
  struct Hash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  mutable std::mutex mutex_;
  std::unordered_set<std::string, Hash, std::equal_to<>> paths_;  // guarded by mutex_
};

// Shows a file selected in the system's file manager, without waiting for it. The desktop
// program installs one at start; without it reveal_in_folder fails with kNoFileManager.
using FileRevealer = std::function<Result<void>(const std::string& path)>;
void set_file_revealer(FileRevealer revealer);
Result<void> reveal_file(const std::string& path);

inline constexpr std::string_view kNoFileManager = "no file manager can be reached from this program";
inline constexpr std::string_view kNoLocalFileScheme = "this program has no window to preview files in";

}  // namespace corvanta
