/*
 * Commands on transfer tasks and their inputs: sending files to a discovered peer, listing,
 * deleting and clearing tasks from the outgoing and incoming tables, expanding dropped folders
 * into file lists, pausing, resuming and cancelling, a simulated disconnect, and speed tests.
 * Every body runs at once except cancel_transfer, which awaits the cancellation. Longer work, such
 * as the automatic resume and the speed test, is spawned on the run time and not awaited.
 */
#include "app/commands/transfer_commands.hpp"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <memory>

#include "app/commands/registry.hpp"
#include "core/sender/outgoing.hpp"
#include "core/sender/process_state.hpp"
#include "core/speedtest/speed_test.hpp"
#include "core/state/app_core.hpp"
#include "core/state/peers.hpp"
#include "core/state/runtime.hpp"
#include "core/util/encoding.hpp"

namespace corvanta {
namespace {

constexpr std::uint64_t kMiB = 1024 * 1024;

OJson task_list_json(const std::vector<TransferTask>& tasks) {
  OJson list = OJson::array();
  for (const auto& t : tasks) list.push_back(transfer_task_json(t));
  return list;
}

CommandReply send_files(const Arguments& args) {
  auto core = args.shared_core();
  auto target = get_peer(*core, args.text("targetId"));
  if (!target) return CommandReply::error("目标设备不在发现列表中");
  // A missing chunkSize falls back to the current setting. Either way only the whole MiB count is
  // checked, so 1572864 bytes gives 1 and passes, while 524288 gives 0 and is refused.
  const std::uint64_t chunk = args.optional_unsigned("chunkSize").value_or(config_snapshot(*core).chunkSizeBytes);
  const std::uint64_t whole_mib = chunk / kMiB;
  if (whole_mib != 1 && whole_mib != 2 && whole_mib != 4) return CommandReply::error("分片大小只能是 1MB / 2MB / 4MB");
  const auto& paths = args.texts("paths");
  // The target is checked before the paths, so an unknown peer is reported ahead of an empty list.
  if (paths.empty()) return CommandReply::error("没有可发送的文件");
  return reply_json(task_list_json(send_files_core(core, paths, std::move(*target), chunk)));
}

CommandReply list_tasks(const Arguments& args) {
  AppCore& core = args.core();
  // Outgoing tasks come first and incoming ones are appended; each is copied out inside its
  // table's read.
  std::vector<TransferTask> tasks = core.outgoing.read([](const auto& m) {
    std::vector<TransferTask> out;
    out.reserve(m.size());
    for (const auto& [id, t] : m) out.push_back(t);
    return out;
  });
  core.incoming.read([&](const IncomingMap& m) {
    for (const auto& [id, s] : m) tasks.push_back(s.task);
  });
  // Stable: with equal times uploads stay before downloads.
  std::stable_sort(tasks.begin(), tasks.end(),
                   [](const TransferTask& a, const TransferTask& b) { return a.createdAt > b.createdAt; });
  return reply_json(task_list_json(tasks));
}

CommandReply delete_task(const Arguments& args) {
  AppCore& core = args.core();
  const std::string& id = args.text("fileId");
  // The outgoing table is looked up first, and the incoming one only on a miss.
  auto status = core.outgoing.read([&](const auto& m) -> std::optional<TransferStatus> {
    auto it = m.find(id);
    if (it == m.end()) return std::nullopt;
    return it->second.status;
  });
  if (!status) {
    status = core.incoming.read([&](const IncomingMap& m) -> std::optional<TransferStatus> {
      auto it = m.find(id);
      if (it == m.end()) return std::nullopt;
      return it->second.task.status;
    });
  }
  // Only a known, unfinished task is refused; an id found in neither table also goes on to
  // remove_transfer.
  if (status && !is_finished(*status)) return CommandReply::error("任务仍在进行，请先取消再删除");
  remove_transfer(core, id);
  return CommandReply::null();
}

CommandReply clear_finished_tasks(const Arguments& args) {
  return reply_json(Json(remove_finished_transfers(args.core())));
}

// --- expand_paths ---------------------------------------------------------------------

// Depth first, in the order the system lists each folder. Links are never followed, so a
// link loop is just a skipped entry; depth and count bound everything else. `folder` is the
// path as the system takes it, `shown` the same path as text (names that are not UTF-8
// repaired).
void collect_files(const std::string& folder, const std::string& shown, int depth, std::vector<std::string>& out) {
  // The top folder has depth 0, so folders down to kExpandMaxDepth are read and deeper ones are
  // skipped. The count check stops the walk at the cap.
  if (depth > kExpandMaxDepth || out.size() >= kExpandMaxFiles) return;
  // closedir runs on every way out of this function.
  std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(folder.c_str()), &::closedir);
  if (!dir) return;
  // Avoids a doubled slash when the folder already ends in one, as for "/".
  const std::string prefix = folder.ends_with('/') ? folder : folder + "/";
  const std::string shown_prefix = shown.ends_with('/') ? shown : shown + "/";
  while (const dirent* entry = ::readdir(dir.get())) {
    if (out.size() >= kExpandMaxFiles) return;
    const std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    const std::string path = prefix + std::string(name);
    struct stat st {};
    // lstat does not follow links, so a link is seen as a link and skipped. An entry that cannot
    // be read is skipped too.
    if (::lstat(path.c_str(), &st) != 0 || S_ISLNK(st.st_mode)) continue;
    if (S_ISDIR(st.st_mode)) {
      // The system path keeps the raw name for the next opendir; only the shown path gets the
      // repaired name.
      collect_files(path, shown_prefix + repair_utf8(name), depth + 1, out);
    } else {
      out.push_back(shown_prefix + repair_utf8(name));
    }
  }
}

}  // namespace

