#pragma once

#include <optional>
#include <string_view>

namespace corvanta {

enum class ConflictPolicy { Rename, Overwrite, Ask };

std::string_view conflict_policy_name(ConflictPolicy p);
// Exact, case-sensitive: "rename", "overwrite", "ask".
std::optional<ConflictPolicy> conflict_policy_from_name(std::string_view name);

}  // namespace corvanta
