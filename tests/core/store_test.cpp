/*
 * Checks the store functions on the core's database: chat history, manual peers, received files,
 * trusted devices, pinned fingerprints and path lookups. The sql helper writes raw rows that the
 * store's own writers would not produce, so the tests can check how the readers skip or repair
 * them. Several tests cover the received-files list that the store remembers between calls. After
 * every kind of change, including changes made behind the store, they compare list_received_rows
 * and received_files_text against a fresh query or a re-serialization of the rows. kHostile is
 * placed in many fields to check that values go in as bound data rather than as SQL text.
 */
#include <gtest/gtest.h>

#include <random>

#include "core/state/store.hpp"
#include "support/core_fixture.hpp"

namespace corvanta {
namespace {

using test::CoreTest;

// Texts that break naive SQL building; they must be stored and read back verbatim.
const std::string kHostile = "Robert'); DROP TABLE chat_messages;-- \"x\" \\ %_ ' OR '1'='1";

// Builds a text message with content "hello". Its type and status keep their defaults.
ChatMessage message(std::string id, std::string from, std::string to, std::int64_t ts) {
  ChatMessage m;
  m.msgId = std::move(id);
  m.from = std::move(from);
  m.to = std::move(to);
  m.content = "hello";
  m.timestamp = ts;
  return m;
}

// Runs raw SQL inside a write on the core's database and fails the test if exec reports failure.
// One text may hold several statements, as the scratch setup below does.
void sql(AppCore& core, const std::string& text) {
  core.db.write([&](Database& db) { ASSERT_TRUE(db.exec(text)) << text; });
}

// The two ids are compared as plain strings, so "cv-1" sorts before "cv-10" and the argument order
// does not matter. Equal ids still give a key.
TEST(ConvKey, SmallerIdFirst) {
  EXPECT_EQ(conv_key("b", "a"), "a::b");
  EXPECT_EQ(conv_key("a", "b"), "a::b");
  EXPECT_EQ(conv_key("cv-1", "cv-10"), "cv-1::cv-10");
  EXPECT_EQ(conv_key("cv-10", "cv-1"), "cv-1::cv-10");
  EXPECT_EQ(conv_key("x", "x"), "x::x");
}

TEST_F(CoreTest, ChatMessagesUpsertKeepingContentAndPath) {
  ChatMessage card = message("m1", "cv-b", "cv-a", 1);
  card.type = ChatMessageType::FileCard;
  card.content = kHostile;
  card.status = "sent";
  card.fileMetadata = FileMetadata{"f1", kHostile, 42, "image/png"};
  ASSERT_TRUE(save_chat_message(core->db, card, std::string("/saved/") + kHostile));

  // A second save under the same msgId and without a path must update the status to "delivered",
  // but keep the first content (kHostile, not "changed") and the first local path, as checked
  // below.
  ChatMessage update = card;
  update.content = "changed";
  update.status = "delivered";
  ASSERT_TRUE(save_chat_message(core->db, update, std::nullopt));
  ASSERT_TRUE(save_chat_message(core->db, message("m2", "cv-a", "cv-b", 2), std::nullopt));

  // The two ids may be given in either order. The last argument limits the count, so a limit of 1
  // returns one row.
  auto history = load_chat_history(core->db, "cv-a", "cv-b", 300);
  ASSERT_EQ(history.size(), 2u);
  EXPECT_EQ(history[0].message.msgId, "m1") << "oldest first";
  EXPECT_EQ(history[0].message.content, kHostile);
  EXPECT_EQ(history[0].message.status, "delivered");
  EXPECT_EQ(history[0].localPath, std::string("/saved/") + kHostile);
  EXPECT_EQ(history[0].message.fileMetadata, (FileMetadata{"f1", kHostile, 42, "image/png"}));
  // The second message never set a status, so it reads back as nullopt.
  EXPECT_EQ(history[1].message.status, std::nullopt);
  EXPECT_EQ(load_chat_history(core->db, "cv-b", "cv-a", 1).size(), 1u);

  ASSERT_TRUE(delete_conversation(core->db, "cv-b", "cv-a"));
  EXPECT_TRUE(load_chat_history(core->db, "cv-a", "cv-b", 300).empty());
  // Deleting a conversation that is already empty still reports success.
  EXPECT_TRUE(delete_conversation(core->db, "cv-b", "cv-a"));
}

TEST_F(CoreTest, HistoryRowsThatDoNotConvertAreSkippedOrRepaired) {
  // The 13 values follow the table's column order. 'up' has an upper-case type and must still read
  // as Text. 'odd' has a file name but no file id, so it gets no metadata. 'card' has a missing
  // name, the size 'big' and a blob path, which must become "", 0 and no path. 'trail' must read
  // as Ack.
  sql(*core,
      "INSERT INTO chat_messages VALUES"
      "('up','a::b','TEXT','a','b','upper type',1,NULL,NULL,NULL,NULL,NULL,NULL),"
      "('odd','a::b','file_card','a','b','name without id',2,NULL,NULL,'n.txt',5,'t',NULL),"
      "('card','a::b','file_card','a','b','bad size',3,'ok','f',NULL,'big','t',X'01'),"
      "('trail','a::b','ack','a','b','x',4,NULL,NULL,NULL,NULL,NULL,NULL)");
  // Rows the NOT NULL columns would refuse, as the history query may still meet them.
  sql(*core,
      "CREATE TABLE scratch AS SELECT * FROM chat_messages WHERE 0;"
      "INSERT INTO scratch VALUES('nocontent','a::b','text','a','b',NULL,5,NULL,NULL,NULL,NULL,NULL,NULL);"
      "INSERT INTO scratch VALUES('textts','a::b','text','a','b','c','yesterday',NULL,NULL,NULL,NULL,NULL,NULL);");
  std::vector<std::string> ids;
  core->db.write([&](Database& db) {
    // Selects the 12 columns in the order that chat_history_row reads them, from both tables,
    // sorted by msg_id.
    auto s = db.prepare(
        "SELECT msg_id, msg_type, from_id, to_id, content, timestamp, status, file_id, file_name, file_size, "
        "file_type, local_path FROM (SELECT * FROM chat_messages UNION ALL SELECT * FROM scratch) ORDER BY msg_id");
    ASSERT_TRUE(s);
    while (s->step().value_or(false)) {
      if (auto item = chat_history_row(*s)) {
        ids.push_back(item->message.msgId);
        if (item->message.msgId == "up") {
          EXPECT_EQ(item->message.type, ChatMessageType::Text);
        }
        if (item->message.msgId == "odd") {
          EXPECT_FALSE(item->message.fileMetadata);
        }
        if (item->message.msgId == "card") {
          EXPECT_EQ(item->message.fileMetadata, (FileMetadata{"f", "", 0, "t"}));
          EXPECT_EQ(item->localPath, std::nullopt) << "a blob is no path";
        }
        if (item->message.msgId == "trail") {
          EXPECT_EQ(item->message.type, ChatMessageType::Ack);
        }
      }
    }
  });
  // The scratch rows with NULL content and a text timestamp are skipped, so chat_history_row
  // returned nothing for them.
  EXPECT_EQ(ids, (std::vector<std::string>{"card", "odd", "trail", "up"}));
}

TEST_F(CoreTest, ManualPeersKeepOneRowPerEndpoint) {
  ASSERT_TRUE(add_manual_peer_row(core->db, "10.0.0.2", 53317, "first"));
  // A second add for the same ip:port replaces the name instead of adding a row.
  ASSERT_TRUE(add_manual_peer_row(core->db, "10.0.0.2", 53317, kHostile));
  // A port of 70000 (out of range) and a text port are both left out of the list.
  sql(*core, "INSERT INTO manual_peers VALUES('10.0.0.3:70000','10.0.0.3',70000,'bad port',1)");
  sql(*core, "INSERT INTO manual_peers VALUES('10.0.0.4:1','10.0.0.4','one','text port',1)");
  auto rows = list_manual_peer_rows(core->db);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].ip, "10.0.0.2");
  EXPECT_EQ(rows[0].port, 53317);
  EXPECT_EQ(rows[0].name, kHostile);
  ASSERT_TRUE(delete_manual_peer_row(core->db, "10.0.0.2", 53317));
  // Deleting a peer that is already gone still succeeds.
  ASSERT_TRUE(delete_manual_peer_row(core->db, "10.0.0.2", 53317));
  EXPECT_TRUE(list_manual_peer_rows(core->db).empty());
}

