/*
 * Serves peers' status and cancel requests, and ends incoming sessions by cancel, by failure, or
 * when a pending offer goes unasked too long. Status lookups try incoming sessions, then outgoing
 * records, then ended transfers, and each incoming hit refreshes the last_asked time that the
 * periodic sweep compares with the offer timeout. Ending a session takes the incoming lock twice,
 * with the ended record written in between. The file pointer taken in the first step decides in
 * the second whether the session is still the same one. The sweep holds only a weak pointer and
 * stops when the core is gone or its timer reports an error.
 */
#include <functional>
#include <system_error>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/http/peer_api.hpp"
#include "core/server/receive.hpp"
#include "core/state/app_core.hpp"
#include "core/state/runtime.hpp"

namespace corvanta {
namespace {

ServerResponse status_answer(const TransferTask& task) {
  Json body = Json::object();
  body["session"] = transfer_task_value(task);
  body["success"] = true;
  return ServerResponse::json(200, dump(body));
}

}  // namespace

boost::asio::awaitable<ServerResponse> status_handler(std::shared_ptr<AppCore> core, ServerRequest& request) {
  const std::string id = request.param("file_id");
  // The write lock is needed because the lookup also stamps last_asked, which keeps a polled
  // pending offer from being expired by the sweep.
  auto answer = core->incoming.write([&](IncomingMap& m) -> std::optional<ServerResponse> {
    auto it = m.find(id);
    if (it == m.end()) return std::nullopt;
    it->second.last_asked = std::chrono::steady_clock::now();  // somebody still waits for it
    return status_answer(it->second.task);
  });
  if (answer) co_return std::move(*answer);
  // Not an incoming session: the id may belong to a transfer this side is sending, which is only
  // read.
  answer = core->outgoing.read([&](const auto& m) -> std::optional<ServerResponse> {
    auto it = m.find(id);
    if (it == m.end()) return std::nullopt;
    return status_answer(it->second);
  });
  if (answer) co_return std::move(*answer);
  // A transfer this side cancelled or rejected: the sender must hear it, not "no session".
  auto ended = core->ended_incoming.read([&](const EndedTransfers& e) { return e.find(id); });
  // Only a Cancelled ended record is answered; any other ended status, or none, falls through to
  // 404.
  if (ended && ended->task.status == TransferStatus::Cancelled) co_return status_answer(ended->task);
  co_return api_error(404, "会话不存在");
}

boost::asio::awaitable<ServerResponse> cancel_handler(std::shared_ptr<AppCore> core, ServerRequest& request) {
  const std::string id = request.param("file_id");
  // The reply says cancelled whether or not a session existed or was being filed, since
  // cancel_incoming returns nothing.
  cancel_incoming(*core, id);
  Json body = Json::object();
  body["fileId"] = id;
  body["status"] = "cancelled";
  body["success"] = true;
  co_return ServerResponse::json(200, dump(body));
}

namespace {

// Cancels the session unless `only_if` (checked under the map's lock) says no.
void end_incoming(AppCore& core, std::string_view file_id, const std::function<bool(const IncomingSession&)>& only_if) {
  // Mark first, remember the ending, then remove: a chunk arriving at any moment of this
  // finds either the cancelled session or the ended record, and is told it was cancelled.
  std::shared_ptr<LockedFile> marked;
  auto cancelled = core.incoming.write([&](IncomingMap& m) -> std::optional<TransferTask> {
    auto it = m.find(std::string(file_id));
    // only_if runs under the same lock as the lookup, so the sweep's condition is checked against
    // the current session, not the earlier snapshot.
    if (it == m.end() || (only_if && !only_if(it->second))) return std::nullopt;
    // Verified and on its way into the save folder: the file is the user's now.
    if (it->second.filing) return std::nullopt;
    TransferTask& t = it->second.task;
    t.status = TransferStatus::Cancelled;
    t.speedBps = 0;
    t.etaSeconds = 0;
    // The file pointer identifies this exact session, letting the removal step tell whether it was
    // replaced.
    marked = it->second.file;
    return t;
  });
  if (!cancelled) return;
  TransferTask task = std::move(*cancelled);
  // Written before removal so status_handler can still answer Cancelled once the session is gone.
  core.ended_incoming.write([&](EndedTransfers& e) { e.put(task.fileId, EndedTransfer{task, std::nullopt}); });
  auto session = core.incoming.write([&](IncomingMap& m) -> std::optional<IncomingSession> {
    auto it = m.find(std::string(file_id));
    // A new send request may have replaced the session meanwhile: that one stays.
    if (it == m.end() || it->second.file != marked) return std::nullopt;
    return remove_incoming_session(m, file_id);
  });
  if (!session) return;
  // The temp file is discarded outside the map lock, then both shared references to the file are
  // released.
  discard_temp_file(*session);
  session->file.reset();
  marked.reset();

  auto entry = new_log_entry("HTTP", "IN", "POST /api/cancel");
  entry.summary = "已取消接收 " + task.fileName + " 并删除临时文件";
  push_protocol_log(core, std::move(entry));
  emit_task_event(core, "transfer-progress", std::move(task));
}

bool unasked_since(const IncomingSession& s, std::chrono::steady_clock::time_point cutoff) {
  // Only Pending offers expire. With a 60 s offer timeout and now at 1000 s, the cutoff is 940 s:
  // an offer last asked at 930 s expires, one asked at 950 s stays.
  return s.task.status == TransferStatus::Pending && s.last_asked <= cutoff;
}

boost::asio::awaitable<void> sweep_incoming(std::weak_ptr<AppCore> weak) {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
  while (true) {
    IncomingTimeouts timeouts;
    // Timeouts are re-read each round, so a changed interval applies from the next wait; the
    // strong pointer is dropped before sleeping so the sweep does not keep the core alive.
    if (auto core = weak.lock()) timeouts = core->incoming_timeouts.snapshot();
    else co_return;
    timer.expires_after(timeouts.sweep_every);
    auto [ec] = co_await timer.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
    // Any timer error ends the sweep for good.
    if (ec) co_return;
    auto core = weak.lock();
    if (!core) co_return;
    const auto now = std::chrono::steady_clock::now();
    expire_unasked_offers(*core, now);
    // Closing files is file work: on the blocking pool, not on the network's threads.
    auto close_idle = [&] { core->open_files.close_idle(now - timeouts.open_file); };
    co_await on_blocking_pool(*core, close_idle);
  }
}

}  // namespace

void cancel_incoming(AppCore& core, std::string_view file_id) { end_incoming(core, file_id, nullptr); }

void expire_unasked_offers(AppCore& core, std::chrono::steady_clock::time_point now) {
  const auto cutoff = now - core.incoming_timeouts.snapshot().offer;
  // Candidates are gathered under a read lock, and each is then ended separately, taking the write
  // lock per id.
  auto expired = core.incoming.read([&](const IncomingMap& m) {
    std::vector<std::string> ids;
    for (const auto& [id, s] : m) {
      if (unasked_since(s, cutoff)) ids.push_back(id);
    }
    return ids;
  });
  // Asked about or accepted meanwhile: it stays.
  for (const auto& id : expired) end_incoming(core, id, [&](const IncomingSession& s) { return unasked_since(s, cutoff); });
}

void start_incoming_sweep(const std::shared_ptr<AppCore>& core) {
  // The coroutine receives a weak pointer made from core, so it does not extend the core's
  // lifetime.
  spawn_on_runtime(*core, sweep_incoming(core));
}

void fail_incoming(AppCore& core, std::string_view file_id, std::string message) {
  auto make_entry = [&] {
    auto entry = new_log_entry("HTTP", "IN", "PUT /api/upload");
    entry.status = "ERROR";
    entry.summary = message;
    return entry;
  };
  std::optional<TransferTask> failed;
  // The status is set under the lock and the event emitted after it is released; for an unknown id
  // only an error log entry is pushed.
  core.incoming.write([&](IncomingMap& m) {
    auto it = m.find(std::string(file_id));
    if (it == m.end()) {
      push_protocol_log(core, make_entry());
      return;
    }
    it->second.task.status = TransferStatus::Failed;
    it->second.task.error = message;
    failed = it->second.task;
  });
  if (!failed) return;
  emit_task_event(core, "transfer-progress", std::move(*failed));
  push_protocol_log(core, make_entry());
}

void remove_stale_temp_files(const AppCore& core) {
  std::error_code ec;
  // Every filesystem call reports through ec instead of throwing; a successful increment clears
  // it, so a file that cannot be checked or removed is skipped and the walk goes on.
  for (auto it = std::filesystem::directory_iterator(core.temp_dir, ec); !ec && it != std::filesystem::directory_iterator();
       it.increment(ec)) {
    // Only regular .tmp files directly in the temp folder are deleted; subfolders are not entered.
    if (it->path().extension() == ".tmp" && it->is_regular_file(ec)) std::filesystem::remove(it->path(), ec);
  }
}

}  // namespace corvanta
