#include <algorithm>
#include <filesystem>
#include <functional>
#include <optional>
#include <limits>
#include <random>
#include <variant>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/http/peer_api.hpp"
#include "core/platform/files.hpp"
#include "core/sender/outgoing.hpp"
#include "core/sender/send_record.hpp"
#include "core/server/hashing.hpp"
#include "core/server/receive.hpp"
#include "core/state/peers.hpp"
#include "core/state/runtime.hpp"
#include "core/util/crypto.hpp"
#include "core/util/encoding.hpp"

namespace corvanta {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

constexpr auto kAcceptanceWait = 60s;
constexpr auto kPollInterval = 1s;
constexpr auto kDropPause = 300ms;
constexpr auto kBackoffStep = 500ms;
constexpr std::uint64_t kBackoffMaxSteps = 6;
// What the HTTP client says of a body it cannot decode; the reader's reason rides as the cause.
constexpr std::string_view kUndecodable = "error decoding response body";

double seconds_of(SendClock::duration d) { return std::chrono::duration<double>(d).count(); }

// The pause before the `retries`-th sending again of a request the peer could not take.
SendClock::duration backoff(std::uint64_t retries) { return kBackoffStep * std::min(retries, kBackoffMaxSteps); }

std::uint32_t loss_draw() {
  thread_local std::minstd_rand generator{std::random_device{}()};
  return std::uniform_int_distribution<std::uint32_t>(0, 99)(generator);
}

// One run of send_one_file: its working state and its two phases.
class Send {
 public:
  Send(AppCore& core, TransferTask task, const DeviceInfo& peer)
      : core_(core),
        task_(std::move(task)),
        peer_(peer),
        id_(task_.fileId),
        path_(task_.localPath.value_or("")),
        generation_(task_.send_generation),
        clock_(transfer_process_state().clock()),
        deadlines_(transfer_process_state().deadlines()),
        endpoint_(peer_endpoint(peer)),
        base_(peer_base_url(peer)) {}

  asio::awaitable<Result<SendOutcome>> run() {
    auto offset = co_await negotiate();
    if (!offset) co_return fail(offset.error());
    if (auto* outcome = std::get_if<SendOutcome>(&*offset)) co_return *outcome;
    const std::uint64_t from = std::get<std::uint64_t>(*offset);
    co_return co_await upload(from);
  }

 private:
  using Step = std::variant<std::uint64_t, SendOutcome>;  // the resume offset, or the end

  template <class Change>
  bool publish(Change&& change) {
    return publish_owned(core_, id_, generation_, std::forward<Change>(change)) != Ownership::Stale;
  }

  bool cancelled() { return is_cancelled(core_, id_); }
  bool stale() { return is_stale(core_, id_, generation_); }
  bool should_stop() { return cancelled() || is_paused(core_, id_) || stale(); }
  // Why a wait was cut short.
  SendOutcome interruption() {
    if (cancelled()) return SendOutcome::Cancelled;
    if (stale()) return SendOutcome::Superseded;
    return SendOutcome::Paused;
  }

  // Goes on at the address the peer is listed at now: a device that moved (a new lease) is
  // followed there instead of being waited for where it was.
  void follow_listing() {
    auto listed = get_peer(core_, peer_.id);
    if (!listed || peer_endpoint(*listed) == endpoint_) return;
    const std::string was = endpoint_;
    endpoint_ = peer_endpoint(*listed);
    base_ = peer_base_url(*listed);
    log("HTTP", "PEER_ADDRESS", peer_.name + " 的地址已变为 " + endpoint_ + "（原为 " + was + "）", "OK");
  }

  void log(std::string_view protocol, std::string_view action, std::string summary, std::string_view status,
           std::optional<Json> details = std::nullopt) {
    auto entry = new_log_entry(protocol, "OUT", action);
    entry.toEndpoint = endpoint_;
    entry.summary = std::move(summary);
    entry = set_log_status(std::move(entry), status);
    if (details) entry = set_log_details(std::move(entry), std::move(*details));
    push_protocol_log(core_, std::move(entry));
  }