TEST_F(CoreTest, ReceivedFilesNewestFirstWithExistenceChecked) {
  const auto present = dir.path() / "present.bin";
  test::write_file(present, "x");
  // created_at is the fifth value and the saved path the eighth.
  sql(*core, "INSERT INTO received_files VALUES('old','a',1,'t',1,'cv-a','A','" + present.string() + "','h')");
  sql(*core, "INSERT INTO received_files VALUES('gone','b',1,'t',2,'cv-a','A','/nonexistent/b','h')");
  // A negative size makes the row fail to convert, so it is left out.
  sql(*core, "INSERT INTO received_files VALUES('neg','c',-1,'t',3,'cv-a','A','/x','h')");
  auto rows = list_received_rows(core->db);
  ASSERT_EQ(rows.size(), 2u);
  // Rows come newest first by created_at: 'gone' (2) before 'old' (1).
  EXPECT_EQ(rows[0].fileId, "gone");
  EXPECT_FALSE(rows[0].exists);
  EXPECT_TRUE(rows[1].exists);
  // received_file_value writes its keys in alphabetical order, starting with createdAt.
  // received_file_json starts with fileId and fileName, as the two prefixes show.
  EXPECT_EQ(dump(received_file_value(rows[1])).substr(0, 40), R"({"createdAt":1,"exists":true,"fileId":"o)");
  EXPECT_EQ(dump(received_file_json(rows[1])).substr(0, 30), R"({"fileId":"old","fileName":"a")");

  // Inserts r10 to r510, 501 rows with created_at = i. With 503 rows in total, the 500 newest run
  // from r510 down to r11, and 'old' and 'gone' drop out.
  sql(*core,
      "WITH RECURSIVE n(i) AS (SELECT 10 UNION ALL SELECT i + 1 FROM n WHERE i < 510) "
      "INSERT INTO received_files SELECT 'r' || i, 'f', 1, 't', i, 'cv-a', 'A', '/x', 'h' FROM n");
  rows = list_received_rows(core->db);
  ASSERT_EQ(rows.size(), 500u);
  EXPECT_EQ(rows.front().fileId, "r510");
  EXPECT_EQ(rows.back().fileId, "r11");

  // A repeated delete succeeds, and the list then starts at r509.
  ASSERT_TRUE(delete_received_row(core->db, "r510"));
  ASSERT_TRUE(delete_received_row(core->db, "r510"));
  EXPECT_EQ(list_received_rows(core->db).front().fileId, "r509");
}

