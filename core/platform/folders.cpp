/*
 * Finds per-user folders from the environment and from the XDG user-dirs file, and reads the host
 * name. A relative XDG variable counts as unset. downloads_dir parses every XDG_DOWNLOAD_DIR line
 * of the config file, expanding $HOME and undoing shell escapes. It falls back to an existing
 * $HOME/Downloads.
 */
#include "core/platform/folders.hpp"

#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string_view>

namespace corvanta::platform {
namespace {

namespace fs = std::filesystem;

std::optional<std::string> env(const char* name) {
  const char* v = std::getenv(name);
  // A variable set to an empty string counts as unset.
  if (v == nullptr || *v == '\0') return std::nullopt;
  return std::string(v);
}

// XDG variables that are relative must be ignored.
std::optional<fs::path> absolute_env(const char* name) {
  auto v = env(name);
  if (!v || !fs::path(*v).is_absolute()) return std::nullopt;
  return fs::path(*v);
}

// One line of user-dirs.dirs: XDG_DOWNLOAD_DIR="$HOME/Downloads". The file is written
// for a shell, so undo backslash escapes; only "$HOME/..." and absolute paths are valid.
std::optional<fs::path> parse_download_line(std::string_view line, const std::optional<std::string>& home) {
  constexpr std::string_view kKey = "XDG_DOWNLOAD_DIR=\"";
  auto start = line.find_first_not_of(" \t");
  if (start == std::string_view::npos) return std::nullopt;
  line.remove_prefix(start);
  if (!line.starts_with(kKey)) return std::nullopt;
  line.remove_prefix(kKey.size());
  std::string value;
  bool closed = false;
  for (std::size_t i = 0; i < line.size(); ++i) {
    // A backslash keeps the next character literally, so \" does not close the value. A backslash
    // at the very end is kept as is, and the unclosed value is then rejected.
    if (line[i] == '\\' && i + 1 < line.size()) {
      value += line[++i];
    } else if (line[i] == '"') {
      closed = true;
      break;
    } else {
      value += line[i];
    }
  }
  if (!closed) return std::nullopt;
  constexpr std::string_view kHome = "$HOME";
  // With HOME=/home/u, "$HOME/Downloads" becomes "/home/u/Downloads". "$HOMEX" is not expanded and
  // is then rejected because it does not start with '/'.
  if (value.starts_with(kHome) && (value.size() == kHome.size() || value[kHome.size()] == '/')) {
    if (!home) return std::nullopt;
    value = *home + value.substr(kHome.size());
  }
  if (!value.starts_with('/')) return std::nullopt;
  return fs::path(value);
}

}  // namespace

std::optional<fs::path> user_data_dir() {
  if (auto xdg = absolute_env("XDG_DATA_HOME")) return xdg;
  auto home = env("HOME");
  if (!home) return std::nullopt;
  return fs::path(*home) / ".local" / "share";
}

std::optional<fs::path> downloads_dir() {
  auto home = env("HOME");
  std::optional<fs::path> config = absolute_env("XDG_CONFIG_HOME");
  if (!config && home) config = fs::path(*home) / ".config";
  if (config) {
    // A missing or unreadable file just yields no lines, falling through to the $HOME/Downloads
    // check.
    std::ifstream in(*config / "user-dirs.dirs");
    std::optional<fs::path> found;
    // Later lines win, as when a shell sources the file.
    for (std::string line; std::getline(in, line);) {
      if (auto p = parse_download_line(line, home)) found = std::move(p);
    }
    if (found) return found;
  }
  if (!home) return std::nullopt;
  fs::path fallback = fs::path(*home) / "Downloads";
  std::error_code ec;
  // The error_code overload never throws; any error reads as "not a folder".
  if (fs::is_directory(fallback, ec)) return fallback;
  return std::nullopt;
}

std::string host_name() {
  char buf[HOST_NAME_MAX + 1] = {};
  // Passing one byte less than the zeroed buffer keeps a terminator in place even when a long name
  // is cut without one.
  if (gethostname(buf, sizeof buf - 1) != 0) return {};
  return std::string(buf, strnlen(buf, sizeof buf));
}

}  // namespace corvanta::platform
