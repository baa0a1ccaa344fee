/*
 * Measures throughput to a peer in two timed phases, first downloading and then uploading
 * fixed-size probes over HTTP, and also serves the peer's side of both probes. run_speed_test
 * claims a process-wide running flag. SpeedTest then repeats requests until each phase's deadline
 * or a cancel, feeding byte counts into count. count samples the rate once per 250 ms window,
 * updates the shared SpeedTestState and emits a progress event. Totals, measured time and peaks
 * live in SpeedTestState and are reached through member pointers, so both directions share one
 * code path. The download handler streams generated filler bytes, and the upload handler only
 * reports how many bytes arrived.
 */
#include "core/speedtest/speed_test.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>
#include <span>

#include "core/net/http_client.hpp"
#include "core/sender/process_state.hpp"
#include "core/sender/send_record.hpp"
#include "core/state/app_core.hpp"

namespace corvanta {
namespace {

namespace asio = boost::asio;
using std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr std::uint64_t kShortestSeconds = 5;
constexpr std::uint64_t kLongestSeconds = 60;
constexpr auto kSampleWindow = 250ms;
// Every upload probe body is this one byte repeated; the upload handler answers with the length
// only, never the content.
constexpr char kUploadFiller = 0x5A;

std::uint64_t whole_ms(steady_clock::duration d) {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

// Bytes per second over the measured milliseconds, so 5,000,000 bytes over 2,000 ms gives
// 2,500,000. Zero measured time gives 0 rather than dividing by zero.
double average(std::uint64_t bytes, std::uint64_t ms) {
  return ms == 0 ? 0.0 : static_cast<double>(bytes) / (static_cast<double>(ms) / 1000.0);
}

// Holds SPEEDTEST_RUNNING for one run and clears both flags when the run ends for any reason.
class RunningFlag {
 public:
  // exchange makes the claim atomic: only the caller that flips speedtest_running from false to
  // true gets a flag, and a concurrent second run gets nullopt. Clearing the cancel flag keeps a
  // cancel left from an earlier run from stopping this one.
  static std::optional<RunningFlag> claim(TransferProcessState& state) {
    if (state.speedtest_running.exchange(true)) return std::nullopt;
    state.speedtest_cancel.store(false);
    return RunningFlag(state);
  }
  // Moving hands over the state pointer and nulls the source, so exactly one object clears the
  // flags.
  RunningFlag(RunningFlag&& other) noexcept : state_(std::exchange(other.state_, nullptr)) {}
  RunningFlag(const RunningFlag&) = delete;
  ~RunningFlag() {
    // A moved-from flag has no state and clears nothing.
    if (!state_) return;
    state_->speedtest_running.store(false);
    state_->speedtest_cancel.store(false);
  }

 private:
  explicit RunningFlag(TransferProcessState& state) : state_(&state) {}
  TransferProcessState* state_;
};

// The bytes counted in one direction since the window opened.
struct Window {
  steady_clock::time_point start = steady_clock::now();
  std::uint64_t bytes = 0;
};

// Picks which SpeedTestState fields one direction updates, through pointers to members, so count
// and close serve both phases.
struct Direction {
  SpeedTestPhase phase;
  std::uint64_t SpeedTestState::*bytes;
  std::uint64_t SpeedTestState::*ms;
  double SpeedTestState::*peak;
};

constexpr Direction kDownload{SpeedTestPhase::Download, &SpeedTestState::downloadBytes, &SpeedTestState::downloadMs,
                              &SpeedTestState::downloadPeakBps};
constexpr Direction kUpload{SpeedTestPhase::Upload, &SpeedTestState::uploadBytes, &SpeedTestState::uploadMs,
                            &SpeedTestState::uploadPeakBps};

class SpeedTest {
 public:
  explicit SpeedTest(SpeedTestState& state) : s_(state), flags_(transfer_process_state()) {
    deadlines_ = flags_.deadlines();
    base_ = peer_base_url(s_.peer);
  }

  bool cancelled() const { return flags_.speedtest_cancel.load(); }

  // Adds bytes to the direction and, once the window has lasted 250 ms, samples and emits it.
  void count(const Direction& d, Window& w, std::uint64_t bytes) {
    s_.*d.bytes += bytes;
    w.bytes += bytes;
    const auto now = steady_clock::now();
    const auto t = now - w.start;
    if (t < kSampleWindow) return;
    const double bps = static_cast<double>(w.bytes) / std::chrono::duration<double>(t).count();
    // The NaN check lets a NaN peak be replaced by the first sample; otherwise only a higher rate
    // replaces it.
    if (bps > s_.*d.peak || std::isnan(s_.*d.peak)) s_.*d.peak = bps;
    // Only the time of sampled windows, plus the last open window in close, is added to ms, so the
    // average divides bytes by measured time. whole_ms truncates, so 260.7 ms adds 260.
    s_.*d.ms += whole_ms(t);
    emit_speedtest_progress(s_, d.phase, {SpeedTestSample{whole_ms(now - s_.start), bps, d.phase}}, std::nullopt);
    // A fresh Window restarts the clock at now, so the next sample covers only bytes counted after
    // this one.
    w = Window{};
  }

  // The open window's time counts when it holds bytes; no sample is taken for it.
  void close(const Direction& d, const Window& w) {
    const auto t = steady_clock::now() - w.start;
    // A window with no bytes adds no time, so a phase that ends right after a sample does not pull
    // its average down.
    if (t > steady_clock::duration::zero() && w.bytes > 0) s_.*d.ms += whole_ms(t);
  }

  // Each phase returns the failure's message, or none.
  asio::awaitable<std::optional<std::string>> download(steady_clock::duration length) {
    const std::string url = base_ + "/api/speedtest/download?bytes=" + std::to_string(kSpeedTestProbeBytes);
    const auto deadline = steady_clock::now() + length;
    Window w;
    std::optional<std::string> failure;
    // A request still in flight when the deadline passes completes and is counted, so a phase can
    // overrun its length by up to one request.
    while (steady_clock::now() < deadline && !cancelled()) {
      auto request = peer_request(*s_.core, "GET", url, deadlines_.speed_test_request, deadlines_);
      auto reply = co_await s_.core->http_client->send(std::move(request));
      if (!reply) {
        failure = "下行测速失败: " + reply.error().full();
        break;
      }
      // Any status outside 200 to 299 ends the phase with an error instead of being counted.
      if (reply->status < 200 || reply->status > 299) {
        failure = "对端不支持测速 (HTTP " + std::to_string(reply->status) + ")";
        break;
      }
      // The client hands each answer over whole, so an answer is counted as it arrives.
      count(kDownload, w, reply->body.size());
    }
    close(kDownload, w);
    co_return failure;
  }

  asio::awaitable<std::optional<std::string>> upload(steady_clock::duration length) {
    const std::string url = base_ + "/api/speedtest/upload";
    // Built once and copied into each request, because each request is moved into send.
    const std::string buffer(kSpeedTestProbeBytes, kUploadFiller);
    const auto deadline = steady_clock::now() + length;
    Window w;
    std::optional<std::string> failure;
    while (steady_clock::now() < deadline && !cancelled()) {
      auto request = peer_request(*s_.core, "POST", url, deadlines_.speed_test_request, deadlines_);
      request.headers.emplace_back("Content-Type", "application/octet-stream");
      request.body = buffer;
      auto reply = co_await s_.core->http_client->send(std::move(request));
      if (!reply) {
        failure = "上行测速失败: " + reply.error().full();
        break;
      }
      if (reply->status < 200 || reply->status > 299) {
        failure = "对端不支持测速 (HTTP " + std::to_string(reply->status) + ")";
        break;
      }
      // Counts the full probe size sent, not anything from the reply, once the peer has answered
      // with success.
      count(kUpload, w, kSpeedTestProbeBytes);
    }
    close(kUpload, w);
    co_return failure;
  }

 private:
  SpeedTestState& s_;
  TransferProcessState& flags_;
  SendDeadlines deadlines_;
  std::string base_;
};

void log_end(AppCore& core, const SpeedTestState& s, std::optional<std::string> failure) {
  auto entry = new_log_entry("HTTP", "OUT", "SPEEDTEST_DONE");
  if (failure) {
    entry.summary = std::move(*failure);
    entry.status = "ERROR";
  } else {
    entry.toEndpoint = peer_endpoint(s.peer);
    entry.summary = speed_test_summary(average(s.downloadBytes, s.downloadMs), s.downloadPeakBps,
                                       average(s.uploadBytes, s.uploadMs), s.uploadPeakBps);
  }
  push_protocol_log(core, std::move(entry));
}

}  // namespace

std::string_view speed_test_phase_name(SpeedTestPhase phase) {
  switch (phase) {
    case SpeedTestPhase::Download: return "download";
    case SpeedTestPhase::Upload: return "upload";
    case SpeedTestPhase::Done: return "done";
    case SpeedTestPhase::Failed: return "failed";
    case SpeedTestPhase::Cancelled: return "cancelled";
  }
  // Reached only for a value outside the listed enumerators.
  return "failed";
}

// Keeps the run between 5 and 60 seconds: a request for 2 gives 5, and one for 90 gives 60.
std::uint64_t clamp_speed_test_seconds(std::uint64_t requested) {
  return std::clamp(requested, kShortestSeconds, kLongestSeconds);
}

std::chrono::milliseconds speed_test_phase_length(std::uint64_t clamped_seconds) {
  // Gives each of download and upload half the clamped total, in milliseconds, keeping the half
  // second of an odd count. For example, 7 s gives 3 * 1000 + 500 = 3500 ms per phase.
  return std::chrono::milliseconds(clamped_seconds / 2 * 1000 + (clamped_seconds % 2 == 1 ? 500 : 0));
}

std::string speed_test_summary(double download_avg, double download_peak, double upload_avg, double upload_peak) {
  auto mb = [](double bps) {
    char text[64];
    // Worked through: 10,000,000 B/s becomes 10.0 * 1.048576 = 10.49, which prints as 10.5.
    std::snprintf(text, sizeof text, "%.1f", bps / 1'000'000.0 * 1.048576);
    return std::string(text);
  };
  return "测速完成 · 下行均值 " + mb(download_avg) + " MB/s 峰值 " + mb(download_peak) + " MB/s · 上行均值 " +
         mb(upload_avg) + " MB/s 峰值 " + mb(upload_peak) + " MB/s";
}

namespace {

// The filler bytes one after another, from any number of pieces.
class FillerBytes {
 public:
  // The generator state stays in h_ between calls, so filling a buffer in several pieces gives the
  // same bytes as filling it in one call.
  void fill(std::span<std::uint8_t> out) {
    for (auto& c : out) {
      // One 32-bit linear congruential step with unsigned wraparound; the byte kept is the top
      // eight bits of the new state.
      h_ = h_ * 1664525u + 1013904223u;
      c = static_cast<std::uint8_t>(h_ >> 24);
    }
  }