// The list is kept between calls: every way the table can change shows at once, and
// `exists` is asked anew each time.
TEST_F(CoreTest, ReceivedFilesFollowEveryChange) {
  const auto file = dir.path() / "kept.bin";
  test::write_file(file, "x");
  // Each row as its id plus "+" if the file exists or "-" if not, in list order.
  auto ids = [&] {
    std::vector<std::string> out;
    for (const auto& f : list_received_rows(core->db)) out.push_back(f.fileId + (f.exists ? "+" : "-"));
    return out;
  };
  sql(*core, "INSERT INTO received_files VALUES('a','a',1,'t',1,'cv-a','A','" + file.string() + "','h')");
  EXPECT_EQ(ids(), std::vector<std::string>{"a+"});
  // Only the disk changes here, not the row, so exists must be checked again on every call.
  std::filesystem::remove(file);
  EXPECT_EQ(ids(), std::vector<std::string>{"a-"});
  test::write_file(file, "x");
  EXPECT_EQ(ids(), std::vector<std::string>{"a+"});

  // Each step changes the table directly in SQL: an insert, a reorder by update, an upsert, a
  // single delete, a delete of all rows, an insert after that, and dropping the table. After the
  // drop the list is empty rather than an error.
  struct Step {
    const char* sql;
    std::vector<std::string> after;
  } steps[] = {
      {"INSERT INTO received_files VALUES('b','b',1,'t',2,'cv-a','A','/x','h')", {"b-", "a+"}},
      {"UPDATE received_files SET created_at = 0 WHERE file_id = 'b'", {"a+", "b-"}},
      {"INSERT INTO received_files VALUES('b','b',1,'t',5,'cv-a','A','/y','h') "
       "ON CONFLICT(file_id) DO UPDATE SET created_at = excluded.created_at",
       {"b-", "a+"}},
      {"DELETE FROM received_files WHERE file_id = 'a'", {"b-"}},
      {"DELETE FROM received_files", {}},  // all at once, which SQLite reports as no single row
      {"INSERT INTO received_files VALUES('c','c',1,'t',1,'cv-a','A','/x','h')", {"c-"}},
      {"DROP TABLE received_files", {}},
  };
  for (const auto& step : steps) {
    sql(*core, step.sql);
    EXPECT_EQ(ids(), step.after) << step.sql;
  }
  // The list stays empty on a repeated call after the drop.
  EXPECT_EQ(ids(), std::vector<std::string>{});
}