  asio::awaitable<Result<Step>> negotiate() {
    std::error_code ec;
    if (!std::filesystem::exists(std::filesystem::status(path_, ec))) co_return fail("源文件已不存在: " + path_);

    Result<std::string> digest = fail("no digest");
    try {
      auto hash = [this] { return hash_source(); };
      digest = co_await on_blocking_pool(core_, std::move(hash));
    } catch (const std::exception& e) {
      co_return fail(e.what());
    }
    if (!digest) co_return fail(digest.error());
    digest_ = *digest;
    if (!publish([&](TransferTask& t) { t.sha256 = digest_; })) co_return SendOutcome::Superseded;

    SendRequestPayload payload{task_.fileId, task_.fileName, task_.fileSize,     task_.fileType,
                               digest_,      task_.chunkSize, self_device_info(core_), peer_.id};
    log("HTTP", "POST /api/send-request",
        "握手 " + task_.fileName + " (" + std::to_string(task_.fileSize) + " 字节)", "OK",
        Json{{"chunkSize", task_.chunkSize}, {"sha256", digest_}});
    const std::function<bool()> stop = [this] { return should_stop(); };
    Result<ClientResponse> reply = fail("not sent");
    // A peer short of connections for the moment says so with 503: the offer goes again, as a
    // chunk would.
    for (std::uint64_t retries = 0;;) {
      auto request = with_json_body(
          peer_request(core_, "POST", base_ + "/api/send-request", deadlines_.send_request, deadlines_),
          send_request_json(payload));
      reply = co_await core_.http_client->send(std::move(request));
      if (!reply) co_return fail("握手失败，无法连接 " + endpoint_ + ": " + reply.error().full());
      if (reply->status != 503) break;
      const std::string why = "HTTP " + status_with_reason(503) + ": " + reply->body;
      if (++retries > MAX_CHUNK_RETRIES) {
        co_return fail("对端繁忙，握手重试 " + std::to_string(MAX_CHUNK_RETRIES) + " 次仍被拒绝: " + why);
      }
      log("HTTP", "POST /api/send-request",
          "握手被拒(" + std::to_string(retries) + "/" + std::to_string(MAX_CHUNK_RETRIES) + "): " + why, "ERROR");
      if (!co_await sleep_unless(*clock_, backoff(retries), stop)) co_return interruption();
    }
    if (reply->status < 200 || reply->status > 299) {
      co_return fail("对端拒绝接收 (HTTP " + status_with_reason(reply->status) + "): " + reply->body);
    }
    auto value = parse_strict(reply->body);
    if (!value) co_return fail(Error(std::string(kUndecodable), value.error()));
    auto answer = read_send_request_response(*value);
    if (!answer) co_return fail(Error(std::string(kUndecodable), answer.error()));

    std::uint64_t offset = answer->offset;
    if (!answer->accepted) {
      auto waited = co_await await_acceptance();
      if (!waited) co_return fail(waited.error());
      if (auto* outcome = std::get_if<SendOutcome>(&*waited)) co_return *outcome;
      offset = std::get<std::uint64_t>(*waited);
    }
    // A receiver cannot hold more than the whole file.
    offset = std::min(offset, task_.fileSize);

    if (!publish([&](TransferTask& t) {
          t.status = TransferStatus::Transferring;
          t.receivedBytes = offset;
          t.completedChunks = offset / task_.chunkSize;
        })) {
      co_return SendOutcome::Superseded;
    }
    if (offset > 0) {
      log("HTTP", "RESUME",
          "断点续传：从 " + std::to_string(offset) + "/" + std::to_string(task_.fileSize) + " 字节继续", "OK");
    }
    co_return offset;
  }

