/*
 * Implements the process-wide sender state: the per-request deadlines, a swappable clock and
 * deadlines kept under one mutex, and the three-place send gate, whose slots hand their place back
 * on release.
 */
#include "core/sender/process_state.hpp"

namespace corvanta {

std::chrono::milliseconds SendDeadlines::chunk(std::uint64_t chunk_bytes, bool completes, std::uint64_t file_size) const {
  using std::chrono::milliseconds;
  // Converts bytes at a rate into milliseconds, truncated, and a rate of zero adds nothing. For
  // example, a 4 MiB chunk at the default 1 MiB/s gives 4000 ms, so the chunk's limit is 34 s.
  auto at_rate = [](std::uint64_t bytes, std::uint64_t bps) { return milliseconds(bps == 0 ? 0 : bytes * 1000 / bps); };
  milliseconds limit = chunk_base + at_rate(chunk_bytes, slowest_link_bps);
  if (completes) limit += completion_base + at_rate(file_size, slowest_verify_bps);
  return limit;
}

std::shared_ptr<SendClock> TransferProcessState::clock() const {
  std::lock_guard lock(mutex_);
  return clock_ ? clock_ : steady_send_clock();
}

void TransferProcessState::set_clock(std::shared_ptr<SendClock> clock) {
  std::lock_guard lock(mutex_);
  clock_ = std::move(clock);
}

SendDeadlines TransferProcessState::deadlines() const {
  std::lock_guard lock(mutex_);
  return deadlines_;
}

void TransferProcessState::set_deadlines(const SendDeadlines& deadlines) {
  std::lock_guard lock(mutex_);
  deadlines_ = deadlines;
}

void TransferProcessState::reset() {
  active_sends = 0;
  speedtest_running = false;
  speedtest_cancel = false;
  std::lock_guard lock(mutex_);
  clock_.reset();
  deadlines_ = SendDeadlines{};
}

TransferProcessState& transfer_process_state() {
  static TransferProcessState state;
  return state;
}

std::optional<SendGateSlot> SendGateSlot::try_acquire(TransferProcessState& state) {
  std::uint64_t current = state.active_sends.load();
  // compare_exchange_weak reloads current when it fails, so the loop retries with the fresh count
  // and gives up only once all places are taken.
  while (current < TransferProcessState::kMaxActiveSends) {
    if (state.active_sends.compare_exchange_weak(current, current + 1)) return SendGateSlot(state);
  }
  return std::nullopt;
}

void SendGateSlot::release() {
  if (!state_) return;
  state_->active_sends.fetch_sub(1);
  // Only one waiter is woken, since only one place was freed.
  state_->transfers_changed.notify_one();
  state_ = nullptr;
}

bool request_speed_test_cancel(TransferProcessState& state) {
  if (!state.speedtest_running.load()) return false;
  state.speedtest_cancel.store(true);
  return true;
}

}  // namespace corvanta
