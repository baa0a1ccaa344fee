#pragma once

#include <gtest/gtest.h>

#include <future>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/http/server.hpp"
#include "core/net/http_client.hpp"
#include "core/sender/outgoing.hpp"
#include "core/sender/process_state.hpp"
#include "core/server/peer_service.hpp"
#include "core/state/app_core.hpp"
#include "core/state/peers.hpp"
#include "core/state/protocol_log.hpp"
#include "core/state/runtime.hpp"
#include "core/state/transfers.hpp"
#include "support/http_proxy.hpp"
#include "support/recording_sink.hpp"
#include "support/sandbox.hpp"

namespace corvanta::test {

// One whole peer in this process: its own data and save folders, AppCore, run time and the peer
// server on an ephemeral 127.0.0.1 port.
class PeerInstance {
 public:
  PeerInstance(const std::filesystem::path& root, const std::string& name) {
    auto opened = open_app_core(root / "data");
    if (!opened) throw std::runtime_error(opened.error().full());
    core = *opened;
    install_event_sink(*core, sink);
    save_dir = root / "save";
    std::filesystem::create_directories(save_dir);
    core->config.write([&](AppConfig& c) {
      c.deviceName = name;
      c.savePath = save_dir.string();
    });
    runtime = std::make_shared<Runtime>(2, 2);
    core->runtime.write([&](auto& slot) { slot = runtime; });
    auto listener = bind_first_free(*runtime, 0, 0);
    if (!listener) throw std::runtime_error("no port");
    port = (*listener)->port();
    core->server_port = port;
    serve_router(*listener, build_router(core));
  }

  ~PeerInstance() {
    runtime->shutdown();
    // Kept-alive connections belong to the run time's sockets: drop them while it exists.
    core->http_client->close_idle();
    // Break the cycle core -> run time -> pending tasks -> core.
    core->runtime.write([](auto& slot) { slot.reset(); });
  }

  // This device as another device records it, reached at 127.0.0.1 and `at_port` (its own
  // port unless a proxy stands in between).
  DeviceInfo as_peer(std::uint16_t at_port = 0) const {
    DeviceInfo d = self_device_info(*core);
    d.ip = "127.0.0.1";
    d.port = at_port == 0 ? port : at_port;
    return d;
  }

  void sql(const std::string& text) {
    core->db.write([&](Database& db) { ASSERT_TRUE(db.exec(text)) << text; });
  }

  std::vector<ProtocolLogEntry> log_entries(std::string_view action) const {
    std::vector<ProtocolLogEntry> out;
    for (auto& e : protocol_log_snapshot(*core)) {
      if (e.action == action) out.push_back(e);
    }
    return out;
  }

  // Runs a coroutine on this peer's run time and waits for it.
  template <class T>
  T run(boost::asio::awaitable<T> task) {
    std::promise<T> done;
    spawn_on(runtime->executor(), [](boost::asio::awaitable<T> t, std::promise<T>& out) -> boost::asio::awaitable<void> {
      if constexpr (std::is_void_v<T>) {
        co_await std::move(t);
        out.set_value();
      } else {
        out.set_value(co_await std::move(t));
      }
    }(std::move(task), done));
    return done.get_future().get();
  }

  std::shared_ptr<AppCore> core;
  std::shared_ptr<RecordingSink> sink = std::make_shared<RecordingSink>();
  std::shared_ptr<Runtime> runtime;
  std::filesystem::path save_dir;
  std::uint16_t port = 0;

 private:
  void serve_router(std::shared_ptr<HttpListener> listener, std::shared_ptr<const Router> router) {
    spawn_on(runtime->executor(), [](std::shared_ptr<HttpListener> l, std::shared_ptr<const Router> r,
                                     Runtime* rt) -> boost::asio::awaitable<void> {
      co_await serve(l, r, *rt);
    }(std::move(listener), std::move(router), runtime.get()));
  }
};

// Two peers on loopback: `sender` knows `receiver` as a listed peer.
class SendTest : public ::testing::Test {
 protected:
  void SetUp() override {
    transfer_process_state().reset();
    std::filesystem::create_directories(dir.path() / "home");
    sender = std::make_unique<PeerInstance>(dir.path() / "a", "Sender");
    receiver = std::make_unique<PeerInstance>(dir.path() / "b", "Receiver");
    introduce(receiver->port);
  }

  void TearDown() override {
    sender.reset();
    receiver.reset();
    transfer_process_state().reset();
  }