  asio::awaitable<Result<Step>> await_acceptance() {
    if (!publish([](TransferTask& t) { t.status = TransferStatus::Pending; })) co_return SendOutcome::Superseded;
    log("HTTP", "AWAIT_ACCEPT", "等待 " + peer_.name + " 确认接收 " + task_.fileName, "PENDING");

    const auto deadline = clock_->now() + kAcceptanceWait;
    const std::function<bool()> ends_wait = [&] { return cancelled() || stale(); };
    while (true) {
      if (cancelled()) co_return SendOutcome::Cancelled;
      if (stale()) co_return SendOutcome::Superseded;
      if (clock_->now() > deadline) co_return fail("等待对端确认超时（60 秒）");
      if (!co_await sleep_unless(*clock_, kPollInterval, ends_wait)) continue;

      auto poll = peer_request(core_, "GET", base_ + "/api/status/" + id_, deadlines_.status_poll, deadlines_);
      auto reply = co_await core_.http_client->send(std::move(poll));
      if (!reply) follow_listing();
      if (!reply || reply->status < 200 || reply->status > 299) continue;
      auto value = parse_strict(reply->body);
      if (!value || !value->is_object()) continue;
      auto session = value->find("session");
      if (session == value->end() || !session->is_object()) continue;
      auto status = session->find("status");
      if (status == session->end() || !status->is_string()) continue;
      const auto& name = status->get_ref<const std::string&>();
      if (name == "failed" || name == "cancelled") co_return SendOutcome::Cancelled;
      if (name != "transferring") continue;
      auto received = session->find("receivedBytes");
      std::uint64_t offset = 0;
      if (received != session->end()) {
        if (received->is_number_unsigned()) offset = received->get<std::uint64_t>();
        else if (received->is_number_integer() && received->get<std::int64_t>() >= 0) offset = received->get<std::uint64_t>();
      }
      co_return offset;
    }
  }

  // One chunk of the source, in a buffer that carries every chunk of the file in turn.
  struct Chunk {
    static constexpr std::uint64_t kNone = std::numeric_limits<std::uint64_t>::max();
    std::uint64_t offset = kNone;  // kNone: holds nothing usable
    std::size_t asked = 0;
    std::string bytes;  // what was read: fewer than asked when the source shrank
    bool holds(std::uint64_t at, std::size_t n) const { return offset == at && asked == n; }
  };

  // The source's digest. A file of one chunk is read once: hashed from the very bytes that are
  // then sent (kept in first_). A longer file streams through the hash and is read again chunk
  // by chunk, and so is one whose size changed since it was listed.
  Result<std::string> hash_source() {
    if (task_.fileSize > task_.chunkSize) return hash_file_blocking(core_, path_, id_);
    auto file = platform::open_read(path_);
    if (!file) return fail("打开文件失败: " + path_, file.error());
    // One byte more than listed, to see whether the file grew.
    auto read = read_up_to(*file, 0, static_cast<std::size_t>(task_.fileSize) + 1, first_.bytes);
    if (!read) return fail("读取文件失败", read.error());
    const std::size_t got = *read;
    if (got != task_.fileSize) return hash_file_blocking(core_, path_, id_);
    if (got > 0 && cancelled()) return fail("哈希计算被取消");
    first_.offset = 0;
    first_.asked = got;
    return hex_lower(sha256(std::span(reinterpret_cast<const std::uint8_t*>(first_.bytes.data()), got)));
  }

  // Reads up to `n` bytes at `offset` of the source straight into `into` (no zero fill, no
  // second copy, no new allocation once it is big enough); it keeps what was read.
  static Result<std::size_t> read_up_to(const platform::FileHandle& file, std::uint64_t offset, std::size_t n,
                                        std::string& into) {
    Result<std::size_t> outcome = std::size_t{0};
    into.resize_and_overwrite(n, [&](char* data, std::size_t room) -> std::size_t {
      std::size_t got = 0;
      while (got < room) {
        auto r = platform::pread_some(file, std::span(reinterpret_cast<std::uint8_t*>(data) + got, room - got),
                                      offset + got);
        if (!r) {
          outcome = fail(r.error());
          return got;
        }
        if (*r == 0) break;
        got += *r;
      }
      outcome = got;
      return got;
    });
    return outcome;
  }

