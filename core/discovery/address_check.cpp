/*
 * Decides whether a request made under a paired device's id, from an address where that device is
 * not listed, really comes from that device. It probes the addresses where the device is known,
 * then the asking one. Checks for one id and address are serialised through the running set in the
 * core's address_checks. Answers are stored there for timings.remember, so overlapping callers
 * wait and then reuse the result. recheck_listed_address uses the same running set keyed by the id
 * alone, and the heartbeat reprobes the peers added by address.
 */
#include "core/discovery/address_check.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/discovery/probe_client.hpp"
#include "core/state/app_core.hpp"
#include "core/state/peers.hpp"
#include "core/state/protocol_log.hpp"
#include "core/state/runtime.hpp"
#include "core/state/store.hpp"

namespace corvanta {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

namespace {

// Checks that overlap wait for the one under way this often.
constexpr std::chrono::milliseconds kOverlapPoll{25};
// Known addresses asked before a new one is believed: more would only make the asker wait.
constexpr std::size_t kAddressesAsked = 2;

asio::awaitable<void> pause(std::chrono::milliseconds d) {
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  (void)co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
}

AddressChecks::Timings timings_of(AppCore& core) {
  return core.address_checks.read([](const AddressChecks& c) { return c.timings; });
}

// Whether the device that answers at ip:port is `device_id` (its pinned key checked by the
// probe); the answer's record when it is.
asio::awaitable<std::optional<DeviceInfo>> answers_as(AppCore& core, const std::string& device_id,
                                                      const std::string& ip, std::uint16_t port,
                                                      std::chrono::milliseconds timeout) {
  auto reply = co_await probe_manual_peer(core, ip, port, timeout);
  // Another device answering at that address counts the same as no answer.
  if (!reply || reply->id != device_id) co_return std::nullopt;
  reply->isManual = false;
  co_return *std::move(reply);
}

void log_check(AppCore& core, const std::string& ip, std::uint16_t port, std::string summary, bool confirmed) {
  auto entry = new_log_entry("HTTP", "OUT", "POST /api/probe");
  entry.toEndpoint = ip + ":" + std::to_string(port);
  entry.summary = std::move(summary);
  push_protocol_log(core, set_log_status(std::move(entry), confirmed ? "OK" : "ERROR"));
}

// Takes the slot of `key`, waiting while another check holds it; false when the core's
// remembered answer makes the check needless (then `remembered` holds it).
asio::awaitable<bool> take_slot(AppCore& core, const std::string& key, std::optional<bool>& remembered) {
  // Waiting on another check is bounded at four probe timeouts, e.g. 8 s for a 2 s timeout. Past
  // that the request is treated as a stranger's.
  const auto deadline = Clock::now() + 4 * timings_of(core).probe_timeout;
  for (;;) {
    bool taken = core.address_checks.write([&](AddressChecks& c) {
      auto known = c.answers.find(key);
      // Only an answer younger than timings.remember is reused; an older one falls through to
      // taking the slot.
      if (known != c.answers.end() && Clock::now() - known->second.at < c.timings.remember) {
        remembered = known->second.confirmed;
        return false;
      }
      return c.running.insert(key).second;
    });
    // remembered is set only from a fresh stored answer, so a remembered false also ends the wait
    // and the caller gets false.
    if (taken || remembered) co_return taken;
    if (Clock::now() >= deadline) {
      remembered = false;  // the other check hangs: a stranger for now
      co_return false;
    }
    co_await pause(kOverlapPoll);
  }
}

void release_slot(AppCore& core, const std::string& key, std::optional<bool> answer) {
  core.address_checks.write([&](AddressChecks& c) {
    c.running.erase(key);
    // A check that threw leaves no answer. The slot is freed and nothing is remembered, so the
    // next caller probes again.
    if (!answer) return;
    const auto now = Clock::now();
    // When the map is full, expired answers go first; if all are still fresh, the map is emptied.
    // This keeps it from growing past kMaxRemembered.
    if (c.answers.size() >= AddressChecks::kMaxRemembered) {
      std::erase_if(c.answers, [&](const auto& kv) { return now - kv.second.at >= c.timings.remember; });
      if (c.answers.size() >= AddressChecks::kMaxRemembered) c.answers.clear();
    }
    c.answers.insert_or_assign(key, AddressChecks::Answer{*answer, now});
  });
}

asio::awaitable<bool> run_confirmation(std::shared_ptr<AppCore> core, const std::string& device_id,
                                       const std::string& ip, std::optional<std::uint16_t> port) {
  const auto timeout = timings_of(*core).probe_timeout;
  // Where this device knows it now: one that answers there is not the one asking from `ip`.
  std::vector<SeenAddress> elsewhere = peer_addresses(*core, device_id);
  std::erase_if(elsewhere, [&](const SeenAddress& a) { return a.ip == ip; });
  if (elsewhere.size() > kAddressesAsked) elsewhere.resize(kAddressesAsked);
  auto listed = get_peer(*core, device_id);
  // The listed address is added when it is neither the asking one nor among those kept, so up to
  // three addresses may be asked.
  if (listed && listed->ip != ip && std::none_of(elsewhere.begin(), elsewhere.end(), [&](const SeenAddress& a) {
        return a.ip == listed->ip;
      })) {
    elsewhere.push_back({listed->ip, listed->port, listed->lastSeen});
  }
  // With no known address the default port is used, both in the log and as the probe port when the
  // request named none.
  const std::uint16_t known_port = !elsewhere.empty() ? elsewhere.front().port : kDefaultServicePort;
  for (const auto& a : elsewhere) {
    // The first known address where the same id still answers ends the check: the device is there,
    // so the request is not its.
    if (auto there = co_await answers_as(*core, device_id, a.ip, a.port, timeout)) {
      log_check(*core, ip, port.value_or(known_port),
                "请求使用已配对设备 " + there->name + " 的 id，但该设备仍在其已知地址 " + a.ip + " 应答，按未配对设备处理",
                false);
      co_return false;
    }
    // A known address that no longer answers as the device is forgotten here, whatever the probe
    // of ip later finds.
    forget_peer_address(*core, device_id, a.ip);
  }

  const std::uint16_t asked_port = port.value_or(known_port);
  auto here = co_await answers_as(*core, device_id, ip, asked_port, timeout);
  if (!here) {
    log_check(*core, ip, asked_port, "未能在 " + ip + " 核实已配对设备 " + device_id + "，按未配对设备处理", false);
    co_return false;
  }
  const std::string name = here->name;
  note_confirmed_address(*core, std::move(*here));
  log_check(*core, ip, asked_port, "已核实已配对设备 " + name + " 现在位于 " + ip, true);
  co_return true;
}

}  // namespace

asio::awaitable<bool> confirm_paired_request(std::shared_ptr<AppCore> core, std::string device_id, std::string ip,
                                             std::optional<std::uint16_t> port) {
  // Already listed at this address, so the request is confirmed without a probe or a slot.
  if (known_at(*core, device_id, ip)) co_return true;
  if (!get_trusted_device(core->db, device_id)) co_return false;
  const std::string key = device_id + " " + ip;
  std::optional<bool> remembered;
  // Without the slot, only a remembered true with the device still listed at ip counts. A timeout
  // or a remembered false gives false.
  if (!co_await take_slot(*core, key, remembered)) co_return remembered.value_or(false) && known_at(*core, device_id, ip);
  // The check that held the slot may have listed it meanwhile.
  if (known_at(*core, device_id, ip)) {
    release_slot(*core, key, true);
    co_return true;
  }
  std::optional<bool> answer;
  try {
    answer = co_await run_confirmation(core, device_id, ip, port);
  } catch (...) {
    release_slot(*core, key, std::nullopt);
    throw;
  }
  release_slot(*core, key, answer);
  co_return *answer;
}

void confirm_paired_request_later(const std::shared_ptr<AppCore>& core, std::string device_id, std::string ip,
                                  std::optional<std::uint16_t> port) {
  spawn_on_runtime(*core, [](std::shared_ptr<AppCore> c, std::string id, std::string addr,
                             std::optional<std::uint16_t> p) -> asio::awaitable<void> {
    (void)co_await confirm_paired_request(std::move(c), std::move(id), std::move(addr), p);
  }(core, std::move(device_id), std::move(ip), port));
}

void recheck_listed_address(const std::shared_ptr<AppCore>& core, std::string device_id, SeenAddress listed) {
  spawn_on_runtime(*core, [](std::shared_ptr<AppCore> c, std::string id, SeenAddress at) -> asio::awaitable<void> {
    const std::string key = id;
    // Keyed by the id alone, so at most one recheck per device runs; a second one started
    // meanwhile is dropped, not queued.
    const bool taken = c->address_checks.write([&](AddressChecks& checks) { return checks.running.insert(key).second; });
    if (!taken) co_return;
    struct Release {
      AppCore& core;
      std::string key;
      ~Release() {
        core.address_checks.write([&](AddressChecks& checks) { checks.running.erase(key); });
      }
    } release{*c, key};
    const auto timeout = timings_of(*c).probe_timeout;
    if (co_await answers_as(*c, id, at.ip, at.port, timeout)) co_return;
    forget_peer_address(*c, id, at.ip);
  }(core, std::move(device_id), std::move(listed)));
}

asio::awaitable<void> manual_peer_heartbeat(std::weak_ptr<AppCore> weak) {
  for (;;) {
    std::chrono::milliseconds interval;
    {
      // The core is held only while the interval is read and is let go before the pause, so the
      // heartbeat does not keep it alive. Once the core is gone, the loop ends.
      auto core = weak.lock();
      if (!core) co_return;
      interval = timings_of(*core).manual_probe_interval;
    }
    co_await pause(interval);
    auto core = weak.lock();
    if (!core) co_return;
    // Rows are probed one after another, so a round can take up to the row count times
    // kReprobeTimeout before the next pause starts.
    for (const auto& row : list_manual_peer_rows(core->db)) co_await probe_manual_row(core, row, kReprobeTimeout);
  }
}

}  // namespace corvanta
