/*
 * An EventSink that appends each emitted event name and payload to one vector under a mutex, so
 * tests can read, filter by name, count or clear what was emitted from any thread; events() and
 * payloads() return copies taken under the lock.
 */
#pragma once

#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "core/state/event_sink.hpp"

namespace corvanta::test {

// Keeps every event it is given, in order.
class RecordingSink final : public EventSink {
 public:
  void emit(std::string_view event, Json payload) override {
    std::lock_guard lock(mutex_);
    events_.emplace_back(std::string(event), std::move(payload));
  }

  std::vector<std::pair<std::string, Json>> events() const {
    std::lock_guard lock(mutex_);
    return events_;
  }

  std::vector<Json> payloads(std::string_view event) const {
    std::lock_guard lock(mutex_);
    std::vector<Json> out;
    for (const auto& [name, payload] : events_) {
      if (name == event) out.push_back(payload);
    }
    return out;
  }

  std::size_t count(std::string_view event) const { return payloads(event).size(); }

  void clear() {
    std::lock_guard lock(mutex_);
    events_.clear();
  }

 private:
  // Mutable so the const readers can still lock it.
  mutable std::mutex mutex_;
  std::vector<std::pair<std::string, Json>> events_;
};

}  // namespace corvanta::test