  // One chunk into the buffer that carries every chunk of the file in turn.
  static Result<void> read_into(const platform::FileHandle& file, std::uint64_t offset, std::size_t n, Chunk& chunk) {
    chunk.offset = Chunk::kNone;
    auto got = read_up_to(file, offset, n, chunk.bytes);
    if (!got) return fail(got.error());
    if (*got == 0 && n > 0) return fail("读取源文件时提前遇到 EOF（文件在传输中被修改？）");
    chunk.offset = offset;
    chunk.asked = n;
    return ok();
  }

  asio::awaitable<Result<void>> read_chunk(const platform::FileHandle& file, std::uint64_t offset, std::size_t n,
                                           Chunk& chunk) {
    auto read = [&] { return read_into(file, offset, n, chunk); };
    co_return co_await on_blocking_pool(core_, std::move(read));
  }

  // Sends the request while the blocking pool reads the chunk at `at` into `ahead`, so that disk
  // and network overlap. A failed read leaves `ahead` empty; reading it again reports the error.
  asio::awaitable<Result<ClientResponse>> send_reading_ahead(ClientRequest request, const platform::FileHandle& file,
                                                             std::uint64_t at, std::size_t n, Chunk& ahead) {
    // Only the pool's executor is kept: a frame that owned the run time would keep it, and
    // everything waiting in it, alive for ever once the run time is shut down with it pending.
    std::optional<asio::thread_pool::executor_type> blocking;
    if (auto rt = runtime_of(core_)) blocking = rt->blocking().get_executor();
    if (!blocking) {
      auto reply = co_await core_.http_client->send(std::move(request));
      (void)co_await read_chunk(file, at, n, ahead);
      co_return reply;
    }
    auto read = [&]() -> asio::awaitable<void> {
      (void)read_into(file, at, n, ahead);
      co_return;
    };
    auto executor = co_await asio::this_coro::executor;
    auto sending = asio::co_spawn(executor, core_.http_client->send(std::move(request)), asio::deferred);
    auto reading = asio::co_spawn(*blocking, read(), asio::deferred);
    auto [order, send_error, reply, read_error] =
        co_await asio::experimental::make_parallel_group(std::move(sending), std::move(reading))
            .async_wait(asio::experimental::wait_for_all(), asio::use_awaitable);
    if (send_error) std::rethrow_exception(send_error);
    if (read_error) ahead.offset = Chunk::kNone;
    co_return std::move(reply);
  }

