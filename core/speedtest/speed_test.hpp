#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/http/http_types.hpp"
#include "core/state/device_info.hpp"

namespace corvanta {

struct AppCore;

enum class SpeedTestPhase { Download, Upload, Done, Failed, Cancelled };
std::string_view speed_test_phase_name(SpeedTestPhase phase);

struct SpeedTestSample {
  std::uint64_t elapsedMs = 0;
  double bytesPerSec = 0;
  SpeedTestPhase phase = SpeedTestPhase::Download;
};

// The measuring record of one run, owned by its task.
struct SpeedTestState {
  DeviceInfo peer;
  std::chrono::steady_clock::time_point start;
  std::shared_ptr<AppCore> core;
  std::uint64_t totalMs = 0;
  std::uint64_t downloadBytes = 0;
  std::uint64_t uploadBytes = 0;
  std::uint64_t downloadMs = 0;
  std::uint64_t uploadMs = 0;
  double downloadPeakBps = 0;
  double uploadPeakBps = 0;
};

inline constexpr std::uint64_t kSpeedTestProbeBytes = 8ull * 1024 * 1024;
inline constexpr std::uint64_t kSpeedTestMaxAnswer = 64ull * 1024 * 1024;
inline constexpr std::uint64_t kSpeedTestUploadLimit = 64ull * 1024 * 1024;

// Measures download then upload against the peer for the requested seconds (5 to 60), one run per
// process; reports through "speedtest-progress" and the protocol log.
boost::asio::awaitable<void> run_speed_test(std::shared_ptr<AppCore> core, DeviceInfo peer, std::uint64_t seconds);

void emit_speedtest_progress(SpeedTestState& state, SpeedTestPhase phase, std::vector<SpeedTestSample> samples,
                             std::optional<std::string> error);

// GET /api/speedtest/download?bytes=N and POST /api/speedtest/upload.
boost::asio::awaitable<ServerResponse> speedtest_download_handler(std::shared_ptr<AppCore> core, ServerRequest& request);
boost::asio::awaitable<ServerResponse> speedtest_upload_handler(std::shared_ptr<AppCore> core, ServerRequest& request);

// The requested duration brought into 5..60 seconds, and the length of each of its two phases.
std::uint64_t clamp_speed_test_seconds(std::uint64_t requested);
std::chrono::milliseconds speed_test_phase_length(std::uint64_t clamped_seconds);
// "测速完成 · 下行均值 ..." of a successful run, from the four figures in bytes per second.
std::string speed_test_summary(double download_avg, double download_peak, double upload_avg, double upload_peak);
// The download route's n filler bytes.
std::string speed_test_filler(std::size_t n);

}  // namespace corvanta
