#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "core/sender/send_clock.hpp"
#include "core/sender/wake_signal.hpp"

namespace corvanta {

// Time limits of every request a send or a speed test makes to a peer.
struct SendDeadlines {
  std::chrono::milliseconds connect{5'000};
  std::chrono::milliseconds send_request{30'000};
  std::chrono::milliseconds status_poll{5'000};
  std::chrono::milliseconds cancel{5'000};
  // A chunk: a fixed allowance plus its bytes at the slowest link we still serve.
  std::chrono::milliseconds chunk_base{30'000};
  std::uint64_t slowest_link_bps = 1024 * 1024;
  // The completing chunk also waits while the receiver flushes and hashes the whole file.
  std::chrono::milliseconds completion_base{60'000};
  std::uint64_t slowest_verify_bps = 100'000'000;
  // One speed-test request (8 MiB either way).
  std::chrono::milliseconds speed_test_request{30'000};

  std::chrono::milliseconds chunk(std::uint64_t chunk_bytes, bool completes, std::uint64_t file_size) const;
};

// Process-wide state of outgoing transfers and of the link speed test: one default instance
// per process (transfer_process_state()); tests reset it between cases.
class TransferProcessState {
 public:
  static constexpr std::uint64_t kMaxActiveSends = 3;

  // active_sends: sends past the gate that have not returned yet.
  std::atomic<std::uint64_t> active_sends{0};
  // SPEEDTEST_RUNNING and SPEEDTEST_CANCEL.
  std::atomic<bool> speedtest_running{false};
  std::atomic<bool> speedtest_cancel{false};
  // Sends waiting at the gate: one is woken when a place frees, all when a transfer is
  // cancelled or resumed (the one concerned must leave the gate).
  WakeSignal transfers_changed;

  // A value no send of this process has had.
  std::uint64_t next_generation() { return generation_.fetch_add(1) + 1; }

  std::shared_ptr<SendClock> clock() const;
  void set_clock(std::shared_ptr<SendClock> clock);
  SendDeadlines deadlines() const;
  void set_deadlines(const SendDeadlines& deadlines);

  // Back to the state at program start (flags clear, no sends, real clock, default deadlines).
  // Only while nothing runs.
  void reset();

 private:
  std::atomic<std::uint64_t> generation_{0};
  mutable std::mutex mutex_;
  std::shared_ptr<SendClock> clock_;  // guarded by mutex_; none means the steady clock
  SendDeadlines deadlines_;           // guarded by mutex_
};

TransferProcessState& transfer_process_state();

// One of the places of the send gate, given back when the holder ends for any reason.
class SendGateSlot {
 public:
  // A place when fewer than kMaxActiveSends are taken; the test and the increase are one step.
  static std::optional<SendGateSlot> try_acquire(TransferProcessState& state = transfer_process_state());
  SendGateSlot(SendGateSlot&& other) noexcept : state_(std::exchange(other.state_, nullptr)) {}
  SendGateSlot& operator=(SendGateSlot&& other) noexcept {
    if (this != &other) {
      release();
      state_ = std::exchange(other.state_, nullptr);
    }
    return *this;
  }
  SendGateSlot(const SendGateSlot&) = delete;
  ~SendGateSlot() { release(); }
  void release();

 private:
  explicit SendGateSlot(TransferProcessState& state) : state_(&state) {}
  TransferProcessState* state_;
};

// start_speed_test's refusal and cancel_speed_test's effect: the cancel flag is set only while a
// test runs. Returns whether it was set.
bool request_speed_test_cancel(TransferProcessState& state = transfer_process_state());

}  // namespace corvanta
