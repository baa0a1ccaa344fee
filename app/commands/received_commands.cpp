#include "app/commands/received_commands.hpp"

#include "app/commands/registry.hpp"
#include "core/server/receive.hpp"
#include "core/state/app_core.hpp"
#include "core/state/store.hpp"

namespace corvanta {
namespace {

// The user lets a waiting transfer in; the sender learns of it through its status polls.
CommandReply accept_incoming(const Arguments& args) {
  AppCore& core = args.core();
  const std::string& id = args.text("fileId");
  auto accepted = core.incoming.write([&](IncomingMap& m) -> std::optional<TransferTask> {
    auto it = m.find(id);
    if (it == m.end()) return std::nullopt;
    it->second.task.status = TransferStatus::Transferring;
    return it->second.task;
  });
  if (!accepted) return CommandReply::error("接收会话不存在或已超时");
  auto entry = new_log_entry("HTTP", "IN", "ACCEPT_INCOMING");
  entry.summary = "已同意接收 " + accepted->fileName;
  push_protocol_log(core, std::move(entry));
  emit_transfer_progress(core, std::move(*accepted));
  return CommandReply::null();
}

CommandReply reject_incoming(const Arguments& args) {
  cancel_incoming(args.core(), args.text("fileId"));
  return CommandReply::null();
}

CommandReply list_received_files(const Arguments& args) {
  OJson list = OJson::array();
  for (const auto& f : list_received_rows(args.core().db)) list.push_back(received_file_json(f));
  return reply_json(list);
}

CommandReply delete_received_record(const Arguments& args) {
  AppCore& core = args.core();
  if (auto r = delete_received_row(core.db, args.text("fileId")); !r) return CommandReply::error(r.error().full());
  Json list = Json::array();
  for (const auto& f : list_received_rows(core.db)) list.push_back(received_file_value(f));
  emit_event(core, "received-files-updated", std::move(list));
  return CommandReply::null();
}

}  // namespace

void register_received_commands(CommandRegistry& registry) {
  registry.add(CommandId::AcceptIncoming, &accept_incoming);
  registry.add(CommandId::RejectIncoming, &reject_incoming);
  registry.add(CommandId::ListReceivedFiles, &list_received_files);
  registry.add(CommandId::DeleteReceivedRecord, &delete_received_record);
}

}  // namespace corvanta
