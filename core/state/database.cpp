#include "core/state/database.hpp"

#include <sqlite3.h>

#include <unordered_map>
#include <vector>

#include "core/platform/files.hpp"

namespace corvanta {

// Kept byte for byte: SQLite stores each CREATE text as written.
const std::string_view SCHEMA_BATCH = R"SQL(
            CREATE TABLE IF NOT EXISTS trusted_devices (
                device_id   TEXT PRIMARY KEY,
                name        TEXT NOT NULL,
                fingerprint TEXT NOT NULL,
                paired_at   INTEGER NOT NULL
            );

            CREATE TABLE IF NOT EXISTS manual_peers (
                endpoint TEXT PRIMARY KEY,   -- "ip:port"
                ip       TEXT NOT NULL,
                port     INTEGER NOT NULL,
                name     TEXT NOT NULL,
                added_at INTEGER NOT NULL
            );

            CREATE TABLE IF NOT EXISTS chat_messages (
                msg_id    TEXT PRIMARY KEY,
                conv_key  TEXT NOT NULL,
                msg_type  TEXT NOT NULL,
                from_id   TEXT NOT NULL,
                to_id     TEXT NOT NULL,
                content   TEXT NOT NULL,
                timestamp INTEGER NOT NULL,
                status    TEXT,
                file_id   TEXT,
                file_name TEXT,
                file_size INTEGER,
                file_type TEXT
            );
            CREATE INDEX IF NOT EXISTS idx_chat_conv
                ON chat_messages(conv_key, timestamp);

            CREATE TABLE IF NOT EXISTS received_files (
                file_id          TEXT PRIMARY KEY,
                file_name        TEXT NOT NULL,
                file_size        INTEGER NOT NULL,
                file_type        TEXT NOT NULL,
                created_at       INTEGER NOT NULL,
                from_device_id   TEXT NOT NULL,
                from_device_name TEXT NOT NULL,
                saved_path       TEXT NOT NULL,
                sha256           TEXT NOT NULL
            );
            CREATE INDEX IF NOT EXISTS idx_received_created
                ON received_files(created_at DESC);

            CREATE TABLE IF NOT EXISTS kv (
                k TEXT PRIMARY KEY,
                v TEXT NOT NULL
            );
            )SQL";

// Run only when has_local_path_column reports the column absent, since adding an existing column
// fails.
const std::string_view LOCAL_PATH_MIGRATION = "ALTER TABLE chat_messages ADD COLUMN local_path TEXT";

// What the connection keeps besides its handle; on the heap, so that it stays put when the
// Database moves (statements and the update hook point into it).
struct Database::StatementCache {
  // The program's SQL texts are a few dozen constants; the bound only guards against growth.
  static constexpr std::size_t kMaxEntries = 128;
  // lent is true while a Statement holds this entry's stmt; prepare skips such entries.
  struct Entry {
    sqlite3_stmt* stmt = nullptr;
    bool lent = false;
  };
  std::unordered_map<std::string, Entry> entries;  // nodes stay put: statements point at `lent`

  // Rows written per table as SQLite reports them, and all of them together.
  std::vector<std::pair<std::string, std::uint64_t>> rows_written;
  // Compared with sqlite3_total_changes64 in change_mark: changes the hook never reported show up
  // as the difference.
  std::uint64_t rows_reported = 0;

  // Values behind Database::kept, created empty on first use and living as long as the cache.
  std::unordered_map<std::string, std::any> kept;

  // Update hook: bumps the total and the table's counter found by linear scan, or appends the
  // table with count 1; after two inserts into kv and one into chat_messages, rows_written holds
  // kv=2 and chat_messages=1.
  static void row_written(void* self, int, const char*, const char* table, sqlite3_int64) {
    auto& cache = *static_cast<StatementCache*>(self);
    ++cache.rows_reported;
    for (auto& [name, count] : cache.rows_written) {
      if (name == table) {
        ++count;
        return;
      }
    }
    cache.rows_written.emplace_back(table, 1);
  }
};

// Created lazily on first use; a Database with no handle gets a cache without a hook.
Database::StatementCache& Database::cache() const {
  if (!cache_) {
    cache_.reset(new StatementCache);
    if (db_) sqlite3_update_hook(db_, &StatementCache::row_written, cache_.get());
  }
  return *cache_;
}

