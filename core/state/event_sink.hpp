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
  // The payload already written as compact JSON (as dump() writes it). Sinks that write text
  // take it as it is; by default it is read back and handed to emit.
  virtual void emit_text(std::string_view event, std::string payload_json);
};

// Installed until the shell puts its own outlet in place.
class DiscardSink final : public EventSink {
 public:
  void emit(std::string_view, Json) override {}
  void emit_text(std::string_view, std::string) override {}
};

// Copies the current sink under its read lock and calls it with no lock held.
void emit_event(AppCore& core, std::string_view event, Json payload);
void emit_event_text(AppCore& core, std::string_view event, std::string payload_json);
void install_event_sink(AppCore& core, std::shared_ptr<EventSink> sink);

struct ToastPayload {
  std::string level;  // "info", "success" or "error"
  std::string message;
};

void emit_toast(AppCore& core, ToastPayload toast);

}  // namespace corvanta
