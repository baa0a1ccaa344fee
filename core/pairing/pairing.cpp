/*
 * Keeps the pending pairings in core->pair_sessions, keyed by pairId, and carries each one from
 * opening to settlement or expiry. open_pair_session opens a pairing for another device's request
 * and store_requested_session for one this device sent; each start spawns a time-out task.
 * Decisions land through record_pair_decision. finish_pairing removes and reports a pairing once
 * settlement_of settles it, and expire_pair_session removes one still pending when its time-out
 * fires. Removal from the map decides which caller reports, so each pairing is reported at most
 * once.
 */
#include "core/pairing/pairing.hpp"

#include <array>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/platform/random.hpp"
#include "core/state/app_core.hpp"
#include "core/state/event_sink.hpp"
#include "core/state/peers.hpp"
#include "core/state/protocol_log.hpp"
#include "core/state/runtime.hpp"
#include "core/state/store.hpp"
#include "core/util/ids.hpp"

namespace corvanta {
namespace {

using SessionMap = std::unordered_map<std::string, PairSession>;

std::uint32_t system_draw() {
  std::array<std::uint8_t, 4> bytes{};
  platform::fill_random_or_die(bytes);
  // The four random bytes are assembled least significant first into one 32-bit draw.
  return static_cast<std::uint32_t>(bytes[0]) | static_cast<std::uint32_t>(bytes[1]) << 8 |
         static_cast<std::uint32_t>(bytes[2]) << 16 | static_cast<std::uint32_t>(bytes[3]) << 24;
}

void start_timeout(const std::shared_ptr<AppCore>& core, const std::string& pairId) {
  // The task takes its own shared_ptr to the core, so the core stays alive for the whole wait.
  spawn_on_runtime(*core, pair_timeout_task(core, pairId));
}

void write_trusted_row(AppCore& core, const DeviceInfo& d, std::int64_t now) {
  // On conflict only name and fingerprint change, so a device paired again keeps its first
  // paired_at.
  static constexpr std::string_view kSql =
      "INSERT INTO trusted_devices(device_id, name, fingerprint, paired_at)\n"
      "  VALUES(?1, ?2, ?3, ?4)\n"
      "  ON CONFLICT(device_id) DO UPDATE SET\n"
      "    name = excluded.name,\n"
      "    fingerprint = excluded.fingerprint";
  // A failure here is not shown: the peer's flags below then follow whatever row exists.
  (void)core.db.write([&](Database& conn) -> Result<void> {
    auto stmt = conn.prepare(kSql);
    if (!stmt) return fail(stmt.error());
    stmt->bind(1, std::string_view(d.id))
        .bind(2, std::string_view(d.name))
        .bind(3, std::string_view(d.publicKeyFingerprint))
        .bind(4, now);
    return stmt->run();
  });
}

}  // namespace

std::int64_t PairingProcessState::now_ms() const {
  // The clock is copied under the lock and called after the lock is released, so a slow or
  // re-entrant clock never runs while mutex_ is held.
  std::function<std::int64_t()> clock;
  {
    std::lock_guard lock(mutex_);
    clock = clock_;
  }
  return clock ? clock() : corvanta::now_ms();
}

void PairingProcessState::set_clock(std::function<std::int64_t()> clock) {
  std::lock_guard lock(mutex_);
  clock_ = std::move(clock);
}

std::chrono::milliseconds PairingProcessState::timeout() const {
  std::lock_guard lock(mutex_);
  return timeout_;
}

void PairingProcessState::set_timeout(std::chrono::milliseconds timeout) {
  std::lock_guard lock(mutex_);
  timeout_ = timeout;
}

PairDeadlines PairingProcessState::deadlines() const {
  std::lock_guard lock(mutex_);
  return deadlines_;
}

void PairingProcessState::set_deadlines(const PairDeadlines& deadlines) {
  std::lock_guard lock(mutex_);
  deadlines_ = deadlines;
}

void PairingProcessState::reset() {
  std::lock_guard lock(mutex_);
  clock_ = nullptr;
  timeout_ = kPairTimeout;
  deadlines_ = PairDeadlines{};
}

PairingProcessState& pairing_process_state() {
  // A function-local static, so every caller shares one instance, built on first use.
  static PairingProcessState state;
  return state;
}

std::string new_pair_code() { return new_pair_code(&system_draw); }

std::string new_pair_code(const std::function<std::uint32_t()>& draw) {
  // Lemire's bounded draw: the low word of v * 900000 decides whether v falls in the biased
  // tail; those draws are thrown away.
  constexpr std::uint64_t kRange = 900'000;
  constexpr std::uint32_t kLimit = static_cast<std::uint32_t>((kRange << 12) - 1);
  for (;;) {
    const std::uint64_t m = static_cast<std::uint64_t>(draw()) * kRange;
    if (static_cast<std::uint32_t>(m) > kLimit) continue;
    // m >> 32 is below 900000 for any 32-bit draw, so codes lie between 100000 and 999999 and
    // always have six digits.
    return std::to_string(100'000 + (m >> 32));
  }
}

Settlement settlement_of(std::optional<bool> local, std::optional<bool> peer) {
  // A single refusal settles at once even while the other side is undecided: (true, none) is
  // Pending, (none, false) is Rejected and (true, true) is Accepted.
  if (local == false || peer == false) return Settlement::Rejected;
  if (local == true && peer == true) return Settlement::Accepted;
  return Settlement::Pending;
}

namespace {

// One writer for both forms: declared order for answers, sorted for event payloads.
template <class J, class Device>
J pair_session_as(const PairSession& s, std::string_view mode, Device device) {
  J j = J::object();
  j["pairId"] = s.pairId;
  j["code"] = s.code;
  j["mode"] = mode;
  j["targetDevice"] = device(s.targetDevice);
  j["expiresAt"] = s.expiresAt;
  return j;
}

}  // namespace

OJson pair_session_json(const PairSession& s, std::string_view mode) {
  return pair_session_as<OJson>(s, mode, [](const DeviceInfo& d) { return device_info_json(d); });
}

Json pair_session_value(const PairSession& s, std::string_view mode) {
  return pair_session_as<Json>(s, mode, [](const DeviceInfo& d) { return device_info_object(d); });
}

void emit_pair_result(AppCore& core, PairResult result) {
  Json j = Json::object();
  j["pairId"] = std::move(result.pairId);
  j["deviceId"] = std::move(result.deviceId);
  j["deviceName"] = std::move(result.deviceName);
  j["accepted"] = result.accepted;
  j["settled"] = result.settled;
  emit_event(core, "pair-result", std::move(j));
}

namespace {

// Counted under the caller's lock.
bool fits(const SessionMap& sessions, std::string_view ip) {
  std::size_t total = 0;
  std::size_t from_ip = 0;
  for (const auto& [id, s] : sessions) {
    // Pairings this device requested are skipped, so its own requests never use up the bounds.
    if (!s.incoming) continue;
    ++total;
    if (s.targetDevice.ip == ip) ++from_ip;
  }
  // The comparisons are strict: with 4 incoming pairings from one address a fifth from it is
  // refused, and the 17th in all is refused whatever its address.
  return total < kMaxPendingPairs && from_ip < kMaxPendingPairsPerAddress;
}

}  // namespace

bool pair_capacity_left(const AppCore& core, std::string_view ip) {
  return core.pair_sessions.read([&](const SessionMap& sessions) { return fits(sessions, ip); });
}

Result<PairSession> open_pair_session(const std::shared_ptr<AppCore>& core, DeviceInfo device, std::string code) {
  PairSession session;
  session.pairId = new_uuid_v4();
  session.targetDevice = std::move(device);
  session.code = std::move(code);
  // Expiry comes from this device's clock, the same one record_pair_decision compares against.
  session.expiresAt = pairing_process_state().now_ms() + kPairLifetimeMs;
  session.incoming = true;

  const bool stored = core->pair_sessions.write([&](SessionMap& sessions) {
    // Checked again under the write lock, which is the check that holds; the caller's earlier look
    // can be stale.
    if (!fits(sessions, session.targetDevice.ip)) return false;
    sessions.insert_or_assign(session.pairId, session);
    return true;
  });
  if (!stored) return fail(std::string(kPairBusyText));

  // The event and the time-out start only after the lock is released and the session is stored.
  emit_event(*core, "pair-prompt", pair_session_value(session, "incoming"));
  start_timeout(core, session.pairId);
  return session;
}

void store_requested_session(const std::shared_ptr<AppCore>& core, PairSession session) {
  session.incoming = false;
  // The id is copied first because the session is moved into the map.
  const std::string id = session.pairId;
  core->pair_sessions.write([&](SessionMap& sessions) { sessions.insert_or_assign(id, std::move(session)); });
  start_timeout(core, id);
}

RecordedDecision record_pair_decision(AppCore& core, std::string_view pairId, bool local, bool accept,
                                      std::optional<std::string_view> from_ip) {
  RecordedDecision out{DecisionFound::Missing, {}};
  // The pairing's device may answer from any address it is known at (a laptop on two
  // interfaces announces from one and sends from the other). Looked up before the pairing's
  // lock is taken: one lock at a time.
  bool from_its_device = true;
  if (from_ip) {
    auto target = core.pair_sessions.read([&](const SessionMap& sessions) -> std::optional<DeviceInfo> {
      auto it = sessions.find(std::string(pairId));
      if (it == sessions.end()) return std::nullopt;
      return it->second.targetDevice;
    });
    // An unknown pairId is reported as Missing without taking the write lock.
    if (!target) return out;
    from_its_device = *from_ip == target->ip || known_at(core, target->id, *from_ip);
  }
  core.pair_sessions.write([&](SessionMap& sessions) {
    auto it = sessions.find(std::string(pairId));
    if (it == sessions.end()) return;
    // A decision from an address the device is not known at leaves the pairing untouched and reads
    // as Missing.
    if (!from_its_device) return;
    // An overdue pairing is dropped here even if its time-out task has not fired yet; that task
    // then finds nothing to expire.
    if (pairing_process_state().now_ms() > it->second.expiresAt) {
      sessions.erase(it);
      out.found = DecisionFound::Expired;
      return;
    }
    (local ? it->second.localDecision : it->second.peerDecision) = accept;
    // The copy is taken under the lock, so it includes any decision the other side recorded
    // earlier.
    out = {DecisionFound::Recorded, it->second};
  });
  return out;
}

Result<std::string> settle_pair_session(const std::shared_ptr<AppCore>& core, std::string_view pairId, bool accept,
                                        std::optional<std::string_view> from_ip) {
  auto decided = record_pair_decision(*core, pairId, false, accept, from_ip);
  if (decided.found == DecisionFound::Missing) return fail(std::string(kPairUnknownText));
  if (decided.found == DecisionFound::Expired) return fail("配对会话已超时");
  const PairSession& copy = decided.session;
  finish_pairing(*core, copy);
  // Reports the decision just received, not whether the pairing is now settled.
  return std::string(accept ? "accepted" : "rejected");
}

void finish_pairing(AppCore& core, const PairSession& copy) {
  const Settlement outcome = settlement_of(copy.localDecision, copy.peerDecision);
  // An undecided pairing stays stored and waits for the other side or its time-out.
  if (outcome == Settlement::Pending) return;
  const bool removed =
      core.pair_sessions.write([&](SessionMap& sessions) { return sessions.erase(copy.pairId) > 0; });
  // The other settlement of the same pairing got there first and reports it.
  if (!removed) return;

  const DeviceInfo& target = copy.targetDevice;
  ToastPayload toast;
  if (outcome == Settlement::Accepted) {
    write_trusted_row(core, target, pairing_process_state().now_ms());
    DeviceInfo peer = target;
    // Whether a peer is manual is this device's own record, never what a pairing carried.
    auto known = get_peer(core, peer.id);
    // A peer not known locally keeps the flag the pairing's copy had.
    peer.isManual = known ? known->isManual : peer.isManual;
    upsert_peer(core, std::move(peer));
    auto entry = new_log_entry("HTTP", "IN", "PAIR_SETTLED");
    entry.summary = "与 " + target.name + " 配对成功，已加入信任白名单";
    push_protocol_log(core, std::move(entry));
    toast = {"success", "已与 " + target.name + " 完成配对"};
  } else {
    auto entry = set_log_status(new_log_entry("HTTP", "IN", "PAIR_SETTLED"), "ERROR");
    entry.summary = "与 " + target.name + " 的配对被拒绝";
    push_protocol_log(core, std::move(entry));
    toast = {"info", "与 " + target.name + " 的配对已取消"};
  }
  emit_toast(core, std::move(toast));
  // Sent for both outcomes, after the toast, with settled always true.
  emit_pair_result(core, {copy.pairId, target.id, target.name, outcome == Settlement::Accepted, true});
}

bool expire_pair_session(AppCore& core, const std::string& pairId) {
  auto removed = core.pair_sessions.write([&](SessionMap& sessions) -> std::optional<PairSession> {
    auto it = sessions.find(pairId);
    if (it == sessions.end()) return std::nullopt;
    // A pairing whose decisions already settle it is left for finish_pairing to remove and report.
    if (settlement_of(it->second.localDecision, it->second.peerDecision) != Settlement::Pending) return std::nullopt;
    PairSession s = std::move(it->second);
    sessions.erase(it);
    return s;
  });
  if (!removed) return false;
  const DeviceInfo& target = removed->targetDevice;
  auto entry = set_log_status(new_log_entry("HTTP", "IN", "PAIR_TIMEOUT"), "ERROR");
  entry.summary = "与 " + target.name + " 的配对 60 秒未完成，已作废";
  push_protocol_log(core, std::move(entry));
  emit_pair_result(core, {pairId, target.id, target.name, false, true});
  return true;
}

boost::asio::awaitable<void> pair_timeout_task(std::shared_ptr<AppCore> core, std::string pairId) {
  // The time-out is read when the task starts, so a later set_timeout affects only pairings opened
  // after it.
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, pairing_process_state().timeout());
  auto [ec] = co_await timer.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
  // Cut short only when the run time shuts down: nothing is left to report to.
  if (ec) co_return;
  expire_pair_session(*core, pairId);
}

}  // namespace corvanta
