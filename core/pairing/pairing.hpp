#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "core/pairing/pair_session.hpp"
#include "core/util/error.hpp"
#include "core/util/json.hpp"

namespace corvanta {

struct AppCore;

// How long the user has to compare the codes; the time-out task waits a little longer.
inline constexpr std::int64_t kPairLifetimeMs = 60'000;
inline constexpr std::chrono::milliseconds kPairTimeout{60'500};
// What other devices can make this one hold: pending incoming pairings per asking address
// and in all.
inline constexpr std::size_t kMaxPendingPairsPerAddress = 4;
inline constexpr std::size_t kMaxPendingPairs = 16;

// Time limits of the two requests a pairing sends to the other device.
struct PairDeadlines {
  std::chrono::milliseconds connect{5'000};
  std::chrono::milliseconds request{10'000};
};

// Process-wide pairing knobs: the wall clock, the time-out and the request deadlines. One
// default instance (pairing_process_state()); tests change and reset it.
class PairingProcessState {
 public:
  std::int64_t now_ms() const;
  void set_clock(std::function<std::int64_t()> clock);
  std::chrono::milliseconds timeout() const;
  void set_timeout(std::chrono::milliseconds timeout);
  PairDeadlines deadlines() const;
  void set_deadlines(const PairDeadlines& deadlines);
  // Real clock, 60.5 s, default deadlines.
  void reset();

 private:
  mutable std::mutex mutex_;
  std::function<std::int64_t()> clock_;  // guarded by mutex_; empty means the system clock
  std::chrono::milliseconds timeout_{kPairTimeout};  // guarded by mutex_
  PairDeadlines deadlines_;  // guarded by mutex_
};

PairingProcessState& pairing_process_state();

// The six-digit check code from uniform 32-bit draws (rejection sampling, so every code is
// equally likely). The first form draws from the system's cryptographic source.
std::string new_pair_code();
std::string new_pair_code(const std::function<std::uint32_t()>& draw);

enum class Settlement { Pending, Accepted, Rejected };
Settlement settlement_of(std::optional<bool> local, std::optional<bool> peer);

// The form the front end sees: declared order for the command answer, generic for the event.
OJson pair_session_json(const PairSession& s, std::string_view mode);
Json pair_session_value(const PairSession& s, std::string_view mode);

struct PairResult {
  std::string pairId;
  std::string deviceId;
  std::string deviceName;
  bool accepted = false;
  bool settled = true;
};
void emit_pair_result(AppCore& core, PairResult result);

// Whether one more incoming pairing from `ip` fits the bounds.
bool pair_capacity_left(const AppCore& core, std::string_view ip);

inline constexpr std::string_view kPairBusyText = "待确认的配对请求过多，请稍后再试";
inline constexpr std::string_view kPairUnknownText = "配对会话不存在或已过期";

// The responder's side: stores the pairing (mode "incoming"), emits "pair-prompt" and starts
// its time-out. Refused with kPairBusyText when the asking address or the device holds too
// many pending pairings already.
Result<PairSession> open_pair_session(const std::shared_ptr<AppCore>& core, DeviceInfo device, std::string code);

// The requester's side: stores the pairing it was answered with and starts its time-out.
void store_requested_session(const std::shared_ptr<AppCore>& core, PairSession session);

// One side's decision recorded on a pending pairing, with a copy of the pairing as it then
// stands. An expired pairing is removed instead; with `from_ip`, a pairing whose device is not
// known at that address counts as missing.
enum class DecisionFound { Missing, Expired, Recorded };
struct RecordedDecision {
  DecisionFound found;
  PairSession session;
};
RecordedDecision record_pair_decision(AppCore& core, std::string_view pairId, bool local, bool accept,
                                      std::optional<std::string_view> from_ip = std::nullopt);

// Records the other device's decision and settles when the rule says so. "accepted" or
// "rejected" (the decision that arrived), or the refusal text. With `from_ip`, only the
// pairing's own device may decide: a decision from an address it is not known at is answered
// as if the pairing did not exist, so a guessed or overheard pairId cannot settle it.
Result<std::string> settle_pair_session(const std::shared_ptr<AppCore>& core, std::string_view pairId, bool accept,
                                        std::optional<std::string_view> from_ip = std::nullopt);

// Ends the pairing of `copy` when its decisions settle it: trusted row, peer, log, toast,
// "pair-result". Only the call that removes the pending record reports, so a pairing settled
// from both sides at once is reported once.
void finish_pairing(AppCore& core, const PairSession& copy);

// Voids the pairing if it is still unsettled when the time-out has passed.
boost::asio::awaitable<void> pair_timeout_task(std::shared_ptr<AppCore> core, std::string pairId);
// The check the task makes once it has slept; true when it voided the pairing.
bool expire_pair_session(AppCore& core, const std::string& pairId);

}  // namespace corvanta