  asio::awaitable<Result<SendOutcome>> upload(std::uint64_t offset) {
    auto file = platform::open_read(path_);
    if (!file) co_return fail(file.error());
    std::uint64_t retries = 0;
    auto window_start = clock_->now();
    std::uint64_t window_bytes = 0;
    double speed = 0;
    double eta = 0;
    // The tail is sent again at most once when the receiver still owes its verdict at the end:
    // the one empty chunk of a 0-byte file, a resume that starts at the end, or a last chunk
    // answered as not complete.
    bool tail_resent = false;
    bool sending_tail = false;
    const std::function<bool()> interrupted = [this] { return should_stop(); };
    Chunk current = std::move(first_);
    Chunk next;
    auto chunk_at = [&](std::uint64_t at) {
      return static_cast<std::size_t>(std::min<std::uint64_t>(task_.chunkSize, task_.fileSize - at));
    };

    while (true) {
      if (offset >= task_.fileSize && !sending_tail) {
        if (tail_resent) co_return fail("对端未确认文件已完整接收");
        tail_resent = true;
        sending_tail = true;
        offset = task_.fileSize == 0 ? 0 : (task_.fileSize - 1) / task_.chunkSize * task_.chunkSize;
      }
      if (cancelled()) co_return SendOutcome::Cancelled;
      if (stale()) co_return SendOutcome::Superseded;
      if (is_paused(core_, id_)) co_return SendOutcome::Paused;
      const AppConfig config = config_snapshot(core_);

      const std::size_t want = chunk_at(offset);
      if (!current.holds(offset, want)) {
        if (auto got = co_await read_chunk(*file, offset, want, current); !got) co_return fail(got.error());
      }
      const std::size_t n = current.bytes.size();

      if (config.faultEnabled) {
        const SendClock::duration latency = std::chrono::milliseconds(config.latencyMs);
        if (config.latencyMs > 0 && !co_await sleep_unless(*clock_, latency, interrupted)) continue;
        if (config.packetLossPercent > 0 && loss_draw() < config.packetLossPercent) {
          if (++retries > MAX_CHUNK_RETRIES) {
            co_return fail("连续 " + std::to_string(MAX_CHUNK_RETRIES) + " 次分片发送失败，链路已不可用");
          }
          log("FAULT", "PACKET_DROP",
              "模拟丢弃 offset=" + std::to_string(offset) + " 的分片，第 " + std::to_string(retries) + " 次重试", "ERROR");
          co_await sleep_unless(*clock_, kDropPause, interrupted);
          continue;
        }
      }

      const auto request_start = clock_->now();
      const bool completes = offset + n >= task_.fileSize;
      auto request = peer_request(core_, "PUT", base_ + "/api/upload/" + id_ + "?offset=" + std::to_string(offset),
                                  deadlines_.chunk(n, completes, task_.fileSize), deadlines_);
      request.headers.emplace_back("Content-Type", "application/octet-stream");
      request.body_view = std::span<const char>(current.bytes);
      const std::uint64_t following = offset + n;
      Result<ClientResponse> reply = fail("not sent");
      if (following < task_.fileSize && !next.holds(following, chunk_at(following))) {
        reply = co_await send_reading_ahead(std::move(request), *file, following, chunk_at(following), next);
      } else {
        reply = co_await core_.http_client->send(std::move(request));
      }
      // Cancelled while the chunk was on its way: the peer may have dropped the file already,
      // so a refusal or a broken connection now is the cancel's doing, not a failure.
      const bool refused = !reply || reply->status < 200 || reply->status > 299;
      if (refused && cancelled()) co_return SendOutcome::Cancelled;

      // A peer short of descriptors or connections for the moment: the chunk goes again, as
      // after a network failure.
      const bool busy = reply && reply->status == 503;
      if (!reply || busy) {
        const std::string why = busy ? "HTTP " + status_with_reason(503) + ": " + reply->body : reply.error().full();
        if (++retries > MAX_CHUNK_RETRIES) {
          co_return fail("网络中断且重试 " + std::to_string(MAX_CHUNK_RETRIES) + " 次仍失败: " + why);
        }
        log("HTTP", "PUT /api/upload",
            "分片发送失败(" + std::to_string(retries) + "/" + std::to_string(MAX_CHUNK_RETRIES) + "): " + why, "ERROR");
        co_await sleep_unless(*clock_, backoff(retries), interrupted);
        if (!busy) follow_listing();
        continue;
      }
      if (reply->status < 200 || reply->status > 299) {
        if (reply->status == 409) {
          log("HTTP", "PUT /api/upload", "接收方已取消: " + reply->body, "ERROR");
          co_return SendOutcome::Cancelled;
        }
        co_return fail("分片写入被拒绝 (HTTP " + status_with_reason(reply->status) + "): " + reply->body);
      }
      retries = 0;
      sending_tail = false;
      auto value = parse_strict(reply->body);
      if (!value) co_return fail(Error(std::string(kUndecodable), value.error()));
      auto answer = read_upload_chunk_response(*value);
      if (!answer) co_return fail(Error(std::string(kUndecodable), answer.error()));

      offset = std::min(std::max(answer->offset, offset + n), task_.fileSize);
      if (offset < task_.fileSize && next.holds(offset, chunk_at(offset))) std::swap(current, next);
      window_bytes += n;
      const auto now = clock_->now();
      if (now - window_start >= 500ms) {
        speed = static_cast<double>(window_bytes) / seconds_of(now - window_start);
        window_start = now;
        window_bytes = 0;
      } else if (speed == 0) {
        speed = static_cast<double>(n) / std::max(0.001, seconds_of(now - request_start));
      }
      eta = speed > 0 ? static_cast<double>(task_.fileSize > offset ? task_.fileSize - offset : 0) / speed : 0;
      if (!publish([&](TransferTask& t) {
            t.receivedBytes = offset;
            t.completedChunks = offset / task_.chunkSize + (offset % task_.chunkSize != 0);
            t.speedBps = speed;
            t.etaSeconds = eta;
          })) {
        co_return SendOutcome::Superseded;
      }

      if (config.faultEnabled && config.speedCapBps > 0) {
        const double target = static_cast<double>(n) / static_cast<double>(config.speedCapBps);
        const double spent = seconds_of(clock_->now() - request_start);
        if (spent < target) {
          const auto rest = std::chrono::duration_cast<SendClock::duration>(std::chrono::duration<double>(target - spent));
          co_await sleep_unless(*clock_, rest, interrupted);
        }
      }
      if (!answer->isCompleted) continue;
      co_return finish(*answer);
    }
  }

