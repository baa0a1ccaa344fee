#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "core/util/error.hpp"

namespace corvanta {

class CommandRegistry;

// Folder walks of expand_paths: levels below a folder given, and files in one call.
inline constexpr int kExpandMaxDepth = 32;
inline constexpr std::size_t kExpandMaxFiles = 5000;

// The files of a selection of files and folders, folders walked depth first without
// following links. Errors: "路径不可读: {}", "单次最多添加 5000 个文件，请分批发送".
Result<std::vector<std::string>> expand_paths(const std::vector<std::string>& paths);

// send_files, list_tasks, delete_task, clear_finished_tasks, expand_paths, pause_transfer,
// resume_transfer, cancel_transfer, simulate_disconnect, start_speed_test, cancel_speed_test.
void register_transfer_commands(CommandRegistry& registry);

}  // namespace corvanta