std::any& Database::kept_slot(std::string_view name) const { return cache().kept[std::string(name)]; }

Database::ChangeMark Database::change_mark(std::string_view table) const {
  StatementCache& c = cache();
  ChangeMark mark;
  for (const auto& [name, count] : c.rows_written) {
    if (name == table) mark.table_rows = count;
  }
  if (db_) {
    // total_changes64 counts every change on this connection, so subtracting the hooked count
    // leaves the ones the hook missed, and such a change moves the mark of every table.
    mark.unreported = static_cast<std::uint64_t>(sqlite3_total_changes64(db_)) - c.rows_reported;
    if (auto version = prepare("PRAGMA schema_version"); version && version->step().value_or(false)) {
      mark.schema = version->integer(0).value_or(-1);
    }
  }
  return mark;
}

// Finalizes every cached statement, lent or not, before freeing the cache.
void Database::FinalizeAll::operator()(StatementCache* cache) const noexcept {
  for (auto& [sql, entry] : cache->entries) sqlite3_finalize(entry.stmt);
  delete cache;
}

Database& Database::operator=(Database&& other) noexcept {
  if (this != &other) {
    // Same order as the destructor: unhook before the hooked cache is freed, and finalize
    // statements before closing so the close is not deferred.
    if (db_) sqlite3_update_hook(db_, nullptr, nullptr);
    cache_.reset();
    if (db_) sqlite3_close_v2(db_);
    db_ = std::exchange(other.db_, nullptr);
    cache_ = std::move(other.cache_);
  }
  return *this;
}

Database::~Database() {
  if (db_) sqlite3_update_hook(db_, nullptr, nullptr);
  cache_.reset();
  if (db_) sqlite3_close_v2(db_);
}

std::string Database::last_error() const { return db_ ? sqlite3_errmsg(db_) : "no database connection"; }

Result<Statement> Database::prepare(std::string_view sql) const {
  StatementCache& cache = this->cache();
  std::string key(sql);
  auto it = cache.entries.find(key);
  // A cached entry is reused only while it is not out. If it is out, a fresh statement is compiled
  // and, because the key already exists, returned uncached and finalized when it goes.
  if (it != cache.entries.end() && !it->second.lent) {
    it->second.lent = true;
    return Statement(*this, it->second.stmt, &it->second.lent);
  }
  sqlite3_stmt* stmt = nullptr;
  int rc = sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &stmt, nullptr);
  // stmt may already be set on error; finalizing it is harmless even when null.
  if (rc != SQLITE_OK) {
    sqlite3_finalize(stmt);
    return fail(last_error());
  }
  // New texts are cached while fewer than 128 entries exist. A null stmt, which SQLite gives for
  // text holding no statement, is never cached. The entry is marked lent before its Statement is
  // returned.
  if (it == cache.entries.end() && stmt != nullptr && cache.entries.size() < StatementCache::kMaxEntries) {
    auto& entry = cache.entries[std::move(key)];
    entry = {stmt, true};
    return Statement(*this, stmt, &entry.lent);
  }
  return Statement(*this, stmt);
}

Result<void> Database::exec(std::string_view sql) const {
  // Copied to get the terminating NUL that sqlite3_exec needs.
  std::string text(sql);
  char* msg = nullptr;
  int rc = sqlite3_exec(db_, text.c_str(), nullptr, nullptr, &msg);
  if (rc != SQLITE_OK) {
    // Falls back to the generic text for the code when SQLite gave no message.
    std::string err = msg ? msg : sqlite3_errstr(rc);
    sqlite3_free(msg);
    return fail(err);
  }
  return ok();
}

Statement::~Statement() {
  if (!stmt_) return;
  if (lent_) {
    // Back to the cache, as if freshly prepared: no open read, no values bound.
    sqlite3_reset(stmt_);
    sqlite3_clear_bindings(stmt_);
    *lent_ = false;
  } else {
    sqlite3_finalize(stmt_);
  }
}

