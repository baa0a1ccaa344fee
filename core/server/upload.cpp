#include <cerrno>
#include <cstdio>
#include <limits>
#include <system_error>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/chat/chat_message.hpp"
#include "core/chat/chat_registry.hpp"
#include "core/files/file_utils.hpp"
#include "core/http/peer_api.hpp"
#include "core/platform/files.hpp"
#include "core/server/receive.hpp"
#include "core/state/app_core.hpp"
#include "core/state/peers.hpp"
#include "core/state/runtime.hpp"
#include "core/state/store.hpp"
#include "core/util/encoding.hpp"
#include "core/util/ids.hpp"

namespace corvanta {
namespace {

namespace asio = boost::asio;

ServerResponse chunk_answer(const std::string& file_id, std::uint64_t offset) {
  OJson o = OJson::object();
  o["success"] = true;
  o["fileId"] = file_id;
  o["offset"] = offset;
  o["isCompleted"] = false;
  return ServerResponse::json(200, dump(o));
}

std::string completion_answer(const std::string& file_id, std::uint64_t size, bool verified, const std::string& digest,
                              const std::optional<std::string>& saved_path) {
  OJson o = OJson::object();
  o["success"] = true;
  o["fileId"] = file_id;
  o["offset"] = size;
  o["isCompleted"] = true;
  o["hashVerified"] = verified;
  o["calculatedHash"] = digest;
  if (saved_path) o["savedPath"] = *saved_path;
  return dump(o);
}

// Holds a file id in the finalizing set for the life of one finalization.
class FinalizeGuard {
 public:
  FinalizeGuard(AppCore& core, std::string id) : core_(core), id_(std::move(id)) {
    owned_ = core_.finalizing.write([&](auto& set) { return set.insert(id_).second; });
  }
  ~FinalizeGuard() {
    if (owned_) core_.finalizing.write([&](auto& set) { set.erase(id_); });
  }
  bool owned() const { return owned_; }

