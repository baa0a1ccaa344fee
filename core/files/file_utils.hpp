#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/state/conflict_policy.hpp"

namespace corvanta {

// MIME type by extension, case-insensitive; "application/octet-stream" when unknown.
std::string mime_for_name(std::string_view name);

// Free bytes of the volume holding `path` or its nearest existing ancestor.
std::optional<std::uint64_t> free_space(const std::filesystem::path& path);

// Text after the last "/" or "\".
std::string_view last_path_component(std::string_view text);

// At most n bytes, never splitting a UTF-8 character.
std::string truncate_utf8(std::string_view text, std::size_t n);

// Where a received file named `name` goes in `folder` under `policy`. A candidate counts
// as taken unless the system reports that nothing is there.
std::filesystem::path unique_path(const std::filesystem::path& folder, std::string_view name, ConflictPolicy policy);

// The stem and extension split of unique_path: "report.final.pdf" -> ("report.final", ".pdf").
std::pair<std::string, std::string> split_extension(std::string_view name);

}  // namespace corvanta
