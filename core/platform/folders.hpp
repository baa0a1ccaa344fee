#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace corvanta::platform {

// $XDG_DATA_HOME, else $HOME/.local/share; none when neither can be had.
std::optional<std::filesystem::path> user_data_dir();

// XDG_DOWNLOAD_DIR from user-dirs.dirs ($XDG_CONFIG_HOME, else $HOME/.config), else
// $HOME/Downloads when that folder exists; none otherwise.
std::optional<std::filesystem::path> downloads_dir();

// The machine's host name; empty when it cannot be read.
std::string host_name();

}  // namespace corvanta::platform
