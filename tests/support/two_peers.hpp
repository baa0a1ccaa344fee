#pragma once

// Two corvanta-headless processes on loopback, driven through their commands and events:
// `a` on TCP 53317, `b` on 53318 (its UDP bind fails, which is allowed). Each trusts the other
// from the start (so a receiver that auto-accepts trusted senders takes files at once) and has
// its own save folder. Neither knows the other until the test introduces them by address.

#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "core/state/app_core.hpp"
#include "core/state/database.hpp"
#include "core/util/json.hpp"
#include "support/headless_process.hpp"
#include "support/sandbox.hpp"

namespace corvanta::test {

inline constexpr std::uint64_t kMiB = 1024 * 1024;

// One running instance with its own user folders under `root`.
class PeerProcess {
 public:
  PeerProcess(std::string label, std::filesystem::path root) : label_(std::move(label)), root_(std::move(root)) {}

  std::filesystem::path data_dir() const { return root_ / "data" / "org.corvanta.desktop"; }
  std::filesystem::path temp_dir() const { return data_dir() / "temp"; }
  std::filesystem::path save_dir() const { return root_ / "saved"; }

  std::string id;
  std::string fingerprint;
  std::uint16_t port = 0;

  // Identity and database made ahead of the process, so that trust can be written in first.
  void prepare() {
    ScopedEnv home("HOME", (root_ / "home").c_str());
    ScopedEnv config("XDG_CONFIG_HOME", (root_ / "config").c_str());
    auto core = open_app_core(data_dir());
    if (!core) throw std::runtime_error("cannot prepare " + label_ + ": " + core.error().full());
    id = (*core)->device_id;
    fingerprint = (*core)->fingerprint;
  }

  void trust(const PeerProcess& other) {
    ScopedEnv home("HOME", (root_ / "home").c_str());
    ScopedEnv config("XDG_CONFIG_HOME", (root_ / "config").c_str());
    auto core = open_app_core(data_dir());
    if (!core) throw std::runtime_error("cannot open " + label_ + ": " + core.error().full());
    (*core)->db.write([&](Database& db) {
      auto r = db.exec("INSERT INTO trusted_devices VALUES('" + other.id + "','" + other.label_ + "','" +
                       other.fingerprint + "',1)");
      if (!r) throw std::runtime_error("trust: " + r.error().full());
    });
  }

  // Starts the process, waits until its transfer service is up and gives it its own folder.
  void start() {
    process_ = std::make_unique<HeadlessProcess>(root_);
    Json ready = process_->event_where("toast", [](const Json& p) {
      return p["message"].get<std::string>().starts_with("Corvanta 已就绪 · ");
    });
    if (ready.is_null()) throw std::runtime_error(label_ + " did not start: " + process_->stderr_text());
    const std::string message = ready["payload"]["message"];
    port = static_cast<std::uint16_t>(std::stoi(message.substr(message.rfind(':') + 1)));
    std::filesystem::create_directories(save_dir());
    update_config([&](Json& c) {
      c["deviceName"] = label_;
      c["savePath"] = save_dir().string();
    });
  }

  // Closes its input and waits for a clean exit.
  void stop() {
    if (!process_) return;
    process_->close_stdin();
    EXPECT_EQ(process_->wait_exit(), 0) << label_ << ": " << process_->stderr_text();
  }

  // Ends it at once, as a crash or a power cut would.
  void kill() {
    process_->signal(SIGKILL);
    EXPECT_TRUE(process_->wait_exit().has_value()) << label_;
    process_.reset();
  }

  HeadlessProcess& process() { return *process_; }

  // The whole answer line.
  Json call(std::string cmd, Json args = Json::object(), std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    return process_->call(next_call_++, std::move(cmd), std::move(args), timeout);
  }

  // The result of a call that must succeed.
  Json ok(std::string cmd, Json args = Json::object(), std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    Json answer = call(cmd, std::move(args), timeout);
    EXPECT_EQ(answer["ok"], true) << label_ << " " << cmd << ": " << answer;
    return answer["result"];
  }

  // The error text of a call that must fail.
  std::string refused(std::string cmd, Json args = Json::object()) {
    Json answer = call(cmd, std::move(args));
    EXPECT_EQ(answer["ok"], false) << label_ << " " << cmd << ": " << answer;
    return answer.value("error", "");
  }

  void update_config(const std::function<void(Json&)>& change) {
    Json config = ok("get_config");
    change(config);
    ok("set_config", Json{{"config", config}});
  }

  void set_faults(bool enabled, std::uint64_t latency_ms, std::uint32_t loss_percent, std::uint64_t cap_bps) {
    update_config([&](Json& c) {
      c["faultEnabled"] = enabled;
      c["latencyMs"] = latency_ms;
      c["packetLossPercent"] = loss_percent;
      c["speedCapBps"] = cap_bps;
    });
  }

