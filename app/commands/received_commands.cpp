/*
 * Commands for incoming transfers and the files already received: accepting or rejecting a waiting
 * transfer, listing and deleting received records, and two file actions. allow_preview admits a
 * path to the LocalFileAllowList only after the database names it and something exists there.
 * reveal_in_folder only asks that something exists and passes the path to reveal_file.
 */
#include "app/commands/received_commands.hpp"

#include <filesystem>
#include <system_error>

#include "app/commands/app_state.hpp"
#include "app/commands/local_files.hpp"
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
  // The status changes under the write and a copy of the task comes out, so the log entry and the
  // progress event are made outside the lock.
  auto accepted = core.incoming.write([&](IncomingMap& m) -> std::optional<TransferTask> {
    auto it = m.find(id);
    if (it == m.end()) return std::nullopt;
    it->second.task.status = TransferStatus::Transferring;
    return it->second.task;
  });
  // An id absent from the incoming map gives this error and no log entry.
  if (!accepted) return CommandReply::error("接收会话不存在或已超时");
  auto entry = new_log_entry("HTTP", "IN", "ACCEPT_INCOMING");
  entry.summary = "已同意接收 " + accepted->fileName;
  push_protocol_log(core, std::move(entry));
  emit_transfer_progress(core, std::move(*accepted));
  return CommandReply::null();
}

CommandReply reject_incoming(const Arguments& args) {
  // Always answers null; an unknown id is left to cancel_incoming.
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
  // Once the row is gone, the whole received list is sent again as the event's text.
  emit_event_text(core, "received-files-updated", received_files_text(core.db));
  return CommandReply::null();
}

// Something is at the path, as the file system says now (a dangling link is nothing).
bool something_at(const std::string& path) {
  std::error_code ec;
  // The error_code overload reports failures such as a denied permission as false instead of
  // throwing.
  return std::filesystem::exists(path, ec);
}

constexpr std::string_view kMovedOrDeleted = "文件已被移动或删除";

// Lets the window's local-file scheme serve one file this program received or sent.
CommandReply allow_preview(const Arguments& args) {
  const std::string& path = args.text("path");
  if (!is_path_referenced(args.core().db, path)) return CommandReply::error("该路径不是本应用收发过的文件");
  if (!something_at(path)) return CommandReply::error(std::string(kMovedOrDeleted));
  // Absent when the program has no window; this check comes after both path checks.
  auto allowed = args.app().get<LocalFileAllowList>();
  if (!allowed) return CommandReply::error("授权预览失败: " + std::string(kNoLocalFileScheme));
  allowed->allow(path);
  // The answer is the path itself as a JSON string, the exact text that was admitted.
  return reply_json(Json(path));
}

// Any existing path, as the page asks: the file manager only shows it.
CommandReply reveal_in_folder(const Arguments& args) {
  const std::string& path = args.text("path");
  if (!something_at(path)) return CommandReply::error(std::string(kMovedOrDeleted));
  if (auto r = reveal_file(path); !r) return CommandReply::error(r.error().full());
  return CommandReply::null();
}

}  // namespace

void register_received_commands(CommandRegistry& registry) {
  registry.add(CommandId::AcceptIncoming, &accept_incoming);
  registry.add(CommandId::RejectIncoming, &reject_incoming);
  registry.add(CommandId::ListReceivedFiles, &list_received_files);
  registry.add(CommandId::DeleteReceivedRecord, &delete_received_record);
  registry.add(CommandId::AllowPreview, &allow_preview);
  registry.add(CommandId::RevealInFolder, &reveal_in_folder);
}

}  // namespace corvanta