 private:
  AppCore& core_;
  std::string id_;
  bool owned_ = false;
};

bool is_finalizing(AppCore& core, const std::string& id) {
  return core.finalizing.read([&](const auto& set) { return set.contains(id); });
}

// Waits out a finalization of the same file running on another request.
asio::awaitable<void> wait_for_finalization(AppCore& core, const std::string& id) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  while (is_finalizing(core, id)) {
    timer.expires_after(std::chrono::milliseconds(20));
    co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
  }
}

// What a late request for a file whose session has ended gets, if anything.
std::optional<ServerResponse> ended_answer(AppCore& core, const std::string& id, bool completes) {
  auto ended = core.ended_incoming.read([&](const EndedTransfers& e) { return e.find(id); });
  if (!ended) return std::nullopt;
  if (ended->task.status == TransferStatus::Cancelled) return api_error(409, "Cancelled by receiver");
  // The completing chunk again (its answer was lost): the same answer, nothing filed twice.
  if (ended->completion_answer && completes) return ServerResponse::json(200, *ended->completion_answer);
  return std::nullopt;
}

void log_upload(AppCore& core, const std::string& from, std::string summary, std::string status,
                std::optional<Json> details = std::nullopt) {
  auto entry = new_log_entry("HTTP", "IN", "PUT /api/upload");
  entry.fromEndpoint = from;
  entry.summary = std::move(summary);
  entry.status = std::move(status);
  if (details) entry = set_log_details(std::move(entry), std::move(*details));
  push_protocol_log(core, std::move(entry));
}

constexpr std::size_t kMaxNameBytes = 255;

// Files the verified temporary file under the save folder without destroying a user's file:
// "overwrite" replaces, the others claim a free name atomically.
Result<std::filesystem::path> file_into(const std::filesystem::path& temp, const std::filesystem::path& folder,
                                        const std::string& name, ConflictPolicy policy) {
  if (policy == ConflictPolicy::Overwrite) {
    auto target = folder / name;
    if (auto r = platform::move_file(temp, target, true); !r) return fail(r.error());
    return target;
  }
  std::string base = name;
  for (int attempt = 0; attempt < 64; ++attempt) {
    auto target = unique_path(folder, base, policy);
    auto r = platform::move_file(temp, target, false);
    if (r) return target;
    const std::string candidate = target.filename().string();
    if (r.error().os_error() == ENAMETOOLONG && candidate.size() > kMaxNameBytes) {
      // The numbered name of a long name no longer fits: shorten the stem and count again.
      auto [stem, ext] = split_extension(base);
      const std::size_t over = candidate.size() - kMaxNameBytes;
      if (stem.size() <= over) return fail(r.error());
      base = truncate_utf8(stem, stem.size() - over) + ext;
      continue;
    }
    if (r.error().os_error() != EEXIST) return fail(r.error());
    // Someone took that name between the check and the move: the next one.
  }
  return fail("no free name for " + name);
}

// Makes and stores the file card in the chat with the sender, kept with the file's history.
ChatMessage record_file_card(LockedDb& db, const TransferTask& done) {
  ChatMessage card;
  card.msgId = new_uuid_v4();
  card.type = ChatMessageType::FileCard;
  card.from = done.fromDeviceId;
  card.to = done.toDeviceId;
  card.content = "文件传输完成: " + done.fileName;
  card.timestamp = now_ms();
  card.status = "delivered";
  card.fileMetadata = FileMetadata{done.fileId, done.fileName, done.fileSize, done.fileType};
  (void)save_chat_message(db, card, *done.localPath);
  return card;
}

// What this side shows of a filed file: the log, the events, the list, a toast and the card.
void announce_received(AppCore& core, const std::string& sender, const TransferTask& done, const DeviceInfo& from,
                       const std::optional<ChatMessage>& card) {
  const std::string& saved = *done.localPath;
  log_upload(core, sender, done.fileName + " 接收完成并通过 SHA-256 校验 → " + saved, "OK",
             Json{{"savedPath", saved}, {"sha256", *done.calculatedSha256}});
  emit_task_event(core, "transfer-progress", done);
  emit_task_event(core, "transfer-completed", done);

  emit_event_text(core, "received-files-updated", received_files_text(core.db));
  emit_toast(core, {"success", "已接收 " + done.fileName});

  if (!card) return;
  emit_chat_message(core, *card);
  (void)send_to_peer(from.id, chat_frame_text(*card));
}

asio::awaitable<ServerResponse> finalize_upload(std::shared_ptr<AppCore> core, const std::string& id,
                                                const RemoteEndpoint& remote) {
  FinalizeGuard guard(*core, id);
  if (!guard.owned()) {
    co_await wait_for_finalization(*core, id);
    if (auto late = ended_answer(*core, id, true)) co_return std::move(*late);
    co_return api_error(404, "传输会话不存在");
  }

  struct Snapshot {
    std::filesystem::path temp_path;
    TransferTask task;
    DeviceInfo from;
    std::shared_ptr<LockedFile> file;
  };
  auto snap = core->incoming.read([&](const IncomingMap& m) -> std::optional<Snapshot> {
    auto it = m.find(id);
    if (it == m.end()) return std::nullopt;
    return Snapshot{it->second.temp_path, it->second.task, it->second.from_device, it->second.file};
  });
  if (!snap) co_return api_error(404, "传输会话不存在");
  const TransferTask& task = snap->task;
  const std::string sender = remote.to_string();

  // Blocking jobs capture by reference only: GCC 12 destroys a closure temporary made inside
  // a co_await expression twice, which would drop a file or path that is still in use.
  // Sealed: a late duplicate of a chunk can no longer change what is being verified. Synced and
  // hashed in one job; the digest was mostly kept up chunk by chunk as they were written.
  const AppConfig config = config_snapshot(*core);
  const std::filesystem::path folder(config.savePath);
  Result<void> opened = ok();
  Result<void> flushed = ok();
  Result<std::string> digest = fail("no digest");
  bool retired = false;
  // Cancelled, or replaced by a new offer: whoever did it deleted the file.
  auto retired_answer = [&] { return ended_answer(*core, id, true).value_or(api_error(404, "传输会话不存在")); };
  // A file deleted while open gives its blocks back as it closes, which can take a while: not
  // on the network's threads.
  auto close_for_good = [&] { retire_file_waiting(*snap->file); };
  try {
    co_await on_blocking_pool(*core, [&] {
      {
        LockedFile& file = *snap->file;
        std::lock_guard lock(file.mutex);
        if (file.retired) {
          retired = true;
          return;
        }
        file.sealed = true;
        // Closed while idle, or never opened (an empty file has had no chunk to open it).
        opened = core->open_files.open(file);
        if (!opened && file.retired) {
          retired = true;
          return;
        }
        flushed = opened;
        if (flushed) flushed = platform::sync_file(file.handle);
        if (flushed) digest = file.digest.finish(file.handle);
      }
      core->open_files.used(snap->file);
    });
  } catch (const std::exception&) {
    // No digest: answered as a hashing failure below.
  }
  if (retired) {
    co_await on_blocking_pool(*core, close_for_good);
    co_return retired_answer();
  }
  auto unseal = [file = snap->file] { file->sealed = false; };
  if (!opened && is_descriptor_shortage(opened.error())) {
    // Nothing was checked yet: the same chunk may simply come again.
    unseal();
    co_return api_error(503, std::string(kNoDescriptorText));
  }
  if (!flushed) {
    unseal();
    fail_incoming(*core, id, "sync 失败: " + flushed.error().full());
    co_return api_error(500, "sync 失败");
  }
  if (!digest) {
    unseal();
    fail_incoming(*core, id, "SHA-256 计算失败");
    co_return api_error(500, "哈希计算失败");
  }

  if (*digest != task.sha256) {
    // Start the file over: a resend then begins at offset 0 instead of stalling at the end.
    (void)co_await on_blocking_pool(*core, [&core, &file = snap->file, &task]() -> Result<void> {
      Result<void> done = ok();
      {
        std::lock_guard lock(file->mutex);
        file->sealed = false;
        file->digest.restart();
        if (file->retired) return ok();
        done = core->open_files.open(*file);
        if (done) done = platform::truncate_file(file->handle, 0);
        if (done) done = platform::presize(file->handle, task.fileSize);
      }
      core->open_files.used(file);
      return done;
    });
    auto failed = core->incoming.write([&](IncomingMap& m) -> std::optional<TransferTask> {
      auto it = m.find(id);
      if (it == m.end()) return std::nullopt;
      auto& t = it->second.task;
      t.status = TransferStatus::Failed;
      t.hashVerified = false;
      t.calculatedSha256 = *digest;
      t.error = "SHA-256 校验不通过，文件可能已损坏";
      t.receivedBytes = 0;
      t.completedChunks = 0;
      return t;
    });
    if (failed) emit_task_event(*core, "transfer-progress", std::move(*failed));
    log_upload(*core, sender, task.fileName + " 校验失败：期望 " + task.sha256 + "，实得 " + *digest, "ERROR");
    emit_toast(*core, {"error", task.fileName + " 校验失败，文件未归档"});
    co_return ServerResponse::json(200, completion_answer(id, task.fileSize, false, *digest, std::nullopt));
  }

  // Verified: from here the file is the user's. A cancel that came first has won; one that
  // comes later finds the session being filed and leaves it alone.
  auto ours = [&](IncomingMap& m) {
    auto it = m.find(id);
    return it != m.end() && it->second.file == snap->file ? it : m.end();
  };
  const bool claimed = core->incoming.write([&](IncomingMap& m) {
    auto it = ours(m);
    if (it == m.end() || it->second.task.status == TransferStatus::Cancelled) return false;
    it->second.filing = true;
    return true;
  });
  if (!claimed) {
    co_await on_blocking_pool(*core, close_for_good);
    co_return retired_answer();
  }

  // Under the file's lock, so that a new offer of the same file id waits for the move.
  Result<std::filesystem::path> filed = fail("no file");
  auto file_it = [&] {
    std::lock_guard lock(snap->file->mutex);
    if (snap->file->retired) {
      retired = true;
      return;
    }
    if (auto hold = core->before_filing.snapshot()) hold();
    (void)platform::create_dirs(folder);
    filed = file_into(snap->temp_path, folder, task.fileName, config.conflictPolicy);
  };
  try {
    co_await on_blocking_pool(*core, file_it);
  } catch (const std::exception& e) {
    filed = fail(e.what());
  }
  if (retired) {
    co_await on_blocking_pool(*core, close_for_good);
    co_return retired_answer();
  }
  if (!filed) {
    // The session stays (failed) with its temporary file, so the last chunk can be sent again.
    const bool still_ours = core->incoming.write([&](IncomingMap& m) {
      auto it = ours(m);
      if (it == m.end()) return false;
      it->second.filing = false;
      return true;
    });
    unseal();
    if (still_ours) fail_incoming(*core, id, "文件归档失败: " + filed.error().full());
    log_upload(*core, "local", "归档失败: " + (folder / task.fileName).string(), "ERROR");
    co_return api_error(500, "文件归档失败");
  }
  co_await on_blocking_pool(*core, close_for_good);  // moved or copied away
  core->incoming.write([&](IncomingMap& m) {
    // A new offer of the same file id may have taken the place: that one stays.
    if (auto it = ours(m); it != m.end()) m.erase(it);
  });
  const std::string saved = repair_utf8(filed->string());

  (void)record_received_file(core->db, ReceivedFile{id, task.fileName, task.fileSize, task.fileType, now_ms(),
                                                    snap->from.id, snap->from.name, saved, *digest, false});

  TransferTask done = task;
  done.status = TransferStatus::Completed;
  done.receivedBytes = task.fileSize;
  done.completedChunks = task.totalChunks;
  done.hashVerified = true;
  done.speedBps = 0;
  done.etaSeconds = 0;
  done.calculatedSha256 = *digest;
  done.localPath = saved;
  done.error.reset();

  const std::string answer = completion_answer(id, task.fileSize, true, *digest, saved);
  core->ended_incoming.write([&](EndedTransfers& e) { e.put(id, EndedTransfer{done, answer}); });

  // A paired device's conversation takes no card of a file offered under its id from elsewhere.
  std::optional<ChatMessage> card;
  if (!get_trusted_device(core->db, snap->from.id) || trusted_peer_at(*core, snap->from.id, snap->from.ip)) {
    card = record_file_card(core->db, done);
  }

  // The sender hears first; what this side shows of the file follows on a network thread.
  auto announce = [core, sender, done = std::move(done), from = snap->from, card = std::move(card)] {
    try {
      announce_received(*core, sender, done, from, card);
    } catch (const std::exception& e) {
      std::fprintf(stderr, "[upload] announcing %s failed: %s\n", done.fileName.c_str(), e.what());
    }
  };
  if (auto rt = runtime_of(*core)) {
    asio::post(rt->executor(), std::move(announce));
  } else {
    announce();
  }
  co_return ServerResponse::json(200, answer);
}

}  // namespace

