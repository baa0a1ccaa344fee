#include "app/commands/settings_commands.hpp"

#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>

#include "app/commands/registry.hpp"
#include "app/commands/visibility.hpp"
#include "core/discovery/datagram.hpp"
#include "core/platform/files.hpp"
#include "core/state/app_core.hpp"
#include "core/state/protocol_log.hpp"
#include "core/state/runtime.hpp"
#include "core/util/encoding.hpp"

namespace corvanta {
namespace {

constexpr std::uint64_t kMiB = 1048576;

CommandReply get_config(const Arguments& args) { return reply_json(config_json(config_snapshot(args.core()))); }

// Creates the save folder and its parents; an empty path is left alone.
Result<void> prepare_save_folder(const std::string& path) {
  if (path.empty()) return ok();
  // The system call would stop at the NUL and create a different folder.
  if (path.find('\0') != std::string::npos) return fail("path contains a NUL byte");
  return platform::create_dirs(path);
}

// The name goes out in every discovery datagram: one too long for it would leave this device
// unannounced, gone from its peers' lists. Measured on the longest datagram this device sends.
std::optional<std::string> name_too_long(const AppCore& core, const std::string& name) {
  DiscoveryPacket packet = own_discovery_packet(core, false, false);
  packet.port = 65535;
  packet.discoverable = false;
  packet.name.clear();
  const auto bare = discovery_packet_json(packet);
  packet.name = name;
  const auto full = discovery_packet_json(packet);
  if (!bare || !full) return std::nullopt;  // not writable at all: the rounds report that themselves
  if (full->size() <= kMaxDiscoveryPacket) return std::nullopt;
  return "设备名过长: 局域网发现报文最多容纳 " + std::to_string(kMaxDiscoveryPacket - bare->size()) +
         " 字节的名字，这个名字占 " + std::to_string(full->size() - bare->size()) + " 字节";
}

CommandReply set_config(const Arguments& args) {
  AppCore& core = args.core();
  auto read = config_from_value(args.value("config"));
  if (!read) return CommandReply::error(wrong_value_error("set_config", "config", read.error().full()));
  AppConfig next = std::move(*read);

  // Only the whole MiB count matters; the remainder is not looked at.
  const std::uint64_t mib = next.chunkSizeBytes / kMiB;
  if (mib != 1 && mib != 2 && mib != 4) return CommandReply::error("分片大小只能是 1MB / 2MB / 4MB");
  if (trim_unicode_whitespace(next.deviceName).empty()) return CommandReply::error("设备名不能为空");
  // Only a new name: one stored before must not block every other setting.
  if (next.deviceName != config_snapshot(core).deviceName) {
    if (auto too_long = name_too_long(core, next.deviceName)) return CommandReply::error(*too_long);
  }
  if (auto made = prepare_save_folder(next.savePath); !made) {
    return CommandReply::error("下载目录不可用 (" + next.savePath + "): " + made.error().full());
  }

  const bool was_discoverable = config_snapshot(core).isDiscoverable;
  core.config.write([&](AppConfig& current) { current = next; });
  store_settings(core, next);
  if (next.isDiscoverable != was_discoverable) {
    // Runs on its own: the dispatching thread neither waits for it nor hears how it went.
    spawn_on_runtime(core, announce_new_visibility(args.shared_core(), next.isDiscoverable));
  }
  return reply_json(config_json(next));
}

CommandReply get_protocol_logs(const Arguments& args) {
  // The copy is taken under the log's lock; the text is written without it.
  auto entries = protocol_log_snapshot(args.core());
  OJson list = OJson::array();
  for (const auto& entry : entries) list.push_back(protocol_log_entry_json(entry));
  return reply_json(list);
}

CommandReply clear_protocol_logs(const Arguments& args) {
  reset_protocol_log(args.core());
  return CommandReply::null();
}

}  // namespace

void store_settings(AppCore& core, const AppConfig& config) {
  auto saved = save_config(core.db, config);
  if (saved) return;
  std::fprintf(stderr, "[settings] could not store the settings: %s\n", saved.error().full().c_str());
  emit_toast(core, {"error", "设置保存失败: " + saved.error().full()});
}

void register_settings_commands(CommandRegistry& registry) {
  registry.add(CommandId::GetConfig, &get_config);
  registry.add(CommandId::SetConfig, &set_config);
  registry.add(CommandId::GetProtocolLogs, &get_protocol_logs);
  registry.add(CommandId::ClearProtocolLogs, &clear_protocol_logs);
}

}  // namespace corvanta
