#pragma once

// One corvanta-headless instance on one host of a namespace LAN (tests/support/netns_lan), driven
// by its JSON lines; it can be stopped and started again on the same data folder.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

#include "core/state/app_core.hpp"
#include "core/util/json.hpp"
#include "support/headless_process.hpp"
#include "support/netns_lan.hpp"
#include "support/sandbox.hpp"

namespace corvanta::test {

class LanHost {
 public:
  LanHost(const NetnsLan& lan, std::size_t index) : lan_(lan), index_(index) {}

  // Where the host is now (a test may give it a new address).
  std::string ip() const { return lan_.ip(index_); }
  const std::string& id() const { return id_; }
  std::filesystem::path data_folder() const { return root_ / "data" / "org.corvanta.desktop"; }
  std::filesystem::path save_folder() const { return root_ / "home" / "Downloads" / "Corvanta"; }
  const std::filesystem::path& root() const { return root_.path(); }
  HeadlessProcess& process() { return *process_; }

  // Makes the data folder (identity and database) as the program would, before it runs.
  std::shared_ptr<AppCore> open_core_offline() {
    ScopedEnv home("HOME", (root_ / "home").c_str());
    ScopedEnv config("XDG_CONFIG_HOME", (root_ / "config").c_str());
    auto core = open_app_core(data_folder());
    if (!core) throw std::runtime_error(core.error().full());
    return *core;
  }

  void start() {
    process_ = std::make_unique<HeadlessProcess>(root_.path(), HeadlessProcess::Options{.prefix = lan_.exec_prefix(index_)});
    next_id_ = 1;
    // A sanitizer build on a busy machine can take longer than the usual 10 s to start.
    Json ready = process_->event_where("toast", [](const Json& p) {
      return p["message"].get<std::string>().starts_with("Corvanta 已就绪 · ");
    }, std::chrono::seconds(30));
    ASSERT_FALSE(ready.is_null()) << process_->stderr_text();
    Json self = call("get_self_device");
    ASSERT_TRUE(self.is_object()) << self;
    id_ = self["id"].get<std::string>();
    EXPECT_EQ(self["ip"], ip()) << "the instance must run inside its host";
  }

  // Ends the instance as the user does (its input closes); the data folder stays.
  void stop() {
    if (!process_) return;
    process_->close_stdin();
    if (!process_->wait_exit()) ADD_FAILURE() << "the instance did not end";
    process_.reset();
  }

  // The command's result; a failure is reported and answers null.
  Json call(const std::string& cmd, Json args = Json::object(),
            std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    Json reply = process_->call(next_id_++, cmd, std::move(args), timeout);
    if (reply.is_null() || reply["ok"] != true) {
      ADD_FAILURE() << cmd << " failed: " << dump(reply);
      return nullptr;
    }
    return reply["result"];
  }
  Json devices() { return call("list_devices"); }
  Json logs() { return call("get_protocol_logs"); }

 private:
  const NetnsLan& lan_;
  std::size_t index_;
  TempDir root_;
  std::unique_ptr<HeadlessProcess> process_;
  std::string id_;
  int next_id_ = 1;
};

inline std::optional<Json> find_device(const Json& list, const std::string& id) {
  if (!list.is_array()) return std::nullopt;
  for (const auto& d : list) {
    if (d["id"] == id) return d;
  }
  return std::nullopt;
}

// The "peers-updated" payload in which `observer` first lists `id` as `match` wants.
inline std::optional<Json> wait_listed(
    LanHost& observer, const std::string& id,
    const std::function<bool(const Json&)>& match = [](const Json&) { return true; },
    std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
  Json event = observer.process().event_where(
      "peers-updated",
      [&](const Json& list) {
        auto d = find_device(list, id);
        return d && match(*d);
      },
      timeout);
  if (event.is_null()) return std::nullopt;
  return find_device(event["payload"], id);
}

}  // namespace corvanta::test
