/*
 * Keeps the live protocol log. Entries are made with new_log_entry and the set_ helpers, then
 * push_protocol_log completes and trims them, stores them newest first in a fixed-size ring under
 * the core's protocol_log lock, and sends each one to the page as a "protocol-log" event. The ring
 * never reallocates: push_front steps the head back one slot, modulo the capacity, and snapshot
 * reads forward from the head.
 */
#include "core/state/protocol_log.hpp"

#include "core/state/app_core.hpp"
#include "core/util/ids.hpp"

namespace corvanta {
namespace {

// One template writes both JSON kinds, so the ordered answer and the event value always carry the
// same eleven fields.
template <class J>
J entry_to(const ProtocolLogEntry& e) {
  J o = J::object();
  o["id"] = e.id;
  o["timestamp"] = e.timestamp;
  o["protocol"] = e.protocol;
  o["direction"] = e.direction;
  o["action"] = e.action;
  o["fromEndpoint"] = e.fromEndpoint;
  o["toEndpoint"] = e.toEndpoint;
  o["endpoint"] = e.endpoint;
  o["summary"] = e.summary;
  o["status"] = e.status;
  o["details"] = e.details;
  return o;
}

// What a peer puts into an entry (its sender id, a message id) can be megabytes, and the
// ring holds 500 entries: each text is cut to what the inspector can show.
constexpr std::size_t kLogTextBytes = 4096;

// Example: for a 5000-byte text, keep starts at 4096. While that byte is a UTF-8 continuation byte
// (10xxxxxx), keep steps back, so the cut lands just before the lead byte of a whole character.
// The appended ellipsis adds three more bytes.
void cut_log_text(std::string& text) {
  if (text.size() <= kLogTextBytes) return;
  std::size_t keep = kLogTextBytes;
  while (keep > 0 && (static_cast<unsigned char>(text[keep]) & 0xC0) == 0x80) --keep;  // whole characters
  text.resize(keep);
  text += "…";
}

}  // namespace

void LogRing::push_front(ProtocolLogEntry entry) {
  // Example: with head 0, the first push goes to slot 499 and the next to 498. Reading from head
  // upward, wrapping at 500, therefore yields newest first.
  head_ = (head_ + kCapacity - 1) % kCapacity;
  entries_[head_] = std::move(entry);  // at capacity this slot held the oldest entry
  if (size_ < kCapacity) ++size_;
}

void LogRing::clear() {
  // Resetting each slot frees its strings but keeps all 500 slots allocated.
  for (auto& e : entries_) e = ProtocolLogEntry{};
  size_ = 0;
  head_ = 0;
}

std::vector<ProtocolLogEntry> LogRing::snapshot() const {
  std::vector<ProtocolLogEntry> out;
  out.reserve(size_);
  for (std::size_t i = 0; i < size_; ++i) out.push_back(entries_[(head_ + i) % kCapacity]);
  return out;
}

ProtocolLogEntry new_log_entry(std::string_view protocol, std::string_view direction, std::string_view action) {
  ProtocolLogEntry e;
  e.id = new_uuid_v4();
  e.timestamp = now_ms();
  e.protocol = protocol;
  e.direction = direction;
  e.action = action;
  return e;
}

ProtocolLogEntry set_log_details(ProtocolLogEntry entry, Json details) {
  entry.details = dump(details);
  return entry;
}

ProtocolLogEntry set_log_status(ProtocolLogEntry entry, std::string_view status) {
  entry.status = status;
  return entry;
}

OJson protocol_log_entry_json(const ProtocolLogEntry& e) { return entry_to<OJson>(e); }
Json protocol_log_entry_value(const ProtocolLogEntry& e) { return entry_to<Json>(e); }

void push_protocol_log(AppCore& core, ProtocolLogEntry entry) {
  // The endpoint is the far side: toEndpoint for "OUT", fromEndpoint for any other direction.
  entry.endpoint = entry.direction == "OUT" ? entry.toEndpoint : entry.fromEndpoint;
  if (entry.summary.empty()) entry.summary = entry.action;
  cut_log_text(entry.summary);
  cut_log_text(entry.details);
  // The payload is built before the entry is moved into the ring. The event is sent only after the
  // write lock is released.
  Json payload = protocol_log_entry_value(entry);
  core.protocol_log.write([&](LogRing& ring) { ring.push_front(std::move(entry)); });
  emit_event(core, "protocol-log", std::move(payload));
}

void reset_protocol_log(AppCore& core) {
  core.protocol_log.write([](LogRing& ring) { ring.clear(); });
}

std::vector<ProtocolLogEntry> protocol_log_snapshot(const AppCore& core) {
  return core.protocol_log.read([](const LogRing& ring) { return ring.snapshot(); });
}

}  // namespace corvanta