  SendOutcome finish(const UploadChunkResponse& answer) {
    const bool verified = answer.hashVerified.value_or(false);
    if (!publish([&](TransferTask& t) {
          t.status = verified ? TransferStatus::Completed : TransferStatus::Failed;
          t.receivedBytes = task_.fileSize;
          t.completedChunks = t.totalChunks;
          t.hashVerified = verified;
          t.calculatedSha256 = answer.calculatedHash;
          t.speedBps = 0;
          t.etaSeconds = 0;
          if (!verified) t.error = "对端 SHA-256 校验未通过";
        })) {
      return SendOutcome::Superseded;
    }
    if (!verified) {
      log("HTTP", "PUT /api/upload", task_.fileName + " 在对端校验失败", "ERROR");
      emit_toast(core_, {"error", task_.fileName + " 校验失败，对端已丢弃"});
      return SendOutcome::Completed;
    }
    log("HTTP", "PUT /api/upload", task_.fileName + " 发送完成并通过对端校验", "OK",
        Json{{"savedPath", answer.savedPath ? Json(*answer.savedPath) : Json(nullptr)}});
    emit_toast(core_, {"success", task_.fileName + " 已发送完成"});
    core_.outgoing.read([&](const auto& outgoing) {
      auto it = outgoing.find(id_);
      if (it != outgoing.end() && it->second.send_generation == generation_) {
        emit_task_event(core_, "transfer-completed", it->second);
      }
    });
    return SendOutcome::Completed;
  }

  AppCore& core_;
  const TransferTask task_;
  const DeviceInfo& peer_;
  const std::string id_;
  const std::string path_;
  const std::uint64_t generation_;
  const std::shared_ptr<SendClock> clock_;
  const SendDeadlines deadlines_;
  std::string endpoint_;  // where the peer is reached: its listing when the send began or last failed
  std::string base_;
  std::string digest_;
  Chunk first_;  // a file of one chunk, as it was hashed
};

}  // namespace

asio::awaitable<Result<SendOutcome>> send_one_file(AppCore& core, TransferTask task, const DeviceInfo& peer) {
  Send send(core, std::move(task), peer);
  co_return co_await send.run();
}

}  // namespace corvanta