asio::awaitable<ServerResponse> upload_chunk_handler(std::shared_ptr<AppCore> core, ServerRequest& request) {
  auto offset_value = read_query_u64(request.query, "offset");
  if (!offset_value) co_return ServerResponse::plain(400, "Failed to deserialize query string: " + offset_value.error().message());
  const std::uint64_t offset = *offset_value;
  const std::string id = request.param("file_id");
  const std::uint64_t length = request.body.size();

  if (is_finalizing(*core, id)) co_await wait_for_finalization(*core, id);

  struct Found {
    TransferTask task;
    std::shared_ptr<LockedFile> file;
  };
  auto found = core->incoming.read([&](const IncomingMap& m) -> std::optional<Found> {
    auto it = m.find(id);
    if (it == m.end()) return std::nullopt;
    return Found{it->second.task, it->second.file};
  });
  if (!found) {
    std::optional<std::uint64_t> size;
    auto ended = core->ended_incoming.read([&](const EndedTransfers& e) { return e.find(id); });
    if (ended) size = ended->task.fileSize;
    const bool completes = size && offset <= *size && length >= *size - offset;
    if (auto late = ended_answer(*core, id, completes)) co_return std::move(*late);
    co_return api_error(404, "传输会话不存在");
  }
  const TransferTask& task = found->task;
  if (task.status == TransferStatus::Pending) co_return api_error(409, "接收方尚未确认接收");
  if (task.status == TransferStatus::Cancelled) co_return api_error(409, "Cancelled by receiver");

  // An empty file is complete with its one empty chunk.
  const bool empty_file_done = length == 0 && task.fileSize == 0 && offset == 0;
  if (length == 0 && !empty_file_done) co_return api_error(400, "空分片");
  if (offset > task.receivedBytes) {
    co_return api_error(416, "offset " + std::to_string(offset) + " 超出当前已接收位置 " + std::to_string(task.receivedBytes));
  }
  if (offset > task.fileSize || length > task.fileSize - offset) co_return api_error(416, "分片超出文件总长度");

  // A chunk that meets a finalization of its file (a duplicate of the completing chunk)
  // gets that finalization's answer instead of touching the file.
  auto after_finalization = [&]() -> asio::awaitable<ServerResponse> {
    co_await wait_for_finalization(*core, id);
    const bool completes = offset <= task.fileSize && length >= task.fileSize - offset;
    if (auto late = ended_answer(*core, id, completes)) co_return std::move(*late);
    co_return api_error(404, "传输会话已消失");
  };

  if (length > 0) {
    Result<void> written = ok();
    bool sealed = false;
    bool shortage = false;  // the file could not be opened for want of descriptors
    try {
      // By reference only (see finalize_upload).
      written = co_await on_blocking_pool(*core, [&core, &file = found->file, &request, offset, &sealed,
                                                  &shortage]() -> Result<void> {
        Result<void> done = ok();
        {
          std::lock_guard lock(file->mutex);
          if (file->sealed || file->retired) {
            sealed = true;
            return ok();
          }
          done = core->open_files.open(*file);
          if (!done && file->retired) {
            // Deleted by a cancel since the check: answered as the cancel's.
            sealed = true;
            return ok();
          }
          if (!done) {
            shortage = is_descriptor_shortage(done.error());
            return done;
          }
          // The digest keeps the body and may still be hashing it when the answer goes out.
          const std::size_t size = request.body.size();
          done = file->digest.write_owned(file->handle, std::move(request.body), offset);
          // On its way to the disk now, while the next chunk travels: less left for the final sync.
          if (done) file->behind.written(file->handle, offset, size);
        }
        core->open_files.used(file);
        return done;
      });
    } catch (const std::exception& e) {
      fail_incoming(*core, id, std::string("写入任务异常: ") + e.what());
      co_return api_error(500, "写入任务异常");
    }
    if (sealed) co_return co_await after_finalization();
    // Refused before anything was written: the transfer stays as it was, for the chunk to come again.
    if (shortage) co_return api_error(503, std::string(kNoDescriptorText));
    if (!written) {
      std::string text = "写入失败: " + written.error().full();
      fail_incoming(*core, id, text);
      co_return api_error(500, text);
    }
  }
  found->file.reset();

  struct Progress {
    std::uint64_t received;
    std::uint64_t size;
    TransferTask task;
  };
  auto progress = core->incoming.write([&](IncomingMap& m) -> std::optional<Progress> {
    auto it = m.find(id);
    // Cancelled while this chunk was written: it is answered as cancelled below.
    if (it == m.end() || it->second.task.status == TransferStatus::Cancelled) return std::nullopt;
    auto& t = it->second.task;
    t.receivedBytes = std::max(t.receivedBytes, offset + length);
    t.completedChunks = t.receivedBytes / t.chunkSize + (t.receivedBytes % t.chunkSize != 0);
    t.status = TransferStatus::Transferring;
    return Progress{t.receivedBytes, t.fileSize, t};
  });
  if (!progress) co_return co_await after_finalization();
  if (progress->received < progress->size) {
    emit_task_event(*core, "transfer-progress", std::move(progress->task));
    co_return chunk_answer(id, progress->received);
  }
  co_return co_await finalize_upload(core, id, request.remote);
}

}  // namespace corvanta
