/*
 * Extends ServerTest by resetting the process-wide pairing state around each test and making its
 * clock read the fixture's atomic clock, so a test moves pairing time by storing into clock;
 * helpers build an incoming peer, copy a pair session, run a coroutine to completion and count
 * protocol log entries.
 */
#pragma once

#include <atomic>
#include <cstdint>
#include <future>
#include <optional>
#include <string>

#include "core/pairing/pairing.hpp"
#include "core/state/app_core.hpp"
#include "core/state/store.hpp"
#include "support/server_fixture.hpp"

namespace corvanta::test {

// ServerTest with the pairing wall clock in the test's hands.
class PairingTest : public ServerTest {
 protected:
  // Set before ServerTest::SetUp, so whatever the server starts already reads the test clock.
  void SetUp() override {
    pairing_process_state().reset();
    pairing_process_state().set_clock([this] { return clock.load(); });
    ServerTest::SetUp();
  }
  // Reset only after the server is down, because the clock lambda captures this.
  void TearDown() override {
    ServerTest::TearDown();
    pairing_process_state().reset();
  }

  static DeviceInfo stranger(std::string id, std::string ip = "10.0.0.7") {
    DeviceInfo d;
    d.id = std::move(id);
    d.name = "Phone " + d.id;
    d.type = DeviceType::Android;
    d.ip = std::move(ip);
    d.port = 53318;
    d.publicKeyFingerprint = "SHA256:" + d.id;
    return d;
  }

  // Copies the session under the map's read lock; nullopt when pairId is unknown.
  std::optional<PairSession> pending(const std::string& pairId) const {
    return core->pair_sessions.read([&](const auto& m) -> std::optional<PairSession> {
      auto it = m.find(pairId);
      if (it == m.end()) return std::nullopt;
      return it->second;
    });
  }

  // Runs a coroutine on the run time and waits for it.
  template <class T>
  T run(boost::asio::awaitable<T> task) {
    std::promise<T> done;
    // done may be passed by reference: run blocks on get() until the coroutine has set the value.
    spawn_on(runtime->executor(), [](boost::asio::awaitable<T> t, std::promise<T>& out) -> boost::asio::awaitable<void> {
      out.set_value(co_await std::move(t));
    }(std::move(task), done));
    return done.get_future().get();
  }

  std::size_t log_count(std::string_view action) const {
    std::size_t n = 0;
    // Counts entries whose action matches exactly, over a snapshot taken once.
    for (const auto& e : protocol_log_snapshot(*core)) n += e.action == action ? 1 : 0;
    return n;
  }

  std::atomic<std::int64_t> clock{1'700'000'000'000};
};

}  // namespace corvanta::test
