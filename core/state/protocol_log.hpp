#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/util/json.hpp"

namespace corvanta {

struct AppCore;

// One line of the live protocol log.
struct ProtocolLogEntry {
  std::string id;
  std::int64_t timestamp = 0;
  std::string protocol;
  std::string direction;
  std::string action;
  std::string fromEndpoint = "local";
  std::string toEndpoint = "-";
  std::string endpoint = "-";
  std::string summary;
  std::string status = "OK";
  std::string details = "{}";
};

// The newest 500 entries, newest first; allocated once, never grows.
class LogRing {
 public:
  static constexpr std::size_t kCapacity = 500;

  LogRing() : entries_(kCapacity) {}
  void push_front(ProtocolLogEntry entry);
  void clear();
  std::size_t size() const { return size_; }
  // Newest first.
  std::vector<ProtocolLogEntry> snapshot() const;

 private:
  std::vector<ProtocolLogEntry> entries_;
  std::size_t head_ = 0;  // index of the newest entry
  std::size_t size_ = 0;
};

// A fresh entry: new id, now, from "local" to "-", status "OK", details "{}".
ProtocolLogEntry new_log_entry(std::string_view protocol, std::string_view direction, std::string_view action);
ProtocolLogEntry set_log_details(ProtocolLogEntry entry, Json details);
ProtocolLogEntry set_log_status(ProtocolLogEntry entry, std::string_view status);

// Declared key order (the get_protocol_logs answer).
OJson protocol_log_entry_json(const ProtocolLogEntry& e);
// Generic value (the "protocol-log" event).
Json protocol_log_entry_value(const ProtocolLogEntry& e);

// Completes the endpoint and summary, stores the entry at the front and emits "protocol-log".
void push_protocol_log(AppCore& core, ProtocolLogEntry entry);
void reset_protocol_log(AppCore& core);
std::vector<ProtocolLogEntry> protocol_log_snapshot(const AppCore& core);

}  // namespace corvanta
