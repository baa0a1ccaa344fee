#pragma once

#include <any>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "core/state/guarded.hpp"
#include "core/util/error.hpp"

struct sqlite3;
struct sqlite3_stmt;

namespace corvanta {

// The schema as stored in the database's own schema table, byte for byte.
extern const std::string_view SCHEMA_BATCH;
extern const std::string_view LOCAL_PATH_MIGRATION;

class Statement;

// One SQLite connection (no SQLite mutex: the owner's lock serialises it).
class Database {
 public:
  Database() = default;
  explicit Database(sqlite3* handle) : db_(handle) {}
  Database(Database&& other) noexcept : db_(std::exchange(other.db_, nullptr)), cache_(std::move(other.cache_)) {}
  Database& operator=(Database&& other) noexcept;
  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;
  ~Database();

  sqlite3* handle() const { return db_; }
  // Statements are compiled once per SQL text and kept: the one handed out is reset when
  // it goes. (The same text prepared again while it is out gets a statement of its own.)
  Result<Statement> prepare(std::string_view sql) const;
  // Runs one or more statements; the error is the database's message.
  Result<void> exec(std::string_view sql) const;
  std::string last_error() const;

  // Tells whether what a reader took from `table` is still what the table holds: the mark
  // stays equal while no row of it is written through this connection and the schema stays.
  // Conservative: a change SQLite does not report row by row (a DELETE without WHERE, a
  // table without rowid) moves every mark.
  struct ChangeMark {
    std::uint64_t table_rows = 0;
    std::uint64_t unreported = 0;
    std::int64_t schema = -1;
    bool operator==(const ChangeMark&) const = default;
  };
  ChangeMark change_mark(std::string_view table) const;

  // A value that a reader keeps with the connection between calls, under the same lock.
  template <class T>
  T& kept(std::string_view name) const {
    std::any& slot = kept_slot(name);
    if (!slot.has_value()) slot.emplace<T>();
    return std::any_cast<T&>(slot);
  }

 private:
  struct StatementCache;
  struct FinalizeAll {
    void operator()(StatementCache* cache) const noexcept;
  };
  StatementCache& cache() const;
  std::any& kept_slot(std::string_view name) const;

  sqlite3* db_ = nullptr;
  mutable std::unique_ptr<StatementCache, FinalizeAll> cache_;
};

// A prepared statement; columns convert strictly (a TEXT column is no integer and vice versa).
class Statement {
 public:
  // With `lent`, the statement belongs to the connection's cache and goes back to it.
  Statement(const Database& db, sqlite3_stmt* stmt, bool* lent = nullptr) : db_(&db), stmt_(stmt), lent_(lent) {}
  Statement(Statement&& other) noexcept
      : db_(other.db_), stmt_(std::exchange(other.stmt_, nullptr)), lent_(std::exchange(other.lent_, nullptr)) {}
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  ~Statement();

  // Parameters are numbered from 1.
  Statement& bind(int index, std::string_view text);
  Statement& bind(int index, std::int64_t value);
  Statement& bind_null(int index);
  Statement& bind(int index, const std::optional<std::string>& text);
  Statement& bind(int index, const std::optional<std::int64_t>& value);

  // true when a row is ready, false when done.
  Result<bool> step();
  // Steps until done.
  Result<void> run();

  bool is_null(int col) const;
  std::optional<std::string> text(int col) const;      // only a TEXT value
  std::optional<std::int64_t> integer(int col) const;  // only an INTEGER value

 private:
  const Database* db_;
  sqlite3_stmt* stmt_;
  bool* lent_;  // the cache's "handed out" mark, or null for a statement of its own
};

// The connection behind its own lock, as the shared state keeps it.
using LockedDb = Guarded<Database, std::mutex>;

// Opens or creates corvanta.db in the data folder with the schema in place.
Result<Database> open_database(const std::filesystem::path& data_dir);

}  // namespace corvanta
