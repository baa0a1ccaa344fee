/*
 * Exercises open_database and the Database wrapper against a real SQLite file in a temporary
 * directory. The tests check the created objects and WAL mode, compare the CREATE text SQLite
 * stored with SCHEMA_BATCH line by line, and reopen an existing file. They also migrate a file
 * built from the bare schema so that it gains local_path. The rest cover step-prefixed errors,
 * typed column getters that give nullopt on a type mismatch, and prepare() handing back a reset,
 * unbound statement when the same SQL text is reused.
 */
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <sstream>

#include "core/state/database.hpp"
#include "support/sandbox.hpp"

namespace corvanta {
namespace {

using test::TempDir;

std::vector<std::string> column_names(const Database& db, const std::string& table) {
  std::vector<std::string> out;
  auto stmt = db.prepare("PRAGMA table_info(" + table + ")");
  while (stmt && stmt->step().value_or(false)) out.push_back(*stmt->text(1));
  return out;
}

// Splits on newlines. std::getline adds no empty element for a trailing newline, so "a\nb\n"
// yields two lines, not three.
std::vector<std::string> lines_of(std::string_view text) {
  std::vector<std::string> out;
  std::string line;
  std::istringstream in{std::string(text)};
  while (std::getline(in, line)) out.push_back(line);
  return out;
}

TEST(Database, FirstOpenCreatesTheSchemaInWalMode) {
  TempDir dir;
  auto db = open_database(dir.path());
  ASSERT_TRUE(db) << db.error().full();

  // Internal sqlite_ objects are excluded, and ordering by name interleaves tables and indexes
  // alphabetically, which is why the expected list mixes both kinds.
  auto names = db->prepare("SELECT type, name FROM sqlite_master WHERE name NOT LIKE 'sqlite_%' ORDER BY name");
  ASSERT_TRUE(names);
  std::vector<std::string> objects;
  while (names->step().value_or(false)) objects.push_back(*names->text(0) + " " + *names->text(1));
  EXPECT_EQ(objects, (std::vector<std::string>{"table chat_messages", "index idx_chat_conv", "index idx_received_created",
                                               "table kv", "table manual_peers", "table received_files",
                                               "table trusted_devices"}));
  // local_path must be the last column, the one the migration appends after the base schema.
  EXPECT_EQ(column_names(*db, "chat_messages").back(), "local_path");

  auto mode = db->prepare("PRAGMA journal_mode");
  ASSERT_TRUE(mode && mode->step().value_or(false));
  EXPECT_EQ(mode->text(0), "wal");
}

TEST(Database, StoredCreateTextsMatchTheSchemaLineForLine) {
  // Pins the exact length of SCHEMA_BATCH, so any edit to the schema text fails here before the
  // line comparison below.
  EXPECT_EQ(SCHEMA_BATCH.size(), 1941u);
  TempDir dir;
  auto db = open_database(dir.path());
  ASSERT_TRUE(db);
  const auto schema = lines_of(SCHEMA_BATCH);
  for (const char* table : {"trusted_devices", "manual_peers", "chat_messages", "received_files", "kv"}) {
    SCOPED_TRACE(table);
    auto stmt = db->prepare("SELECT sql FROM sqlite_master WHERE name = ?1");
    ASSERT_TRUE(stmt);
    stmt->bind(1, std::string_view(table));
    ASSERT_TRUE(stmt->step().value_or(false));
    auto stored = lines_of(*stmt->text(0));
    // chat_messages' text gained ", local_path TEXT" from the migration on its last line.
    if (std::string_view(table) == "chat_messages") {
      ASSERT_TRUE(stored.back().ends_with(", local_path TEXT)"));
      // Cuts the migration suffix and restores the closing parenthesis, so the stored line lines
      // up with the unmigrated schema line.
      stored.back() = stored.back().substr(0, stored.back().size() - std::string(", local_path TEXT)").size()) + ")";
    }
    // The search expects each CREATE line in SCHEMA_BATCH to be indented by twelve spaces; the
    // assertion below fails if a table's line is not found that way.
    auto first = std::find(schema.begin(), schema.end(), std::string(12, ' ') + "CREATE TABLE IF NOT EXISTS " + table + " (");
    ASSERT_NE(first, schema.end());
    // SQLite stores the statement from CREATE to the closing parenthesis, less "IF NOT EXISTS".
    std::vector<std::string> expected(first, first + static_cast<long>(stored.size()));
    // Drops the 12-space indent plus the 27 characters of "CREATE TABLE IF NOT EXISTS ", so "
    // CREATE TABLE IF NOT EXISTS kv (" becomes "CREATE TABLE kv (".
    expected.front() = "CREATE TABLE " + expected.front().substr(std::string(12, ' ').size() + 27);
    expected.back() = expected.back().substr(0, expected.back().find(';'));
    // Compares against exactly as many schema lines as SQLite stored, starting at the CREATE line,
    // so schema text after the table's closing line plays no part.
    EXPECT_EQ(stored, expected);
  }
}

TEST(Database, ReopeningLeavesTheSchemaAndTheRowsAlone) {
  TempDir dir;
  {
    auto db = open_database(dir.path());
    ASSERT_TRUE(db);
    ASSERT_TRUE(db->exec("INSERT INTO kv(k, v) VALUES('a', 'b')"));
  }
  auto db = open_database(dir.path());
  ASSERT_TRUE(db) << db.error().full();
  // Reopening must not append the migration column again: the 12 base columns seen in the insert
  // below plus local_path give 13.
  EXPECT_EQ(column_names(*db, "chat_messages").size(), 13u);
  auto stmt = db->prepare("SELECT v FROM kv WHERE k = 'a'");
  ASSERT_TRUE(stmt && stmt->step().value_or(false));
  EXPECT_EQ(stmt->text(0), "b");
}

TEST(Database, AnOlderFileGainsLocalPathWithNullInExistingRows) {
  TempDir dir;
  {
    sqlite3* raw = nullptr;
    ASSERT_EQ(sqlite3_open((dir.path() / "corvanta.db").c_str(), &raw), SQLITE_OK);
    Database old(raw);
    // The schema before local_path existed.
    std::string pre(SCHEMA_BATCH);
    ASSERT_TRUE(old.exec(pre));
    // Twelve values fill every column of the bare schema. The row shows that the migration keeps
    // existing data and leaves the new column NULL.
    ASSERT_TRUE(old.exec("INSERT INTO chat_messages VALUES('m1','a::b','text','a','b','hi',1,NULL,NULL,NULL,NULL,NULL)"));
  }
  auto db = open_database(dir.path());
  ASSERT_TRUE(db) << db.error().full();
  EXPECT_EQ(column_names(*db, "chat_messages").back(), "local_path");
  auto stmt = db->prepare("SELECT local_path IS NULL, content FROM chat_messages");
  ASSERT_TRUE(stmt && stmt->step().value_or(false));
  EXPECT_EQ(stmt->integer(0), 1);
  EXPECT_EQ(stmt->text(1), "hi");
}

TEST(Database, FailuresNameTheirStep) {
  TempDir dir;
  // 4096 bytes of 'x' are not a SQLite database, so the failure is reported by the schema step,
  // with SQLite's own message after that step's prefix.
  test::write_file(dir.path() / "corvanta.db", std::string(4096, 'x'));
  auto not_db = open_database(dir.path());
  ASSERT_FALSE(not_db);
  EXPECT_EQ(not_db.error().full(), "建表失败: file is not a database");

  test::write_file(dir.path() / "file", "x");
  // A regular file sits where a directory is needed, so creating the data directory fails before
  // any database work.
  auto below_file = open_database(dir.path() / "file" / "sub");
  ASSERT_FALSE(below_file);
  EXPECT_TRUE(below_file.error().full().starts_with("创建数据目录失败: ")) << below_file.error().full();
}

TEST(Database, ColumnsConvertOnlyFromTheirOwnType) {
  TempDir dir;
  auto db = open_database(dir.path());
  ASSERT_TRUE(db);
  auto stmt = db->prepare("SELECT 'text', 42, NULL, 1.5");
  ASSERT_TRUE(stmt && stmt->step().value_or(false));
  EXPECT_EQ(stmt->text(0), "text");
  // Accessors never convert. A text column gives nullopt from integer(), an integer column gives
  // nullopt from text(), and the real 1.5 below also gives nullopt from integer().
  EXPECT_EQ(stmt->integer(0), std::nullopt);
  EXPECT_EQ(stmt->integer(1), 42);
  EXPECT_EQ(stmt->text(1), std::nullopt);
  EXPECT_TRUE(stmt->is_null(2));
  EXPECT_EQ(stmt->integer(3), std::nullopt);
}

TEST(Database, AStatementKeptForReuseComesBackFresh) {
  TempDir dir;
  auto db = open_database(dir.path());
  ASSERT_TRUE(db);
  ASSERT_TRUE(db->exec("INSERT INTO kv VALUES('a','1'),('b','2'),('c','3')"));
  // When ?1 is left unbound it reads as NULL, so the OR branch matches every row. Bound to "2",
  // the text comparison keeps '2' and '3', giving b and c.
  constexpr std::string_view kSql = "SELECT k FROM kv WHERE v >= ?1 OR ?1 IS NULL ORDER BY k";
  auto keys = [&](std::optional<std::string> from) {
    std::vector<std::string> out;
    auto stmt = db->prepare(kSql);
    if (from) stmt->bind(1, std::string_view(*from));
    while (stmt->step().value_or(false)) out.push_back(*stmt->text(0));
    return out;
  };
  {
    // Left mid-way, bound: the next use starts at the first row with nothing bound.
    auto first = db->prepare(kSql);
    // Binds and steps once, leaving this statement mid-way through its rows while the lambda
    // prepares the same SQL again.
    first->bind(1, std::string_view("3"));
    ASSERT_TRUE(first->step().value_or(false));
    // The same text while it is out: a statement of its own, from the first row.
    EXPECT_EQ(keys("2"), (std::vector<std::string>{"b", "c"}));
  }
  // With first gone, the same text yields all three keys, which shows that its binding of "3" and
  // its position were both cleared.
  EXPECT_EQ(keys(std::nullopt), (std::vector<std::string>{"a", "b", "c"}));
  // A read left open would keep this write from being seen by the next query; it is not.
  ASSERT_TRUE(db->exec("DELETE FROM kv WHERE k = 'a'"));
  EXPECT_EQ(keys(std::nullopt), (std::vector<std::string>{"b", "c"}));
  // A failing statement is not kept.
  EXPECT_FALSE(db->prepare("SELECT nothing FROM nowhere"));
  EXPECT_FALSE(db->prepare("SELECT nothing FROM nowhere"));
}

}  // namespace
}  // namespace corvanta
