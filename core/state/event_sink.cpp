#include "core/state/event_sink.hpp"

#include "core/state/app_core.hpp"

namespace corvanta {

void emit_event(AppCore& core, std::string_view event, Json payload) {
  // Copy under the lock, call without it: a replacement never waits for a running emit.
  auto sink = core.event_sink.snapshot();
  if (sink) sink->emit(event, std::move(payload));
}

void emit_event_text(AppCore& core, std::string_view event, std::string payload_json) {
  auto sink = core.event_sink.snapshot();
  if (sink) sink->emit_text(event, std::move(payload_json));
}

void EventSink::emit_text(std::string_view event, std::string payload_json) {
  // Our own writer's text always reads back; anything else is dropped like an unwritable event.
  if (auto payload = parse_strict(payload_json)) emit(event, std::move(*payload));
}

void install_event_sink(AppCore& core, std::shared_ptr<EventSink> sink) {
  std::shared_ptr<EventSink> previous;
  core.event_sink.write([&](std::shared_ptr<EventSink>& current) { previous = std::exchange(current, std::move(sink)); });
  // `previous` is released here, outside the lock.
}

void emit_toast(AppCore& core, ToastPayload toast) {
  Json payload = Json::object();
  payload["level"] = std::move(toast.level);
  payload["message"] = std::move(toast.message);
  emit_event(core, "toast", std::move(payload));
}

}  // namespace corvanta
