/*
 * Stores and reads the app's lasting records through a LockedDb: chat messages keyed by
 * conversation, trusted devices with their pinned fingerprints, manual peers and received files.
 * Each operation runs its statements inside one db.write call. The received-files list is served
 * from a memo kept with the connection. The memo is read again when the table's change mark moves,
 * kept in step by record_received_file when the order is certain, and turned into JSON by splicing
 * a freshly asked `exists` into cached per-row text. Fingerprint checks combine the id-derived
 * fingerprint with the pinned trusted row.
 */
#include "core/state/store.hpp"

#include <algorithm>
#include <filesystem>

#include "core/platform/path_presence.hpp"
#include "core/state/identity.hpp"
#include "core/util/ids.hpp"

namespace corvanta {
namespace {

// One template feeds both JSON kinds. row_text relies on the generic form as dump writes it.
template <class J>
J received_to(const ReceivedFile& f) {
  J o = J::object();
  o["fileId"] = f.fileId;
  o["fileName"] = f.fileName;
  o["fileSize"] = f.fileSize;
  o["fileType"] = f.fileType;
  o["createdAt"] = f.createdAt;
  o["fromDeviceId"] = f.fromDeviceId;
  o["fromDeviceName"] = f.fromDeviceName;
  o["savedPath"] = f.savedPath;
  o["sha256"] = f.sha256;
  o["exists"] = f.exists;
  return o;
}

// Runs one statement that changes data.
template <class Bind>
Result<void> run_change(LockedDb& db, std::string_view sql, Bind bind) {
  // A failed prepare returns its error without calling bind. Otherwise the result of running the
  // statement is returned.
  return db.write([&](Database& conn) -> Result<void> {
    auto stmt = conn.prepare(sql);
    if (!stmt) return fail(stmt.error());
    bind(*stmt);
    return stmt->run();
  });
}

// Columns come in the order device_id, name, fingerprint, paired_at. Any NULL or mistyped column
// gives nullopt rather than a partial device.
std::optional<TrustedDevice> trusted_row(const Statement& s) {
  auto id = s.text(0);
  auto name = s.text(1);
  auto fp = s.text(2);
  auto at = s.integer(3);
  if (!id || !name || !fp || !at) return std::nullopt;
  return TrustedDevice{*id, *name, *fp, *at};
}

// Manual peers are keyed by the ip and port joined with a colon. Adding and deleting build the
// same key.
std::string endpoint_of(std::string_view ip, std::uint16_t port) {
  return std::string(ip) + ":" + std::to_string(port);
}

}  // namespace

OJson received_file_json(const ReceivedFile& f) { return received_to<OJson>(f); }
Json received_file_value(const ReceivedFile& f) { return received_to<Json>(f); }

// Example: conv_key("b", "a") and conv_key("a", "b") both give "a::b", so both directions of a
// conversation share one key.
std::string conv_key(std::string_view a, std::string_view b) {
  if (b < a) std::swap(a, b);
  std::string key(a);
  key += "::";
  key += b;
  return key;
}

// A first save writes every column. A later save with the same msgId changes only status and
// local_path, so the first save's type, content and file fields remain.
Result<void> save_chat_message(LockedDb& db, const ChatMessage& m, const std::optional<std::string>& local_path) {
  static constexpr std::string_view kSql =
      "INSERT INTO chat_messages\n"
      "(msg_id, conv_key, msg_type, from_id, to_id, content, timestamp,\n"
      "status, file_id, file_name, file_size, file_type, local_path)\n"
      "VALUES(?1,?2,?3,?4,?5,?6,?7,?8,?9,?10,?11,?12,?13)\n"
      "ON CONFLICT(msg_id) DO UPDATE SET\n"
      "status = excluded.status,\n"
      "-- 已有路径不被 NULL 覆盖：ACK 之类的后续更新不带路径\n"
      "local_path = COALESCE(excluded.local_path, chat_messages.local_path)";
  return run_change(db, kSql, [&](Statement& s) {
    s.bind(1, std::string_view(m.msgId))
        .bind(2, std::string_view(conv_key(m.from, m.to)))
        .bind(3, chat_message_type_name(m.type))
        .bind(4, std::string_view(m.from))
        .bind(5, std::string_view(m.to))
        .bind(6, std::string_view(m.content))
        .bind(7, m.timestamp)
        .bind(8, m.status);
    // Without file metadata, the four file columns are stored as NULL. chat_history_row then finds
    // no file_id and leaves fileMetadata empty.
    if (m.fileMetadata) {
      s.bind(9, std::string_view(m.fileMetadata->fileId))
          .bind(10, std::string_view(m.fileMetadata->fileName))
          .bind(11, static_cast<std::int64_t>(m.fileMetadata->fileSize))
          .bind(12, std::string_view(m.fileMetadata->fileType));
    } else {
      s.bind_null(9).bind_null(10).bind_null(11).bind_null(12);
    }
    s.bind(13, local_path);
  });
}

// Because of conv_key, this removes the messages of both directions at once.
Result<void> delete_conversation(LockedDb& db, std::string_view a, std::string_view b) {
  const std::string key = conv_key(a, b);
  return run_change(db, "DELETE FROM chat_messages WHERE conv_key = ?1",
                    [&](Statement& s) { s.bind(1, std::string_view(key)); });
}

// Column order matches the second query in load_chat_history. msg_type is stored as bare text, so
// it is wrapped in quotes to be read as a JSON string. An unreadable type becomes Text rather than
// dropping the row.
std::optional<ChatHistoryItem> chat_history_row(const Statement& s) {
  ChatHistoryItem item;
  ChatMessage& m = item.message;
  auto type_text = s.text(1);
  if (!type_text) return std::nullopt;
  auto type = read_chat_message_type("\"" + *type_text + "\"");
  m.type = type ? *type : ChatMessageType::Text;

  // A non-null file_id makes the message carry file metadata. A missing name or type becomes
  // empty; a missing or negative size becomes 0.
  if (auto file_id = s.text(7)) {
    FileMetadata f;
    f.fileId = *file_id;
    f.fileName = s.text(8).value_or("");
    auto size = s.integer(9);
    f.fileSize = size && *size >= 0 ? static_cast<std::uint64_t>(*size) : 0;
    f.fileType = s.text(10).value_or("");
    m.fileMetadata = std::move(f);
  }

  auto id = s.text(0);
  auto from = s.text(2);
  auto to = s.text(3);
  auto content = s.text(4);
  auto ts = s.integer(5);
  // A row missing any required column is rejected, and load_chat_history skips it.
  if (!id || !from || !to || !content || !ts) return std::nullopt;
  // A NULL status is kept as an empty optional, but a status of any other non-text value rejects
  // the row.
  if (!s.is_null(6) && !s.text(6)) return std::nullopt;
  m.msgId = std::move(*id);
  m.from = std::move(*from);
  m.to = std::move(*to);
  m.content = std::move(*content);
  m.timestamp = *ts;
  m.status = s.text(6);
  item.localPath = s.text(11);
  return item;
}

// Two passes inside one db.write: first the newest rows' byte sizes, up to `limit` rows, to decide
// how many fit in max_bytes; then that many newest rows in full. The result is reversed to oldest
// first.
std::vector<ChatHistoryItem> load_chat_history(LockedDb& db, std::string_view self_id, std::string_view peer_id,
                                               std::int64_t limit, std::uint64_t max_bytes) {
  const std::string key = conv_key(self_id, peer_id);
  auto items = db.write([&](Database& conn) {
    // The conversation's newest rows, up to `rows`, until `on_row` says stop.
    auto newest = [&](std::string_view columns, std::int64_t rows, auto on_row) {
      auto stmt = conn.prepare("SELECT " + std::string(columns) +
                               "\nFROM chat_messages WHERE conv_key = ?1\n"
                               "ORDER BY timestamp DESC, rowid DESC LIMIT ?2");
      if (!stmt) return;
      stmt->bind(1, std::string_view(key)).bind(2, rows);
      for (;;) {
        auto row = stmt->step();
        if (!row || !*row || !on_row(*stmt)) break;
      }
    };
    // First the rows' sizes only, so that rows past the byte budget are never read whole.
    std::int64_t rows = 0;
    std::uint64_t total = 0;
    // The sum counts the bytes of text columns only. NULL optional columns count 0, and timestamp,
    // file_size and msg_type are not counted.
    newest("length(CAST(msg_id AS BLOB)) + length(CAST(from_id AS BLOB)) + length(CAST(to_id AS BLOB))\n"
           "+ length(CAST(content AS BLOB)) + ifnull(length(CAST(status AS BLOB)), 0)\n"
           "+ ifnull(length(CAST(file_id AS BLOB)), 0) + ifnull(length(CAST(file_name AS BLOB)), 0)\n"
           "+ ifnull(length(CAST(file_type AS BLOB)), 0) + ifnull(length(CAST(local_path AS BLOB)), 0)",
           limit, [&](const Statement& row) {
             // Example: max_bytes 1000 and sizes 600, 300, 200 newest first give totals 600, 900
             // and 1100. The third exceeds the budget, so rows ends at 2. A newest row of 5000
             // bytes still counts, because rows is 0 at that point.
             total += static_cast<std::uint64_t>(std::max<std::int64_t>(0, row.integer(0).value_or(0)));
             // The newest message always comes, however long it is.
             if (rows > 0 && total > max_bytes) return false;
             ++rows;
             return true;
           });
    std::vector<ChatHistoryItem> out;
    newest("msg_id, msg_type, from_id, to_id, content, timestamp, status,\n"
           "file_id, file_name, file_size, file_type, local_path",
           rows, [&](const Statement& row) {
             if (auto item = chat_history_row(row)) out.push_back(std::move(*item));
             return true;
           });
    return out;
  });
  // The rows come out newest first, and the caller gets them in chronological order.
  std::reverse(items.begin(), items.end());
  return items;
}

// There are three outcomes: an error, an empty optional when no row matches, or the device. A row
// that fails to convert is reported as an error, not as absent.
Result<std::optional<TrustedDevice>> query_trusted_device(LockedDb& db, std::string_view device_id) {
  return db.write([&](Database& conn) -> Result<std::optional<TrustedDevice>> {
    auto stmt = conn.prepare("SELECT device_id, name, fingerprint, paired_at FROM trusted_devices WHERE device_id = ?1");
    if (!stmt) return fail(stmt.error());
    stmt->bind(1, device_id);
    auto row = stmt->step();
    if (!row) return fail(row.error());
    if (!*row) return std::optional<TrustedDevice>();
    auto device = trusted_row(*stmt);
    if (!device) return fail("trusted_devices row does not convert");
    return device;
  });
}

// An error and an absent device both become nullopt here. verify_pinned_fingerprint uses
// query_trusted_device instead, so it can tell the two apart.
std::optional<TrustedDevice> get_trusted_device(LockedDb& db, std::string_view device_id) {
  auto r = query_trusted_device(db, device_id);
  return r ? *r : std::nullopt;
}

// Results are newest pairing first. A failed prepare gives an empty list, the first step error
// ends the list, and rows that fail to convert are skipped.
std::vector<TrustedDevice> list_trusted_rows(LockedDb& db) {
  return db.write([](Database& conn) {
    std::vector<TrustedDevice> out;
    auto stmt = conn.prepare("SELECT device_id, name, fingerprint, paired_at FROM trusted_devices ORDER BY paired_at DESC");
    if (!stmt) return out;
    for (;;) {
      auto row = stmt->step();
      if (!row || !*row) break;
      if (auto d = trusted_row(*stmt)) out.push_back(std::move(*d));
    }
    return out;
  });
}

Result<void> delete_trusted_row(LockedDb& db, std::string_view device_id) {
  return run_change(db, "DELETE FROM trusted_devices WHERE device_id = ?1",
                    [&](Statement& s) { s.bind(1, device_id); });
}

// Adding the same ip and port again only renames the peer; added_at keeps its first value.
Result<void> add_manual_peer_row(LockedDb& db, std::string_view ip, std::uint16_t port, std::string_view name) {
  const std::string endpoint = endpoint_of(ip, port);
  return run_change(db,
                    "INSERT INTO manual_peers(endpoint, ip, port, name, added_at)\n"
                    "VALUES(?1, ?2, ?3, ?4, ?5)\n"
                    "ON CONFLICT(endpoint) DO UPDATE SET name = excluded.name",
                    [&](Statement& s) {
                      s.bind(1, std::string_view(endpoint))
                          .bind(2, ip)
                          .bind(3, static_cast<std::int64_t>(port))
                          .bind(4, name)
                          .bind(5, now_ms());
                    });
}

Result<void> delete_manual_peer_row(LockedDb& db, std::string_view ip, std::uint16_t port) {
  const std::string endpoint = endpoint_of(ip, port);
  return run_change(db, "DELETE FROM manual_peers WHERE endpoint = ?1",
                    [&](Statement& s) { s.bind(1, std::string_view(endpoint)); });
}

// A port outside 0..65535 is rejected before it is narrowed to 16 bits.
std::optional<ManualPeerRow> manual_peer_row(const Statement& s) {
  auto ip = s.text(0);
  auto port = s.integer(1);
  auto name = s.text(2);
  if (!ip || !port || !name || *port < 0 || *port > 65535) return std::nullopt;
  return ManualPeerRow{*ip, static_cast<std::uint16_t>(*port), *name};
}

std::vector<ManualPeerRow> list_manual_peer_rows(LockedDb& db) {
  return db.write([](Database& conn) {
    std::vector<ManualPeerRow> out;
    auto stmt = conn.prepare("SELECT ip, port, name FROM manual_peers");
    if (!stmt) return out;
    for (;;) {
      auto row = stmt->step();
      if (!row || !*row) break;
      if (auto r = manual_peer_row(*stmt)) out.push_back(std::move(*r));
    }
    return out;
  });
}

namespace {

// Equal to the LIMIT in read_received_rows. record_received_file trims the memo to this length.
constexpr std::size_t kReceivedListLength = 500;

struct RowText {
  std::string text;
  std::size_t split = 0;  // where `exists` goes; an empty text is not written yet
  bool lasting = false;   // the row's `exists` holds while the presence's changes stay put
};

// The rows as last read, kept with the connection: the list goes out after every received
// file, and between two files nothing but the new row and `exists` changes.
struct ReceivedRowsMemo {
  Database::ChangeMark mark;
  bool filled = false;
  bool exact = false;  // every row of the window converted: a new row can be put in place
  std::vector<ReceivedFile> rows;
  // Beside each row, its JSON text without the `exists` value, written when first asked for:
  // the list is then put together by copying, with only `exists` looked at per row.
  std::vector<RowText> texts;
  // Which presence gave the lasting answers, and its changes then: a list after a list with
  // no change in between asks only its new rows.
  std::uint64_t presence = 0;  // its instance; 0 for none
  std::uint64_t presence_changes = 0;
};

// A row as received_file_value and dump write it, `exists` cut out at `split`. The keys go in
// byte order, so only "createdAt" and its number come before "exists".
RowText row_text(const ReceivedFile& f) {
  static constexpr std::string_view kExists = "\"exists\":";
  // Example: the text holds ...,"exists":true,"fileId":... and split points just after the colon.
  // Erasing 4 bytes for true or 5 for false leaves the text without the value.
  RowText t{dump(received_file_value(f)), 0};
  t.split = t.text.find(kExists) + kExists.size();
  t.text.erase(t.split, f.exists ? 4 : 5);
  return t;
}

// The newest rows; `exact` tells whether every one of them converted.
std::vector<ReceivedFile> read_received_rows(const Database& conn, bool& exact) {
  // exact is cleared by a failed prepare, a step error (which also ends the read), or any row that
  // fails to convert (skipped with continue). exists stays false until current_received_rows asks
  // the disk.
  exact = true;
  std::vector<ReceivedFile> out;
  auto stmt = conn.prepare(
      "SELECT file_id, file_name, file_size, file_type, created_at,\n"
      "from_device_id, from_device_name, saved_path, sha256\n"
      "FROM received_files ORDER BY created_at DESC LIMIT 500");
  if (!stmt) {
    exact = false;
    return out;
  }
  for (;;) {
    auto row = stmt->step();
    if (!row) exact = false;
    if (!row || !*row) break;
    auto saved = stmt->text(7);
    auto id = stmt->text(0);
    auto name = stmt->text(1);
    auto size = stmt->integer(2);
    auto type = stmt->text(3);
    auto created = stmt->integer(4);
    auto from_id = stmt->text(5);
    auto from_name = stmt->text(6);
    auto sha = stmt->text(8);
    if (!saved || !id || !name || !size || *size < 0 || !type || !created || !from_id || !from_name || !sha) {
      exact = false;
      continue;
    }
    out.push_back(ReceivedFile{*id, *name, static_cast<std::uint64_t>(*size), *type, *created, *from_id, *from_name,
                               *saved, *sha, false});
  }
  return out;
}

// The remembered rows, read again when the table changed behind them, with `exists` asked now.
// Called under the database lock.
ReceivedRowsMemo& current_received_rows(const Database& conn) {
  // The memo lives with the connection under the name "received_files". On first use, or when the
  // table's change mark has moved, the rows are read again and every cached text is emptied, to be
  // written on demand.
  auto& memo = conn.kept<ReceivedRowsMemo>("received_files");
  const auto mark = conn.change_mark("received_files");
  if (!memo.filled || memo.mark != mark) {
    memo.rows = read_received_rows(conn, memo.exact);
    memo.texts.assign(memo.rows.size(), RowText{});
    memo.mark = mark;
    memo.filled = true;
  }
  // One per thread: the database lock stays the only lock held while the disk is asked.
  thread_local platform::PathPresence presence;
  presence.begin_round();
  const std::uint64_t before = presence.changes();
  // Lasting answers are reused only when the same presence instance gave them and it has recorded
  // no change since. Only the remaining rows are asked anew.
  const bool kept = memo.presence == presence.instance() && memo.presence_changes == before;
  for (std::size_t i = 0; i < memo.rows.size(); ++i) {
    if (kept && memo.texts[i].lasting) continue;
    const auto answer = presence.ask(memo.rows[i].savedPath);
    memo.rows[i].exists = answer.exists;
    memo.texts[i].lasting = answer.lasting;
  }
  // An answer given before a change within this round may already be stale: all asked anew.
  memo.presence = presence.changes() == before ? presence.instance() : 0;
  memo.presence_changes = before;
  return memo;
}

}  // namespace

// This returns a copy of the memo's rows, with `exists` asked in this call.
std::vector<ReceivedFile> list_received_rows(LockedDb& db) {
  return db.write([](Database& conn) { return current_received_rows(conn).rows; });
}

// Missing row texts are written first. The buffer is sized at 2 for the brackets, plus each text
// and 6 bytes: up to "false" and a comma.
std::string received_files_text(LockedDb& db) {
  return db.write([](Database& conn) {
    auto& memo = current_received_rows(conn);
    std::size_t length = 2;
    for (std::size_t i = 0; i < memo.rows.size(); ++i) {
      if (memo.texts[i].text.empty()) {
        RowText written = row_text(memo.rows[i]);
        memo.texts[i].text = std::move(written.text);
        memo.texts[i].split = written.split;
      }
      length += memo.texts[i].text.size() + 6;
    }
    std::string out;
    out.reserve(length);
    out += '[';
    for (std::size_t i = 0; i < memo.rows.size(); ++i) {
      if (i > 0) out += ',';
      const auto& t = memo.texts[i];
      out.append(t.text, 0, t.split);
      // Only the `exists` value is produced per call; the rest of each row is copied from its
      // cached text.
      out += memo.rows[i].exists ? "true" : "false";
      out.append(t.text, t.split);
    }
    out += ']';
    return out;
  });
}

// The memo is updated in place only when it is filled, every row of it converted, and its mark
// equals the table's. Whether the id is already filed is asked before the insert, since afterwards
// it always would be.
Result<void> record_received_file(LockedDb& db, const ReceivedFile& f) {
  return db.write([&](Database& conn) -> Result<void> {
    auto& memo = conn.kept<ReceivedRowsMemo>("received_files");
    const bool in_step = memo.filled && memo.exact && memo.mark == conn.change_mark("received_files");
    bool known = false;
    if (in_step) {
      auto seen = conn.prepare("SELECT 1 FROM received_files WHERE file_id = ?1");
      if (!seen) return fail(seen.error());
      seen->bind(1, std::string_view(f.fileId));
      auto row = seen->step();
      if (!row) return fail(row.error());
      known = *row;
    }
    // A repeated file_id keeps every stored column except saved_path.
    auto stmt = conn.prepare(
        "INSERT INTO received_files\n"
        "(file_id, file_name, file_size, file_type, created_at,\n"
        "from_device_id, from_device_name, saved_path, sha256)\n"
        "VALUES(?1,?2,?3,?4,?5,?6,?7,?8,?9)\n"
        "ON CONFLICT(file_id) DO UPDATE SET saved_path = excluded.saved_path");
    if (!stmt) return fail(stmt.error());
    stmt->bind(1, std::string_view(f.fileId))
        .bind(2, std::string_view(f.fileName))
        .bind(3, static_cast<std::int64_t>(f.fileSize))
        .bind(4, std::string_view(f.fileType))
        .bind(5, f.createdAt)
        .bind(6, std::string_view(f.fromDeviceId))
        .bind(7, std::string_view(f.fromDeviceName))
        .bind(8, std::string_view(f.savedPath))
        .bind(9, std::string_view(f.sha256));
    if (auto r = stmt->run(); !r) return r;
    // The memo's mark is not advanced here, so the next read compares it against the table's mark.
    if (!in_step) return ok();
    // Kept in step where the list's order is certain; anything else is read again next time.
    auto at = std::find_if(memo.rows.begin(), memo.rows.end(), [&](const ReceivedFile& r) { return r.fileId == f.fileId; });
    if (known) {
      // An id filed before keeps its row and its place, with the new path.
      if (at != memo.rows.end()) {
        at->savedPath = f.savedPath;
        // The cached text holds savedPath, so it is emptied to be written again.
        memo.texts[at - memo.rows.begin()] = RowText{};
      }
    } else {
      // A new row goes after every newer one; among rows as old as it, SQLite's order decides,
      // so the head of the list down to it is asked again (ids only, usually a row or two).
      std::size_t newer = 0;
      while (newer < memo.rows.size() && memo.rows[newer].createdAt > f.createdAt) ++newer;
      std::size_t through = newer;
      while (through < memo.rows.size() && memo.rows[through].createdAt == f.createdAt) ++through;
      const std::size_t head = through + 1;
      // Every listed row is newer, so the new row falls past the list. The memo stays as it is,
      // and its mark is advanced below.
      if (newer >= kReceivedListLength) {
        // Older than a full list: not listed.
      } else if (head > kReceivedListLength) {
        return ok();  // at the list's end among equals: read again next time
      } else {
        // The insert already succeeded, so each failure from here returns ok without advancing the
        // mark, and the list is read again next time.
        auto order = conn.prepare("SELECT file_id FROM received_files ORDER BY created_at DESC LIMIT ?1");
        if (!order) return ok();
        order->bind(1, static_cast<std::int64_t>(head));
        std::vector<ReceivedFile> rows;
        std::vector<RowText> texts;
        for (;;) {
          auto row = order->step();
          if (!row) return ok();
          if (!*row) break;
          auto id = order->text(0);
          if (!id) return ok();
          // The new row comes from `f` with an empty text, which received_files_text writes when
          // first asked.
          if (*id == f.fileId) {
            rows.push_back(f);
            texts.emplace_back();
            continue;
          }
          auto old = std::find_if(memo.rows.begin(), memo.rows.begin() + static_cast<std::ptrdiff_t>(through),
                                  [&](const ReceivedFile& r) { return r.fileId == *id; });
          // An id that is not among the first `through` memo rows leaves the order uncertain, so
          // the update is abandoned.
          if (old == memo.rows.begin() + static_cast<std::ptrdiff_t>(through)) return ok();
          texts.push_back(memo.texts[old - memo.rows.begin()]);
          rows.push_back(*old);
        }
        if (rows.size() != head) return ok();
        memo.rows.erase(memo.rows.begin(), memo.rows.begin() + static_cast<std::ptrdiff_t>(through));
        memo.texts.erase(memo.texts.begin(), memo.texts.begin() + static_cast<std::ptrdiff_t>(through));
        memo.rows.insert(memo.rows.begin(), rows.begin(), rows.end());
        memo.texts.insert(memo.texts.begin(), texts.begin(), texts.end());
        // The list grew by one, so a full list drops its oldest row.
        if (memo.rows.size() > kReceivedListLength) {
          memo.rows.resize(kReceivedListLength);
          memo.texts.resize(kReceivedListLength);
        }
      }
    }
    // The mark now includes this insert, so the memo counts as current for the next read.
    memo.mark = conn.change_mark("received_files");
    return ok();
  });
}

Result<void> delete_received_row(LockedDb& db, std::string_view file_id) {
  return run_change(db, "DELETE FROM received_files WHERE file_id = ?1", [&](Statement& s) { s.bind(1, file_id); });
}

// Builds the refusal message naming the device, the pinned fingerprint and the presented one.
std::string pin_refusal_text(std::string_view device_id, std::string_view pinned, std::string_view presented) {
  return "设备 " + std::string(device_id) + " 的公钥指纹已变更（记录 " + std::string(pinned) + " → 当前 " +
         std::string(presented) + "），已拒绝连接";
}

// nullopt means accepted; a string is the refusal message. The id-derived check runs first,
// without the database. Then a failed query refuses, no trusted row accepts, and a trusted row
// with another fingerprint refuses.
std::optional<std::string> verify_pinned_fingerprint(LockedDb& db, std::string_view device_id,
                                                     std::string_view fingerprint) {
  // The id and the fingerprint are digests of one key: they must agree.
  if (!fingerprint_matches_id(device_id, fingerprint)) {
    return pin_refusal_text(device_id, fingerprint_for_id(device_id), fingerprint);
  }
  auto trusted = query_trusted_device(db, device_id);
  if (!trusted) {
    return "设备 " + std::string(device_id) + " 的公钥指纹无法核验（" + trusted.error().full() + "），已拒绝连接";
  }
  if (*trusted && (*trusted)->fingerprint != fingerprint) {
    return pin_refusal_text(device_id, (*trusted)->fingerprint, fingerprint);
  }
  return std::nullopt;
}

// True when a received file or a chat message still points at `path`. A table whose statement
// fails to prepare or step counts as not referencing it.
bool is_path_referenced(LockedDb& db, std::string_view path) {
  return db.write([&](Database& conn) {
    for (auto sql : {"SELECT COUNT(1) FROM received_files WHERE saved_path = ?1",
                     "SELECT COUNT(1) FROM chat_messages WHERE local_path = ?1"}) {
      auto stmt = conn.prepare(sql);
      if (!stmt) continue;
      stmt->bind(1, path);
      auto row = stmt->step();
      if (row && *row && stmt->integer(0).value_or(0) > 0) return true;
    }
    return false;
  });
}

}  // namespace corvanta