// The rows' values as the library writes them: the text the list must go out as.
std::string rows_written(AppCore& core) {
  // Compact output (indent -1), no ASCII escaping, and invalid UTF-8 replaced instead of throwing.
  // This is the form received_files_text must match byte for byte.
  Json list = Json::array();
  for (const auto& f : list_received_rows(core.db)) list.push_back(received_file_value(f));
  return list.dump(-1, ' ', false, Json::error_handler_t::replace);
}

// The list's text is put together from pieces kept with the rows; whatever the stored texts
// hold and however the rows were last brought up to date, it is the rows written.
TEST_F(CoreTest, ReceivedFilesTextIsTheRowsWritten) {
  // The path holds a quote and a non-ASCII letter, so the path needs JSON escaping too.
  const auto kept = dir.path() / "kept \"é\".bin";
  test::write_file(kept, "x");
  // The texts are quotes and backslashes, 13 bytes of control characters with a NUL (the explicit
  // length keeps it), non-ASCII text with U+2028, invalid UTF-8 bytes, and the empty string.
  const std::string texts[] = {
      "\"quoted\" \\back\\slash\\",
      std::string("ctl \0\x01\x1f\x7f\t\n\b\f\r", 13),
      "季度 报告 é 😀 \u2028",
      "bad \xff\xc3 \xed\xa0\x80 \xf4\x90\x80\x80 end \xe4\xb8",
      "",
  };
  // The sizes include 0, 2^40 and the largest int64 value.
  const std::uint64_t sizes[] = {0, 1, 1ULL << 40, 9223372036854775807ULL, 4096};
  for (std::size_t i = 0; i < std::size(texts); ++i) {
    // t(k) rotates through the texts, so over the loop every field gets every kind of text.
    auto t = [&](std::size_t k) { return texts[(i + k) % std::size(texts)]; };
    // Odd i points at the kept file and even i at a missing path, so both existence states appear.
    const std::string path = i % 2 ? kept.string() : (dir.path() / ("gone " + t(0))).string();
    // created_at is i - 3, so the first rows have negative times.
    ReceivedFile f{"id" + t(0), t(1), sizes[i], t(2), static_cast<std::int64_t>(i) - 3, t(3), t(4), path, t(1), false};
    ASSERT_TRUE(record_received_file(core->db, f));
    // After each filing, the remembered text must equal a fresh write of the rows.
    EXPECT_EQ(received_files_text(core->db), rows_written(*core)) << i;
  }
  const std::string both = received_files_text(core->db);
  EXPECT_NE(both.find(R"("exists":true)"), std::string::npos);
  EXPECT_NE(both.find(R"("exists":false)"), std::string::npos);

  // Filed again under a known id: the row's new path is written, not the old.
  ASSERT_TRUE(record_received_file(core->db, ReceivedFile{"id" + texts[0], "n", 1, "t", 0, "a", "A", kept.string(),
                                                          "h", false}));
  // The row filed again must show its new path and fields.
  EXPECT_EQ(received_files_text(core->db), rows_written(*core));
  // A saved file deleted behind our back shows at the next call.
  std::filesystem::remove(kept);
  // The kept file was removed, so no row may still show exists true.
  const std::string after = received_files_text(core->db);
  EXPECT_EQ(after.find(R"("exists":true)"), std::string::npos) << after;
  EXPECT_EQ(after, rows_written(*core));
  // Rows changed behind the list are read again; rows that do not convert stay out.
  sql(*core, "INSERT INTO received_files VALUES(CAST(X'C3FF22' AS TEXT),'a',1,'t',100,'cv-a','A','/x','h')");
  sql(*core, "INSERT INTO received_files VALUES('neg','a',-1,'t',101,'cv-a','A','/x','h')");
  EXPECT_EQ(received_files_text(core->db), rows_written(*core));
  EXPECT_EQ(list_received_rows(core->db).size(), std::size(texts) + 1);
  sql(*core, "DELETE FROM received_files");
  // An empty table gives exactly "[]".
  EXPECT_EQ(received_files_text(core->db), "[]");
}