  // The sender lists the receiver as reached at `port` (a proxy's, or the receiver's own).
  void introduce(std::uint16_t port) {
    target = receiver->as_peer(port);
    upsert_peer(*sender->core, target);
  }

  // The receiver accepts the sender's files without asking: paired, and known at the address
  // its requests come from, as pairing or discovery leave it.
  void trust_sender() {
    receiver->sql("INSERT INTO trusted_devices VALUES('" + sender->core->device_id + "','Sender','" +
                  sender->core->fingerprint + "',1)");
    upsert_peer(*receiver->core, sender->as_peer());
  }

  void set_faults(bool enabled, std::uint64_t latency_ms, std::uint32_t loss, std::uint64_t cap_bps) {
    sender->core->config.write([&](AppConfig& c) {
      c.faultEnabled = enabled;
      c.latencyMs = latency_ms;
      c.packetLossPercent = loss;
      c.speedCapBps = cap_bps;
    });
  }

  std::filesystem::path make_file(const std::string& name, const std::string& data) {
    auto path = dir.path() / "src" / name;
    std::filesystem::create_directories(path.parent_path());
    write_file(path, data);
    return path;
  }

  std::vector<TransferTask> send(std::vector<std::string> paths, std::uint64_t chunk) {
    return send_files_core(sender->core, std::move(paths), target, chunk);
  }

  TransferTask send_one(const std::filesystem::path& path, std::uint64_t chunk) {
    auto created = send({path.string()}, chunk);
    EXPECT_EQ(created.size(), 1u);
    return created.empty() ? TransferTask{} : created.front();
  }

  std::optional<TransferTask> record(const std::string& id) const {
    return sender->core->outgoing.read([&](const auto& m) -> std::optional<TransferTask> {
      auto it = m.find(id);
      if (it == m.end()) return std::nullopt;
      return it->second;
    });
  }

  std::optional<TransferTask> session(const std::string& id) const {
    return receiver->core->incoming.read([&](const IncomingMap& m) -> std::optional<TransferTask> {
      auto it = m.find(id);
      if (it == m.end()) return std::nullopt;
      return it->second.task;
    });
  }

  // Waits until the outgoing record has the status; false (with the last status) otherwise.
  ::testing::AssertionResult reaches(const std::string& id, TransferStatus status,
                                     std::chrono::milliseconds timeout = std::chrono::seconds(20)) const {
    if (wait_for([&] { auto r = record(id); return r && r->status == status; }, timeout)) {
      return ::testing::AssertionSuccess();
    }
    auto r = record(id);
    return ::testing::AssertionFailure() << "status " << (r ? transfer_status_name(r->status) : "(no record)")
                                         << (r && r->error ? " error " + *r->error : "") << ", wanted "
                                         << transfer_status_name(status);
  }

  // Waits until the sender has emitted `event` for `id`. A send stores each change before it
  // announces it, so whoever reads the events waits for the last of them, not for the record.
  bool emitted(std::string_view event, const std::string& id, std::chrono::milliseconds timeout = std::chrono::seconds(20)) const {
    return wait_for([&] {
      for (const auto& p : sender->sink->payloads(event)) {
        if (p.value("fileId", "") == id) return true;
      }
      return false;
    }, timeout);
  }

  // Outgoing records emitted for `id` with "transfer-progress", in order.
  std::vector<Json> progress_of(const std::string& id) const {
    std::vector<Json> out;
    for (auto& p : sender->sink->payloads("transfer-progress")) {
      if (p["fileId"] == id && p["direction"] == "upload") out.push_back(p);
    }
    return out;
  }

  TempDir dir;
  ScopedEnv home{"HOME", (dir.path() / "home").c_str()};
  ScopedEnv xdg_config{"XDG_CONFIG_HOME", nullptr};
  ScopedEnv xdg_data{"XDG_DATA_HOME", nullptr};
  std::unique_ptr<PeerInstance> sender;
  std::unique_ptr<PeerInstance> receiver;
  DeviceInfo target;
};

// Two peers with a trusted sender whose every request to the receiver passes a proxy that
// records, delays or changes it.
class ProxiedSendTest : public SendTest {
 protected:
  void SetUp() override {
    SendTest::SetUp();
    trust_sender();
    proxy = std::make_unique<HttpProxy>(receiver->port);
    introduce(proxy->port());
  }
  void TearDown() override {
    proxy.reset();
    SendTest::TearDown();
  }

  std::size_t puts() const {
    std::size_t n = 0;
    for (const auto& r : proxy->requests()) n += r.method == "PUT";
    return n;
  }

  std::unique_ptr<HttpProxy> proxy;
};

}  // namespace corvanta::test
