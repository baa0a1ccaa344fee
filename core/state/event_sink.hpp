#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "core/util/json.hpp"

namespace corvanta {

struct AppCore;

// The replaceable outlet through which events leave the back end. emit is called from any
// thread, concurrently, and must never block on the window thread.
class EventSink {
 public:
  virtual ~EventSink() = default;
  virtual void emit(std::string_view event, Json payload) = 0;
};

// Installed until the shell puts its own outlet in place.
class DiscardSink final : public EventSink {
 public:
  void emit(std::string_view, Json) override {}
};

// Copies the current sink under its read lock and calls it with no lock held.
void emit_event(AppCore& core, std::string_view event, Json payload);
void install_event_sink(AppCore& core, std::shared_ptr<EventSink> sink);

struct ToastPayload {
  std::string level;  // "info", "success" or "error"
  std::string message;
};

void emit_toast(AppCore& core, ToastPayload toast);

}  // namespace corvanta