// `exists` is kept between lists while nothing on disk moves it: files appearing, going and
// coming back between filings must each show in the next list.
TEST_F(CoreTest, KeptExistenceFollowsTheDiskAcrossFilings) {
  const auto p1 = dir.path() / "one.bin";
  const auto p2 = dir.path() / "two.bin";
  auto file = [&](const std::string& id, std::int64_t at, const std::filesystem::path& path) {
    ASSERT_TRUE(record_received_file(core->db, ReceivedFile{id, id, 1, "t", at, "cv-a", "A", path.string(), "h", false}));
  };
  // Each listing also checks that the text agrees with the rows written.
  auto ids = [&] {
    EXPECT_EQ(received_files_text(core->db), rows_written(*core));
    std::vector<std::string> out;
    for (const auto& f : list_received_rows(core->db)) out.push_back(f.fileId + (f.exists ? "+" : "-"));
    return out;
  };
  test::write_file(p1, "1");
  file("r1", 1, p1);
  EXPECT_EQ(ids(), (std::vector<std::string>{"r1+"}));
  file("r2", 2, p2);
  EXPECT_EQ(ids(), (std::vector<std::string>{"r2-", "r1+"}));
  std::filesystem::remove(p1);
  test::write_file(p2, "2");
  // r3 is filed to the path just removed while p2 now exists. The older rows' states must change
  // in the very next list.
  file("r3", 3, p1);
  EXPECT_EQ(ids(), (std::vector<std::string>{"r3-", "r2+", "r1-"}));
  // Listing again without any change must give the same states.
  EXPECT_EQ(ids(), (std::vector<std::string>{"r3-", "r2+", "r1-"}));
  test::write_file(p1, "1");
  // Nothing is filed here. Only p1 coming back turns r3 and r1 to present.
  EXPECT_EQ(ids(), (std::vector<std::string>{"r3+", "r2+", "r1+"}));
}

// Filing through the store keeps the remembered list in step instead of reading it again; it
// must always be exactly what the query gives, in the query's order.
TEST_F(CoreTest, FiledRowsKeepTheListAsTheQueryGivesIt) {
  // Reads the table directly with the same order and limit as the list.
  auto queried = [&] {
    std::vector<std::string> out;
    core->db.write([&](Database& db) {
      auto stmt = db.prepare("SELECT file_id, saved_path FROM received_files ORDER BY created_at DESC LIMIT 500");
      while (stmt->step().value_or(false)) out.push_back(*stmt->text(0) + " " + *stmt->text(1));
    });
    return out;
  };
  auto listed = [&] {
    std::vector<std::string> out;
    for (const auto& f : list_received_rows(core->db)) out.push_back(f.fileId + " " + f.savedPath);
    return out;
  };
  auto file = [](std::string id, std::int64_t at, std::string path) {
    return ReceivedFile{std::move(id), "n", 1, "t", at, "cv-a", "A", std::move(path), "h", false};
  };
  // A fixed seed makes the sequence the same on every run.
  std::mt19937 rng(7);
  std::vector<std::string> ids;
  std::int64_t clock = 1000;
  for (int step = 0; step < 700; ++step) {
    // Kind 0 files an existing id again with a newer time. Kind 1 adds a new id up to 600 ticks
    // earlier, or at the same time. Kind 2 adds one at the current instant. Any other kind adds a
    // new id one tick later.
    const int kind = std::uniform_int_distribution<int>(0, 9)(rng);
    std::string id;
    std::int64_t at = clock;
    if (kind == 0 && !ids.empty()) {
      id = ids[std::uniform_int_distribution<std::size_t>(0, ids.size() - 1)(rng)];  // filed again, later
      at = ++clock;
    } else {
      id = "f" + std::to_string(step);
      ids.push_back(id);
      if (kind == 1) at = clock - std::uniform_int_distribution<int>(0, 600)(rng);  // older, or equal
      else if (kind != 2) at = ++clock;                                            // kind 2: same instant
    }
    ASSERT_TRUE(record_received_file(core->db, file(id, at, "/p" + std::to_string(step))));
    // Compared on every seventh step and on each of the last nine steps. Rows that tie on
    // created_at must also appear in the query's order.
    if (step % 7 == 0 || step > 690) {
      ASSERT_EQ(listed(), queried()) << "step " << step;
      ASSERT_EQ(received_files_text(core->db), rows_written(*core)) << "step " << step;
    }
    // Changes a path behind the store. Step 651, the next checked step, must show '/moved' if f640
    // is still among the 500 newest.
    if (step == 650) sql(*core, "UPDATE received_files SET saved_path = '/moved' WHERE file_id = 'f640'");
  }
  // More than 500 distinct ids were filed, so the list is capped at 500.
  EXPECT_EQ(listed().size(), 500u);
}

