#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "core/state/event_sink.hpp"

namespace corvanta {

// Every character a Unicode letter or digit, or one of "-", "/", ":", "_". An empty name
// passes; text that is not UTF-8 does not.
bool is_event_name_allowed(std::string_view name);

// The shell's outlet: drops events with a refused name, writes the payload as compact JSON
// and hands name and text to the writer. Called from any thread; the writer must not block
// on the window thread.
class EventOutlet final : public EventSink {
 public:
  using Writer = std::function<void(std::string_view event, std::string payload_json)>;

  explicit EventOutlet(Writer writer) : writer_(std::move(writer)) {}
  void emit(std::string_view event, Json payload) override;
  // The text goes to the writer unchanged.
  void emit_text(std::string_view event, std::string payload_json) override;

 private:
  Writer writer_;
};

}  // namespace corvanta
