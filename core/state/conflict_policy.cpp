/*
 * Maps each conflict policy to its lowercase name and back; a name outside the three yields no
 * policy.
 */
#include "core/state/conflict_policy.hpp"

namespace corvanta {

std::string_view conflict_policy_name(ConflictPolicy p) {
  switch (p) {
    case ConflictPolicy::Overwrite: return "overwrite";
    case ConflictPolicy::Ask: return "ask";
    // Rename breaks to the final return, which also covers any value outside the enumerators.
    case ConflictPolicy::Rename: break;
  }
  return "rename";
}

std::optional<ConflictPolicy> conflict_policy_from_name(std::string_view name) {
  if (name == "rename") return ConflictPolicy::Rename;
  if (name == "overwrite") return ConflictPolicy::Overwrite;
  if (name == "ask") return ConflictPolicy::Ask;
  return std::nullopt;
}

}  // namespace corvanta
