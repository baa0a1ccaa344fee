#pragma once

// Shared helpers of the app tests: a real AppCore in a temporary folder with a run time and
// a recording event sink, and a reply channel that records what it is given.

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "app/commands/app_state.hpp"
#include "app/commands/dispatcher.hpp"
#include "app/commands/registry.hpp"
#include "core/state/app_core.hpp"
#include "core/state/event_sink.hpp"
#include "core/state/runtime.hpp"
#include "support/sandbox.hpp"

namespace corvanta {

// Readable failures in gtest output.
inline void PrintTo(const CommandReply& reply, std::ostream* os) {
  *os << (reply.ok ? "ok " : "error ") << reply.body;
}

}  // namespace corvanta

namespace corvanta::test {

struct RecordedEvent {
  std::string name;
  Json payload;
};

class RecordingSink final : public EventSink {
 public:
  void emit(std::string_view event, Json payload) override {
    std::lock_guard lock(mutex_);
    events_.push_back({std::string(event), std::move(payload)});
  }
  std::vector<RecordedEvent> events() const {
    std::lock_guard lock(mutex_);
    return events_;
  }
  std::vector<RecordedEvent> named(std::string_view name) const {
    std::vector<RecordedEvent> out;
    for (auto& e : events()) {
      if (e.name == name) out.push_back(e);
    }
    return out;
  }
  void clear() {
    std::lock_guard lock(mutex_);
    events_.clear();
  }

 private:
  mutable std::mutex mutex_;
  std::vector<RecordedEvent> events_;
};

// Collects every answer sent through the channels it hands out, with the answering thread.
class ReplyRecorder {
 public:
  ReplyChannel channel() {
    return ReplyChannel([state = state_](CommandReply reply) {
      {
        std::lock_guard lock(state->mutex);
        state->replies.push_back(std::move(reply));
        state->threads.push_back(std::this_thread::get_id());
      }
      state->changed.notify_all();
    });
  }

  bool wait(std::size_t count = 1, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const {
    std::unique_lock lock(state_->mutex);
    return state_->changed.wait_for(lock, timeout, [&] { return state_->replies.size() >= count; });
  }

  std::vector<CommandReply> replies() const {
    std::lock_guard lock(state_->mutex);
    return state_->replies;
  }

  std::vector<std::thread::id> threads() const {
    std::lock_guard lock(state_->mutex);
    return state_->threads;
  }

 private:
  struct State {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<CommandReply> replies;
    std::vector<std::thread::id> threads;
  };
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

// A real AppCore over a temporary data folder, registered in an AppState, with a run time
// stored in it and a recording sink in place of the window. The user folders point into
// the temporary folder so that nothing is created in the real home.
class AppFixture {
 public:
  AppFixture()
      : home_("HOME", (dir_ / "home").c_str()),
        config_home_("XDG_CONFIG_HOME", (dir_ / "config").c_str()),
        data_home_("XDG_DATA_HOME", (dir_ / "data").c_str()) {
    auto opened = open_app_core(data_dir());
    if (!opened) throw std::runtime_error(opened.error().full());
    core = *opened;
    install_event_sink(*core, sink);
    core->runtime.write([&](std::shared_ptr<Runtime>& kept) { kept = runtime; });
    state.put(core);
  }

  ~AppFixture() {
    runtime->shutdown();
    core->runtime.write([](std::shared_ptr<Runtime>& kept) { kept.reset(); });
  }

  std::filesystem::path data_dir() const { return dir_ / "data" / "org.corvanta.desktop"; }
  const TempDir& dir() const { return dir_; }

  // Calls a command as the shell does and waits for its one answer; none when the
  // dispatcher did not take the call.
  std::optional<CommandReply> call(std::string name, CommandArgs args = Json::object(),
                                   const CommandRegistry& registry = default_registry()) {
    ReplyRecorder recorder;
    CommandCall c{std::move(name), std::move(args), recorder.channel()};
    if (!invoke_handler(registry, state, c)) return std::nullopt;
    if (!recorder.wait()) return CommandReply::error("test: no answer within the time limit");
    return recorder.replies().front();
  }

  // The answer of a call that must succeed, as parsed JSON.
  Json call_ok(std::string name, Json args = Json::object()) {
    auto reply = call(name, std::move(args));
    if (!reply) {
      ADD_FAILURE() << name << " was not handled";
      return nullptr;
    }
    if (!reply->ok) {
      ADD_FAILURE() << name << " failed: " << reply->body;
      return nullptr;
    }
    return Json::parse(reply->body);
  }

 private:
  TempDir dir_;
  ScopedEnv home_;
  ScopedEnv config_home_;
  ScopedEnv data_home_;

 public:
  std::shared_ptr<Runtime> runtime = std::make_shared<Runtime>(2, 1);
  std::shared_ptr<RecordingSink> sink = std::make_shared<RecordingSink>();
  AppState state;
  std::shared_ptr<AppCore> core;
};

}  // namespace corvanta::test
