#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "core/util/error.hpp"

namespace corvanta {

struct AppCore;

// Streams a source file through SHA-256 in 1 MiB pieces, checking the transfer's cancel flag
// after each; runs on the blocking pool. Messages: "打开文件失败: {path}", "读取文件失败",
// "哈希计算被取消".
Result<std::string> hash_file_blocking(AppCore& core, const std::filesystem::path& path, std::string_view file_id);

// The same for a received temporary file, without a cancel check.
Result<std::string> hash_received_file_blocking(const std::filesystem::path& path);

}  // namespace corvanta
