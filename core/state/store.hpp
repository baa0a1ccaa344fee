#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "core/chat/chat_message.hpp"
#include "core/state/database.hpp"
#include "core/util/json.hpp"

namespace corvanta {

struct TrustedDevice {
  std::string device_id;
  std::string name;
  std::string fingerprint;
  std::int64_t paired_at = 0;
};

struct ReceivedFile {
  std::string fileId;
  std::string fileName;
  std::uint64_t fileSize = 0;
  std::string fileType;
  std::int64_t createdAt = 0;
  std::string fromDeviceId;
  std::string fromDeviceName;
  std::string savedPath;
  std::string sha256;
  bool exists = false;
};

struct ManualPeerRow {
  std::string ip;
  std::uint16_t port = 0;
  std::string name;
};

// Declared order (command answers) and generic (HTTP answer, event payload).
OJson received_file_json(const ReceivedFile& f);
Json received_file_value(const ReceivedFile& f);

// The two ids, byte-wise smaller first, joined by "::".
std::string conv_key(std::string_view a, std::string_view b);

Result<void> save_chat_message(LockedDb& db, const ChatMessage& message, const std::optional<std::string>& local_path);
Result<void> delete_conversation(LockedDb& db, std::string_view a, std::string_view b);
// What one history answer carries at most: 300 texts of a typical size fit many times over.
inline constexpr std::uint64_t kChatHistoryBytes = 4ull << 20;

// The newest messages of a conversation, at most `limit` of them and no older one once their
// text passes `max_bytes` in all (the newest one comes whatever its size); oldest first.
std::vector<ChatHistoryItem> load_chat_history(LockedDb& db, std::string_view self_id, std::string_view peer_id,
                                               std::int64_t limit, std::uint64_t max_bytes = kChatHistoryBytes);
// Maps the current row of a history query over the twelve columns; none for a row that
// does not convert.
std::optional<ChatHistoryItem> chat_history_row(const Statement& row);

// A database error reads as no record.
std::optional<TrustedDevice> get_trusted_device(LockedDb& db, std::string_view device_id);
// Distinguishes a database error from no record.
Result<std::optional<TrustedDevice>> query_trusted_device(LockedDb& db, std::string_view device_id);
std::vector<TrustedDevice> list_trusted_rows(LockedDb& db);
Result<void> delete_trusted_row(LockedDb& db, std::string_view device_id);

Result<void> add_manual_peer_row(LockedDb& db, std::string_view ip, std::uint16_t port, std::string_view name);
Result<void> delete_manual_peer_row(LockedDb& db, std::string_view ip, std::uint16_t port);
// Every stored manual peer; rows that do not convert are skipped.
std::vector<ManualPeerRow> list_manual_peer_rows(LockedDb& db);
std::optional<ManualPeerRow> manual_peer_row(const Statement& row);

// Newest first, at most 500; `exists` checked on disk now.
std::vector<ReceivedFile> list_received_rows(LockedDb& db);
// The same list as compact JSON text, byte for byte what dump() writes for an array of
// received_file_value, put together from text kept with the rows.
std::string received_files_text(LockedDb& db);
// Files a received file in the history; an id already there keeps its row and takes the new
// path (`exists` is not stored).
Result<void> record_received_file(LockedDb& db, const ReceivedFile& file);
Result<void> delete_received_row(LockedDb& db, std::string_view file_id);

// None when the peer may be accepted, else the refusal text. Fails closed: a database
// error refuses, and so does a "cv-" id whose fingerprint cannot come from the same key.
std::optional<std::string> verify_pinned_fingerprint(LockedDb& db, std::string_view device_id,
                                                     std::string_view fingerprint);
std::string pin_refusal_text(std::string_view device_id, std::string_view pinned, std::string_view presented);

bool is_path_referenced(LockedDb& db, std::string_view path);

}  // namespace corvanta