 private:
  std::uint32_t h_ = 0x9E3779B9u;
};

constexpr std::size_t kFillerPiece = 64 * 1024;

}  // namespace

// A fresh generator is used on each call, so the same n always gives the same bytes. The download
// handler's stream also starts from a fresh generator.
std::string speed_test_filler(std::size_t n) {
  std::string out(n, '\0');
  FillerBytes().fill(std::span(reinterpret_cast<std::uint8_t*>(out.data()), out.size()));
  return out;
}

void emit_speedtest_progress(SpeedTestState& s, SpeedTestPhase phase, std::vector<SpeedTestSample> samples,
                             std::optional<std::string> error) {
  Json list = Json::array();
  for (const auto& sample : samples) {
    Json item = Json::object();
    item["bytesPerSec"] = sample.bytesPerSec;
    item["elapsedMs"] = sample.elapsedMs;
    item["phase"] = speed_test_phase_name(sample.phase);
    list.push_back(std::move(item));
  }
  Json payload = Json::object();
  payload["downloadAvgBps"] = average(s.downloadBytes, s.downloadMs);
  payload["downloadBytes"] = s.downloadBytes;
  payload["downloadPeakBps"] = s.downloadPeakBps;
  // elapsedMs is measured from the run's start, while totalMs is the planned length taken from the
  // clamped seconds.
  payload["elapsedMs"] = whole_ms(steady_clock::now() - s.start);
  if (error) payload["error"] = std::move(*error);
  payload["peerId"] = s.peer.id;
  payload["peerName"] = s.peer.name;
  payload["phase"] = speed_test_phase_name(phase);
  payload["samples"] = std::move(list);
  payload["totalMs"] = s.totalMs;
  payload["uploadAvgBps"] = average(s.uploadBytes, s.uploadMs);
  payload["uploadBytes"] = s.uploadBytes;
  payload["uploadPeakBps"] = s.uploadPeakBps;
  emit_event(*s.core, "speedtest-progress", std::move(payload));
}

asio::awaitable<void> run_speed_test(std::shared_ptr<AppCore> core, DeviceInfo peer, std::uint64_t seconds) {
  // The flag lives until the coroutine finishes, so the running and cancel flags are cleared on
  // every exit, including the exception path.
  auto running = RunningFlag::claim(transfer_process_state());
  if (!running) {
    emit_toast(*core, {"info", "已有一个测速任务在进行中"});
    co_return;
  }
  const std::uint64_t clamped = clamp_speed_test_seconds(seconds);
  const auto phase = speed_test_phase_length(clamped);
  // totalMs is the planned duration, so 7 clamped seconds gives 7000.
  SpeedTestState state{std::move(peer), steady_clock::now(), core, clamped * 1000};
  try {
    auto start = new_log_entry("HTTP", "OUT", "SPEEDTEST_START");
    start.toEndpoint = peer_endpoint(state.peer);
    start.summary = "开始与 " + state.peer.name + " 测速，总时长 " + std::to_string(clamped) + "s";
    push_protocol_log(*core, std::move(start));

    SpeedTest test(state);
    auto failure = co_await test.download(phase);
    // The upload phase runs only after a download that neither failed nor was cancelled.
    if (!failure && !test.cancelled()) failure = co_await test.upload(phase);
    // A failure outranks a cancel. A cancelled run emits its event but writes no closing log
    // entry.
    if (failure) {
      emit_speedtest_progress(state, SpeedTestPhase::Failed, {}, *failure);
      log_end(*core, state, std::move(failure));
    } else if (test.cancelled()) {
      emit_speedtest_progress(state, SpeedTestPhase::Cancelled, {}, std::nullopt);
    } else {
      emit_speedtest_progress(state, SpeedTestPhase::Done, {}, std::nullopt);
      log_end(*core, state, std::nullopt);
    }
  } catch (const std::exception& e) {
    const std::string message = std::string("测速任务异常: ") + e.what();
    emit_speedtest_progress(state, SpeedTestPhase::Failed, {}, message);
    log_end(*core, state, message);
  }
}

asio::awaitable<ServerResponse> speedtest_download_handler(std::shared_ptr<AppCore>, ServerRequest& request) {
  auto requested = read_query_u64(request.query, "bytes");
  if (!requested) co_return ServerResponse::plain(400, "Failed to deserialize query string: " + requested.error().message());
  // A request for 0 bytes still gets 1, and larger requests are capped at kSpeedTestMaxAnswer.
  const std::uint64_t n = std::clamp<std::uint64_t>(*requested, 1, kSpeedTestMaxAnswer);
  ServerResponse answer;
  answer.status = 200;
  // Made as it is written: an answer costs one piece whatever its length.
  answer.stream = BodySource{n, [filler = FillerBytes()](std::span<std::uint8_t> piece) mutable -> Result<std::size_t> {
                               filler.fill(piece);
                               return piece.size();
                             },
                             true, kFillerPiece};
  answer.headers.emplace_back("content-type", "application/octet-stream");
  co_return answer;
}

asio::awaitable<ServerResponse> speedtest_upload_handler(std::shared_ptr<AppCore>, ServerRequest& request) {
  Json body = Json::object();
  // Only the received length is reported; the body's content is never inspected.
  body["received"] = request.body_length;
  body["success"] = true;
  co_return ServerResponse::json(200, dump(body));
}

}  // namespace corvanta