Result<std::vector<std::string>> expand_paths(const std::vector<std::string>& paths) {
  std::vector<std::string> files;
  for (const auto& path : paths) {
    struct stat st {};
    // At the top level an unreadable path or a link fails the whole call, while inside folders the
    // same entries are skipped.
    if (::lstat(path.c_str(), &st) != 0 || S_ISLNK(st.st_mode)) return fail("路径不可读: " + path);
    if (S_ISDIR(st.st_mode)) {
      collect_files(path, path, 0, files);
    } else {
      files.push_back(path);
    }
  }
  // The walk stops once the cap is reached, so reaching it exactly is also refused, since files
  // may have been left out. Top-level files are added without a check, so the count can pass the
  // cap here as well.
  if (files.size() >= kExpandMaxFiles) {
    return fail("单次最多添加 " + std::to_string(kExpandMaxFiles) + " 个文件，请分批发送");
  }
  return files;
}

namespace {

CommandReply expand_paths_command(const Arguments& args) {
  auto files = expand_paths(args.texts("paths"));
  if (!files) return CommandReply::error(files.error().message());
  OJson list = OJson::array();
  for (auto& f : *files) list.push_back(std::move(f));
  return reply_json(list);
}

// --- control ----------------------------------------------------------------------------

CommandReply pause_transfer(const Arguments& args) {
  request_pause(args.core(), args.text("fileId"));
  return CommandReply::null();
}

CommandReply resume_transfer(const Arguments& args) {
  if (auto r = resume_transfer_core(args.shared_core(), args.text("fileId")); !r) {
    return CommandReply::error(r.error().message());
  }
  return CommandReply::null();
}

boost::asio::awaitable<CommandReply> cancel_transfer_command(Arguments args) {
  co_await cancel_transfer(args.shared_core(), args.text("fileId"));
  co_return CommandReply::null();
}

CommandReply simulate_disconnect(const Arguments& args) {
  auto core = args.shared_core();
  // Only outgoing tasks that are transferring are paused; incoming tasks and other statuses are
  // left alone.
  auto ids = core->outgoing.read([](const auto& m) {
    std::vector<std::string> out;
    for (const auto& [id, t] : m) {
      if (t.status == TransferStatus::Transferring) out.push_back(id);
    }
    return out;
  });
  if (ids.empty()) {
    emit_toast(*core, {"info", "当前没有进行中的传输任务"});
    return CommandReply::null();
  }
  for (const auto& id : ids) request_pause(*core, id);
  auto entry = new_log_entry("FAULT", "OUT", "SIMULATE_OFFLINE");
  entry.status = "ERROR";
  entry.summary = "模拟断网 2.5 秒，挂起 " + std::to_string(ids.size()) + " 个任务";
  push_protocol_log(*core, std::move(entry));
  emit_toast(*core, {"info", "已模拟断网 2.5 秒，稍后自动续传"});
  // The ids go to auto_resume_task, which runs on its own without this command waiting for it.
  spawn_on_runtime(*core, auto_resume_task(std::move(ids), core));
  return CommandReply::null();
}

CommandReply start_speed_test(const Arguments& args) {
  auto core = args.shared_core();
  auto peer = get_peer(*core, args.text("deviceId"));
  if (!peer) return CommandReply::error("对端不在发现列表中");
  // One speed test at a time: while the process-wide running flag is set, a second one is refused.
  if (transfer_process_state().speedtest_running.load()) return CommandReply::error("已有一个测速任务在进行中");
  spawn_on_runtime(*core, run_speed_test(core, std::move(*peer), args.unsigned_integer("seconds")));
  return CommandReply::null();
}

// Only raises the cancel request, and always answers null whether or not a test is running.
CommandReply cancel_speed_test(const Arguments&) {
  request_speed_test_cancel();
  return CommandReply::null();
}

}  // namespace

void register_transfer_commands(CommandRegistry& registry) {
  registry.add(CommandId::SendFiles, &send_files);
  registry.add(CommandId::ListTasks, &list_tasks);
  registry.add(CommandId::DeleteTask, &delete_task);
  registry.add(CommandId::ClearFinishedTasks, &clear_finished_tasks);
  registry.add(CommandId::ExpandPaths, &expand_paths_command);
  registry.add(CommandId::PauseTransfer, &pause_transfer);
  registry.add(CommandId::ResumeTransfer, &resume_transfer);
  registry.add(CommandId::CancelTransfer, &cancel_transfer_command);
  registry.add(CommandId::SimulateDisconnect, &simulate_disconnect);
  registry.add(CommandId::StartSpeedTest, &start_speed_test);
  registry.add(CommandId::CancelSpeedTest, &cancel_speed_test);
}

}  // namespace corvanta