  // The payload of the next event of that name that `match` accepts (null when none came).
  Json event(std::string_view name, const std::function<bool(const Json&)>& match,
             std::chrono::milliseconds timeout = std::chrono::seconds(15)) {
    Json e = process_->event_where(name, match, timeout);
    return e.is_null() ? Json(nullptr) : e["payload"];
  }

  // The transfer-progress payload that shows the transfer in `status`.
  Json transfer(const std::string& file_id, std::string_view status,
                std::chrono::milliseconds timeout = std::chrono::seconds(15)) {
    Json p = event("transfer-progress",
                   [&](const Json& t) { return t["fileId"] == file_id && t["status"] == status; }, timeout);
    EXPECT_FALSE(p.is_null()) << label_ << ": transfer " << file_id << " never became " << status;
    return p;
  }

  // The first transfer-progress payload of the file that `match` accepts.
  Json transfer_where(const std::string& file_id, const std::function<bool(const Json&)>& match,
                      std::chrono::milliseconds timeout = std::chrono::seconds(15)) {
    Json p = event("transfer-progress", [&](const Json& t) { return t["fileId"] == file_id && match(t); }, timeout);
    EXPECT_FALSE(p.is_null()) << label_ << ": transfer " << file_id << " never reached the awaited progress";
    return p;
  }

  // The record of `file_id` as list_tasks answers it (null when there is none).
  Json task(const std::string& file_id) {
    for (const auto& t : ok("list_tasks")) {
      if (t["fileId"] == file_id) return t;
    }
    return nullptr;
  }

  // Protocol-log entries with that action, newest first.
  std::vector<Json> log_entries(std::string_view action) {
    std::vector<Json> out;
    for (const auto& e : ok("get_protocol_logs")) {
      if (e["action"] == action) out.push_back(e);
    }
    return out;
  }

 private:
  std::string label_;
  std::filesystem::path root_;
  std::unique_ptr<HeadlessProcess> process_;
  int next_call_ = 1;
};

class TwoPeersTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_STRNE(CORVANTA_HEADLESS_BIN, "");
    a.prepare();
    b.prepare();
    a.trust(b);
    b.trust(a);
    // In this order: the first takes 53317.
    a.start();
    b.start();
    EXPECT_EQ(a.port, 53317);
    EXPECT_EQ(b.port, 53318);
  }

  void TearDown() override {
    a.stop();
    b.stop();
  }

  // `from` lists `to` as a manual peer at 127.0.0.1 and `port` (the peer's own unless a proxy
  // stands in between); the device answered. `to` lists `from` as well, as discovery would on a
  // network: a paired device counts as such only where this device found it itself.
  Json introduce(PeerProcess& from, PeerProcess& to, std::uint16_t port = 0) {
    Json device =
        from.ok("add_manual_peer", Json{{"ip", "127.0.0.1"}, {"port", port == 0 ? to.port : port}, {"name", ""}});
    EXPECT_EQ(device["id"], to.id) << device;
    Json back = to.ok("add_manual_peer", Json{{"ip", "127.0.0.1"}, {"port", from.port}, {"name", ""}});
    EXPECT_EQ(back["id"], from.id) << back;
    return device;
  }

  // A source file of `size` bytes that differ from file to file.
  std::filesystem::path make_file(const std::string& name, std::uint64_t size) {
    auto path = dir / "src" / name;
    std::filesystem::create_directories(path.parent_path());
    std::string data(size, '\0');
    std::mt19937_64 random(std::hash<std::string>{}(name) ^ size);
    for (auto& c : data) c = static_cast<char>(random());
    write_file(path, data);
    return path;
  }

  // send_files from `from` to `to` (chunk 0: the sender's setting); the records created.
  Json send(PeerProcess& from, const PeerProcess& to, const std::vector<std::filesystem::path>& paths,
            std::uint64_t chunk = kMiB) {
    Json list = Json::array();
    for (const auto& p : paths) list.push_back(p.string());
    Json args{{"paths", list}, {"targetId", to.id}};
    if (chunk != 0) args["chunkSize"] = chunk;
    Json tasks = from.ok("send_files", args);
    EXPECT_TRUE(tasks.is_array() && tasks.size() == paths.size()) << tasks;
    return tasks.is_array() ? tasks : Json::array();
  }

  // Waits for the receiver's verdict and checks the filed copy against the source.
  void expect_arrived_intact(const std::string& file_id, const std::filesystem::path& source) {
    Json done = b.event("transfer-completed", [&](const Json& t) { return t["fileId"] == file_id; });
    ASSERT_FALSE(done.is_null()) << "no completion of " << source;
    EXPECT_EQ(done["hashVerified"], true) << done;
    const std::filesystem::path saved = done.value("localPath", "");
    EXPECT_EQ(saved.parent_path(), b.save_dir()) << done;
    EXPECT_TRUE(read_file(saved) == read_file(source)) << "bytes differ: " << saved;
  }

  TempDir dir;
  PeerProcess a{"Alpha", dir / "a"};
  PeerProcess b{"Beta", dir / "b"};
};

}  // namespace corvanta::test
