/*
 * Reads, writes and stores the user's settings as JSON. Both readers walk the 14 keys in kKeys
 * order, and read_field picks the field by that index, so the array, the switch, AppConfig and
 * config_json must stay aligned. Stored text goes through parse_stored_config, which takes
 * conflictPolicy only as a string. A command value goes through config_from_value, which also
 * takes the array form and the one-key policy object. load_config and save_config move the text
 * through the kv row keyed 'config'.
 */
#include "core/state/config.hpp"

#include <array>
#include <limits>

#include "core/platform/folders.hpp"
#include "core/util/encoding.hpp"

namespace corvanta {
namespace {

// Index i here is the case number in read_field; the last entry, 13, is handled by its default
// branch.
constexpr std::array<std::string_view, 14> kKeys = {
    "deviceName", "savePath",   "chunkSizeBytes", "autoAcceptTrusted", "conflictPolicy",
    "isDiscoverable", "trayEnabled", "autoStart",  "theme",             "accentStyle",
    "faultEnabled",   "latencyMs",   "packetLossPercent", "speedCapBps"};

constexpr std::uint64_t kU64Max = std::numeric_limits<std::uint64_t>::max();
constexpr std::uint64_t kU32Max = std::numeric_limits<std::uint32_t>::max();

// A plain string is always accepted; with allow_object_form, {"ask": null} also yields Ask, while
// {"ask": 1} or a two-key object is a type error. The name is then matched exactly.
Result<ConflictPolicy> read_policy(const Json& v, bool allow_object_form) {
  std::string name;
  if (v.is_string()) {
    name = v.get<std::string>();
  } else if (allow_object_form && v.is_object() && v.size() == 1 && v.begin().value().is_null()) {
    name = v.begin().key();
  } else {
    return fail("invalid type for `conflictPolicy`: " + json_kind(v) + ", expected one of `rename`, `overwrite`, `ask`");
  }
  auto p = conflict_policy_from_name(name);
  if (!p) return fail("unknown variant `" + name + "` for `conflictPolicy`, expected one of `rename`, `overwrite`, `ask`");
  return *p;
}

// Reads the value of field `i` (declared order) into `c`.
Result<void> read_field(AppConfig& c, std::size_t i, const Json& v, bool lenient_policy) {
  const std::string_view key = kKeys[i];
  // Each helper hands the field's key to its reader and returns that reader's error as is, leaving
  // dst untouched on failure.
  auto put_string = [&](std::string& dst) -> Result<void> {
    auto r = read_string(v, key);
    if (!r) return fail(r.error());
    dst = std::move(*r);
    return ok();
  };
  auto put_bool = [&](bool& dst) -> Result<void> {
    auto r = read_bool(v, key);
    if (!r) return fail(r.error());
    dst = *r;
    return ok();
  };
  auto put_u64 = [&](std::uint64_t& dst) -> Result<void> {
    auto r = read_unsigned(v, key, kU64Max);
    if (!r) return fail(r.error());
    dst = *r;
    return ok();
  };
  switch (i) {
    case 0: return put_string(c.deviceName);
    case 1: return put_string(c.savePath);
    case 2: return put_u64(c.chunkSizeBytes);
    case 3: return put_bool(c.autoAcceptTrusted);
    case 4: {
      auto p = read_policy(v, lenient_policy);
      if (!p) return fail(p.error());
      c.conflictPolicy = *p;
      return ok();
    }
    case 5: return put_bool(c.isDiscoverable);
    case 6: return put_bool(c.trayEnabled);
    case 7: return put_bool(c.autoStart);
    case 8: return put_string(c.theme);
    case 9: return put_string(c.accentStyle);
    case 10: return put_bool(c.faultEnabled);
    case 11: return put_u64(c.latencyMs);
    // The value is bounded by the 32-bit maximum before narrowing, so the cast cannot truncate; no
    // tighter percentage bound is applied here.
    case 12: {
      auto r = read_unsigned(v, key, kU32Max);
      if (!r) return fail(r.error());
      c.packetLossPercent = static_cast<std::uint32_t>(*r);
      return ok();
    }
    default: return put_u64(c.speedCapBps);
  }
}

// Starts from AppConfig's defaults, but every key must be present: the first missing or bad member
// ends the read with its error, so no partial config is returned.
Result<AppConfig> read_object(const Json& obj, bool lenient_policy) {
  AppConfig c;
  for (std::size_t i = 0; i < kKeys.size(); ++i) {
    auto member = require_member(obj, kKeys[i]);
    if (!member) return fail(member.error());
    if (auto r = read_field(c, i, **member, lenient_policy); !r) return fail(r.error());
  }
  return c;
}

}  // namespace

AppConfig default_config(const std::filesystem::path& data_dir) {
  AppConfig c;
  c.deviceName = platform::host_name();
  if (c.deviceName.empty()) c.deviceName = "Corvanta PC";
  auto downloads = platform::downloads_dir();
  auto base = downloads ? *downloads : data_dir / "received";
  c.savePath = repair_utf8((base / "Corvanta").string());
  return c;
}

OJson config_json(const AppConfig& c) {
  OJson o = OJson::object();
  o["deviceName"] = c.deviceName;
  o["savePath"] = c.savePath;
  o["chunkSizeBytes"] = c.chunkSizeBytes;
  o["autoAcceptTrusted"] = c.autoAcceptTrusted;
  o["conflictPolicy"] = std::string(conflict_policy_name(c.conflictPolicy));
  o["isDiscoverable"] = c.isDiscoverable;
  o["trayEnabled"] = c.trayEnabled;
  o["autoStart"] = c.autoStart;
  o["theme"] = c.theme;
  o["accentStyle"] = c.accentStyle;
  o["faultEnabled"] = c.faultEnabled;
  o["latencyMs"] = c.latencyMs;
  o["packetLossPercent"] = c.packetLossPercent;
  o["speedCapBps"] = c.speedCapBps;
  return o;
}

std::string config_text(const AppConfig& config) { return dump(config_json(config)); }

Result<AppConfig> parse_stored_config(std::string_view text) {
  auto doc = parse_strict(text);
  if (!doc) return fail(doc.error());
  // Valid JSON that is an array or a scalar is refused here; only the command path accepts the
  // array form.
  if (!doc->is_object()) return fail("invalid type: " + json_kind(*doc) + ", expected struct AppConfig");
  // false: the stored form must hold conflictPolicy as a plain string.
  return read_object(*doc, false);
}

Result<AppConfig> config_from_value(const Json& value) {
  if (value.is_object()) return read_object(value, true);
  if (value.is_array()) {
    // An array of 13 values fails with "invalid length 13"; a missing or extra position is never
    // guessed.
    if (value.size() != kKeys.size()) {
      return fail("invalid length " + std::to_string(value.size()) + ", expected struct AppConfig with 14 elements");
    }
    AppConfig c;
    for (std::size_t i = 0; i < kKeys.size(); ++i) {
      // Position i is read as field i, so [name, path, 1048576, true, "rename", ...] fills
      // deviceName, savePath, chunkSizeBytes and so on.
      if (auto r = read_field(c, i, value[i], true); !r) return fail(r.error());
    }
    return c;
  }
  return fail("invalid type: " + json_kind(value) + ", expected struct AppConfig");
}

std::optional<AppConfig> load_config(const Database& conn) {
  auto stmt = conn.prepare("SELECT v FROM kv WHERE k = 'config'");
  if (!stmt) return std::nullopt;
  auto row = stmt->step();
  // A step error and an empty result both give none, so open_app_core keeps the defaults.
  if (!row || !*row) return std::nullopt;
  auto text = stmt->text(0);
  // A value in v that is not TEXT also counts as unusable.
  if (!text) return std::nullopt;
  auto config = parse_stored_config(*text);
  if (!config) return std::nullopt;
  return *config;
}

// The text is built before db.write is called, so only the upsert runs inside the callback; ON
// CONFLICT replaces the single 'config' row.
Result<void> save_config(LockedDb& db, const AppConfig& config) {
  const std::string text = config_text(config);
  return db.write([&](Database& conn) -> Result<void> {
    auto stmt = conn.prepare(
        "INSERT INTO kv(k, v) VALUES('config', ?1)\n"
        "             ON CONFLICT(k) DO UPDATE SET v = excluded.v");
    if (!stmt) return fail(stmt.error());
    stmt->bind(1, std::string_view(text));
    return stmt->run();
  });
}

}  // namespace corvanta