TEST_F(CoreTest, TrustedRowsNewestPairingFirst) {
  // cv-old was paired at 1 and cv-new at 2, so cv-new comes first. A hostile id finds no device,
  // and a repeated delete succeeds.
  sql(*core, "INSERT INTO trusted_devices VALUES('cv-old','Old','SHA256:o',1),('cv-new','New','SHA256:n',2)");
  auto rows = list_trusted_rows(core->db);
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].device_id, "cv-new");
  EXPECT_EQ(get_trusted_device(core->db, "cv-old")->name, "Old");
  EXPECT_FALSE(get_trusted_device(core->db, kHostile));
  ASSERT_TRUE(delete_trusted_row(core->db, "cv-old"));
  ASSERT_TRUE(delete_trusted_row(core->db, "cv-old"));
  EXPECT_EQ(list_trusted_rows(core->db).size(), 1u);
}

TEST_F(CoreTest, PinnedFingerprintsAreEnforcedAndFailClosed) {
  // A 67-character id that is not in "cv-" form, so its stored fingerprint is the one compared.
  const std::string id(67, 'x');
  sql(*core, "INSERT INTO trusted_devices VALUES('" + id + "','Pinned','SHA256:1111',1)");
  // A "cv-" id whose digits fix the fingerprint it must present.
  const std::string cv_id = "cv-21fe31dfa154a261626bf854046fd2271b7bed4b6abe45aa58877ef47f9721b9";
  const std::string cv_fp = "SHA256:21fe:31df:a154:a261:626b:f854:046f:d227";

  // A device with no record and a matching fingerprint both give nullopt, which means accepted. A
  // mismatch gives the refusal message naming the recorded and the current value.
  EXPECT_EQ(verify_pinned_fingerprint(core->db, "unknown", "SHA256:any"), std::nullopt);
  EXPECT_EQ(verify_pinned_fingerprint(core->db, id, "SHA256:1111"), std::nullopt);
  EXPECT_EQ(verify_pinned_fingerprint(core->db, id, "SHA256:2222"),
            "设备 " + id + " 的公钥指纹已变更（记录 SHA256:1111 → 当前 SHA256:2222），已拒绝连接");
  // cv_id has no row. Its fingerprint is the first 32 hex digits of the id in groups of four, as
  // the two constants show, and changing any group is refused.
  EXPECT_EQ(verify_pinned_fingerprint(core->db, cv_id, cv_fp), std::nullopt);
  EXPECT_EQ(verify_pinned_fingerprint(core->db, cv_id, "SHA256:0000:31df:a154:a261:626b:f854:046f:d227"),
            "设备 " + cv_id + " 的公钥指纹已变更（记录 " + cv_fp +
                " → 当前 SHA256:0000:31df:a154:a261:626b:f854:046f:d227），已拒绝连接");

  // With the table gone, the lookup fails. The function then refuses with the SQLite error text
  // instead of accepting.
  sql(*core, "DROP TABLE trusted_devices");
  auto refused = verify_pinned_fingerprint(core->db, "unknown", "SHA256:any");
  ASSERT_TRUE(refused) << "a database error must refuse";
  EXPECT_NE(refused->find("no such table"), std::string::npos) << *refused;
}

TEST_F(CoreTest, PathReferencesAreExactText) {
  // Matches a received file's saved path and a chat message's local path only as exact text. A
  // different case or an SQL-like string does not match.
  sql(*core, "INSERT INTO received_files VALUES('f','a',1,'t',1,'cv-a','A','/Saved/A.txt','h')");
  ChatMessage m = message("m", "a", "b", 1);
  ASSERT_TRUE(save_chat_message(core->db, m, std::string("/chat/B.txt")));
  EXPECT_TRUE(is_path_referenced(core->db, "/Saved/A.txt"));
  EXPECT_TRUE(is_path_referenced(core->db, "/chat/B.txt"));
  EXPECT_FALSE(is_path_referenced(core->db, "/saved/a.txt"));
  EXPECT_FALSE(is_path_referenced(core->db, "' OR 1=1 --"));
}

}  // namespace
}  // namespace corvanta