Statement& Statement::bind(int index, std::string_view text) {
  // SQLITE_TRANSIENT makes SQLite copy the bytes, so the view may end before step.
  sqlite3_bind_text64(stmt_, index, text.data(), text.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
  return *this;
}

Statement& Statement::bind(int index, std::int64_t value) {
  sqlite3_bind_int64(stmt_, index, value);
  return *this;
}

Statement& Statement::bind_null(int index) {
  sqlite3_bind_null(stmt_, index);
  return *this;
}

Statement& Statement::bind(int index, const std::optional<std::string>& text) {
  return text ? bind(index, std::string_view(*text)) : bind_null(index);
}

Statement& Statement::bind(int index, const std::optional<std::int64_t>& value) {
  return value ? bind(index, *value) : bind_null(index);
}

Result<bool> Statement::step() {
  int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  // The error carries the connection's current message, read right after the failing step.
  return fail(db_->last_error());
}

Result<void> Statement::run() {
  for (;;) {
    auto r = step();
    if (!r) return fail(r.error());
    if (!*r) return ok();
  }
}

bool Statement::is_null(int col) const { return sqlite3_column_type(stmt_, col) == SQLITE_NULL; }

std::optional<std::string> Statement::text(int col) const {
  if (sqlite3_column_type(stmt_, col) != SQLITE_TEXT) return std::nullopt;
  // column_text is called before column_bytes, the order SQLite recommends; a null pointer becomes
  // an empty base.
  auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, col));
  int n = sqlite3_column_bytes(stmt_, col);
  return std::string(p ? p : "", static_cast<std::size_t>(n));
}

std::optional<std::int64_t> Statement::integer(int col) const {
  if (sqlite3_column_type(stmt_, col) != SQLITE_INTEGER) return std::nullopt;
  return sqlite3_column_int64(stmt_, col);
}

namespace {

// Whether chat_messages already has local_path (the migration runs only when it lacks it).
Result<bool> has_local_path_column(const Database& db) {
  auto stmt = db.prepare("PRAGMA table_info(chat_messages)");
  if (!stmt) return fail(stmt.error());
  for (;;) {
    auto row = stmt->step();
    if (!row) return fail(row.error());
    if (!*row) return false;
    // Column 1 of table_info is the column name; a value that is not TEXT gives none and matches
    // nothing.
    if (stmt->text(1) == "local_path") return true;
  }
}

}  // namespace

Result<Database> open_database(const std::filesystem::path& data_dir) {
  const auto file = data_dir / "corvanta.db";
  if (file.has_parent_path()) {
    if (auto r = platform::create_dirs(file.parent_path(), 0700); !r) return fail("创建数据目录失败", r.error());
  }
  const std::string name = file.string();
  // c_str below would cut the name at an embedded NUL, so such a path is refused.
  if (name.find('\0') != std::string::npos) return fail("打开 SQLite 失败", Error("path contains a NUL character"));

  sqlite3* raw = nullptr;
  // NOMUTEX leaves serialisation to LockedDb's mutex; CREATE makes the file when none exists.
  int rc = sqlite3_open_v2(name.c_str(), &raw,
                           SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX,
                           nullptr);
  // SQLite may return a handle even when opening fails; wrapping it first means it is closed on
  // that path too.
  Database db(raw);  // closes on every early return
  if (rc != SQLITE_OK) {
    return fail("打开 SQLite 失败", Error(raw ? sqlite3_errmsg(raw) : sqlite3_errstr(rc)));
  }
  sqlite3_extended_result_codes(raw, 1);
  // Waits up to 5000 ms on a locked database before giving SQLITE_BUSY.
  if (sqlite3_busy_timeout(raw, 5000) != SQLITE_OK) return fail("打开 SQLite 失败", Error(db.last_error()));

  (void)db.exec("PRAGMA journal_mode = 'WAL'");
  (void)db.exec("PRAGMA synchronous = 'NORMAL'");

  // The WAL and synchronous results above are ignored, but the schema batch must succeed; its IF
  // NOT EXISTS clauses let it rerun on every open.
  if (auto r = db.exec(SCHEMA_BATCH); !r) return fail("建表失败", r.error());

  auto has_column = has_local_path_column(db);
  if (!has_column) return fail("建表失败", has_column.error());
  if (!*has_column) {
    if (auto r = db.exec(LOCAL_PATH_MIGRATION); !r) return fail("建表失败", r.error());
  }
  return db;
}

}  // namespace corvanta
