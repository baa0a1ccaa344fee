#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/state/conflict_policy.hpp"
#include "core/state/database.hpp"
#include "core/util/json.hpp"

namespace corvanta {

// The user's settings, in their declared order.
struct AppConfig {
  std::string deviceName;
  std::string savePath;
  std::uint64_t chunkSizeBytes = 1048576;
  bool autoAcceptTrusted = true;
  ConflictPolicy conflictPolicy = ConflictPolicy::Rename;
  bool isDiscoverable = true;
  bool trayEnabled = true;
  bool autoStart = false;
  std::string theme = "light";
  std::string accentStyle = "emerald";
  bool faultEnabled = false;
  std::uint64_t latencyMs = 0;
  std::uint32_t packetLossPercent = 0;
  std::uint64_t speedCapBps = 0;

  bool operator==(const AppConfig&) const = default;
};

// Defaults: the host name (or "Corvanta PC") and Downloads/Corvanta (or <data>/received/Corvanta).
AppConfig default_config(const std::filesystem::path& data_dir);

// The 14 keys in declared order; the stored form and the command answer.
OJson config_json(const AppConfig& config);
std::string config_text(const AppConfig& config);

// The stored record: all 14 keys with exact types, duplicates refused; extra keys ignored.
Result<AppConfig> parse_stored_config(std::string_view text);

// The record as a command carries it: an object with the 14 keys in any order, or an array
// of the 14 values in order; conflictPolicy may also be a one-key object {"rename": null}.
Result<AppConfig> config_from_value(const Json& value);

// The stored record, or none (no row, a database error or an unusable text).
std::optional<AppConfig> load_config(const Database& conn);
Result<void> save_config(LockedDb& db, const AppConfig& config);

}  // namespace corvanta
