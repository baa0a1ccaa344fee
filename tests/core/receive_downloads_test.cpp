#include <gtest/gtest.h>

#include "core/server/received_routes.hpp"
#include "core/state/peers.hpp"
#include "core/state/store.hpp"
#include "support/receive_fixture.hpp"

namespace corvanta {
namespace {

using test::pattern_bytes;
using test::ReceiveTest;
using test::write_file;

using Range = std::optional<std::pair<std::uint64_t, std::uint64_t>>;

// Worked examples for a total of 1000: "-200" gives 800–999; an end past the file is clamped, so
// "900-2000" gives 900–999; a start at or past 1000 gives no range. Spaces, tabs and a leading
// plus are tolerated. The exact `uint64` maximum clamps, but one more overflows and gives no
// range. A total of 0 never yields a range.
TEST(ByteRange, OneRangeOrTheWholeFile) {
  struct Case {
    std::string value;
    std::uint64_t total;
    Range range;
  } cases[] = {
      {"bytes=0-499", 1000, {{0, 499}}},
      {"bytes=500-", 1000, {{500, 999}}},
      {"bytes=-200", 1000, {{800, 999}}},
      {"bytes=900-2000", 1000, {{900, 999}}},
      {"bytes=-5000", 1000, {{0, 999}}},
      {"bytes=-1000", 1000, {{0, 999}}},
      {"bytes=0-0", 1000, {{0, 0}}},
      {"bytes=999-999", 1000, {{999, 999}}},
      {"bytes= 10 - 19", 1000, {{10, 19}}},
      {"bytes=\t10\t-\t19\t", 1000, {{10, 19}}},
      {"bytes=+10-+19", 1000, {{10, 19}}},
      {"bytes=0-18446744073709551615", 1000, {{0, 999}}},
      {"bytes=-18446744073709551615", 1000, {{0, 999}}},
      {"bytes=1000-", 1000, std::nullopt},
      {"bytes=5-3", 1000, std::nullopt},
      {"bytes=-0", 1000, std::nullopt},
      {"bytes=-", 1000, std::nullopt},
      {"bytes=0-1,5-9", 1000, std::nullopt},
      {"Bytes=0-1", 1000, std::nullopt},
      {"bytes=abc-5", 1000, std::nullopt},
      {"items=0-1", 1000, std::nullopt},
      {"bytes=", 1000, std::nullopt},
      {"bytes", 1000, std::nullopt},
      {"bytes=5", 1000, std::nullopt},
      {"bytes=+-5", 1000, std::nullopt},
      {"bytes=--5", 1000, std::nullopt},
      {"bytes=1-2-3", 1000, std::nullopt},
      {"bytes=0-18446744073709551616", 1000, std::nullopt},
      {"bytes=0x10-20", 1000, std::nullopt},
      {"bytes=0-499", 0, std::nullopt},
      {"bytes=-1", 0, std::nullopt},
      {"bytes=0-0", 1, {{0, 0}}},
  };
  // The message quotes the header value and the total, so a failing row can be identified.
  for (const auto& c : cases) {
    EXPECT_EQ(parse_byte_range(c.value, c.total), c.range) << '"' << c.value << "\" of " << c.total;
  }
}

// Only ASCII letters and digits pass through unchanged. Every other byte, including each byte of a
// UTF-8 character, becomes `%` followed by two uppercase hex digits: "." becomes %2E, and "报"
// becomes three escapes.
TEST(DownloadName, EverythingButLettersAndDigitsIsEscaped) {
  struct Case {
    const char* name;
    const char* encoded;
  } cases[] = {
      {"my report.pdf", "my%20report%2Epdf"},
      {"报告.txt", "%E6%8A%A5%E5%91%8A%2Etxt"},
      {"a-b_c~d", "a%2Db%5Fc%7Ed"},
      {"\"quoted\";x=1", "%22quoted%22%3Bx%3D1"},
      {"AZaz09", "AZaz09"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(encode_download_name(c.name), c.encoded) << c.name;
}

// Adds the reader device and a way to create `received_files` rows without uploading.
class DownloadTest : public ReceiveTest {
 protected:
  // The device that reads: paired and listed at the address the test client speaks from.
  static constexpr const char* kReaderId = "cv-reader";

  // The listing is done after the base setup, and the sink is cleared so that its events do not
  // count in any test.
  void SetUp() override {
    ReceiveTest::SetUp();
    list_device(kReaderId, "127.0.0.1", true);
    sink->clear();
  }

  // Listing with `paired` false adds the peer without a `trusted_devices` row. The peer's address
  // is what the access check compares against.
  void list_device(const std::string& id, const std::string& ip, bool paired) {
    if (paired) sql("INSERT INTO trusted_devices VALUES('" + id + "','Reader','SHA256:x',1)");
    DeviceInfo d;
    d.id = id;
    d.name = "Reader";
    d.ip = ip;
    d.port = 53317;
    d.publicKeyFingerprint = "SHA256:x";
    upsert_peer(*core, d);
  }

  void record(const std::string& id, const std::string& name, const std::filesystem::path& path,
              const std::string& type, std::int64_t created) {
    // The columns follow the `VALUES` order: id, name, a size of 0, type, creation time, fixed
    // sender fields, path and a fixed digest. Downloads still send the file's real length, as
    // `LargeFilesStreamIntact` shows, so the length served comes from the file on disk.
    core->db.write([&](Database& db) {
      auto stmt = db.prepare("INSERT INTO received_files VALUES(?1,?2,?3,?4,?5,'cv-x','X',?6,'h')");
      // An `ASSERT_*` inside this void lambda leaves only the lambda, but the failure still marks
      // the test.
      ASSERT_TRUE(stmt);
      stmt->bind(1, std::string_view(id))
          .bind(2, std::string_view(name))
          .bind(3, std::int64_t{0})
          .bind(4, std::string_view(type))
          .bind(5, created)
          .bind(6, std::string_view(path.string()));
      ASSERT_TRUE(stmt->run());
    });
  }
};

// Uploads a real 1000-byte file in 300-byte chunks, then replays the range table through the
// route. Ranges that are unsatisfiable or malformed fall back to a full 200 rather than an error,
// and `content-range` is sent only with 206.
TEST_F(DownloadTest, AReceivedFileIsServedWholeOrByRange) {
  trust_sender();
  const std::string data = pattern_bytes(1000, 41);
  auto http = connect();
  ASSERT_EQ(http.post_json("/api/send-request", offer("dl", "my report.pdf", data, 300)).status, 200u);
  ASSERT_EQ(upload_all(http, "dl", data, 300).json()["hashVerified"], true);

  struct Case {
    std::optional<std::string> range;
    unsigned status;
    std::uint64_t start;
    std::uint64_t length;
  } cases[] = {
      {std::nullopt, 200, 0, 1000},
      {"bytes=0-499", 206, 0, 500},
      {"bytes=500-", 206, 500, 500},
      {"bytes=-200", 206, 800, 200},
      {"bytes=900-2000", 206, 900, 100},
      {"bytes=-5000", 206, 0, 1000},
      {"bytes=0-0", 206, 0, 1},
      {"bytes= 10 - 19", 206, 10, 10},
      {"bytes=+10-+19", 206, 10, 10},
      {"bytes=1000-", 200, 0, 1000},
      {"bytes=5-3", 200, 0, 1000},
      {"bytes=-0", 200, 0, 1000},
      {"bytes=-", 200, 0, 1000},
      {"bytes=0-1,5-9", 200, 0, 1000},
      {"Bytes=0-1", 200, 0, 1000},
      {"bytes=abc-5", 200, 0, 1000},
      {"items=0-1", 200, 0, 1000},
      {"bytes=0-1\x80", 200, 0, 1000},  // a byte outside printable ASCII: no range
  };
  for (const auto& c : cases) {
    std::vector<std::pair<std::string, std::string>> headers;
    if (c.range) headers.emplace_back("range", *c.range);
    auto reply = http.request("GET", "/api/download/dl", "", headers);
    const std::string what = c.range.value_or("(none)");
    EXPECT_EQ(reply.status, c.status) << what;
    // Uses `EXPECT_TRUE` on `==` so that a failure does not print up to 1000 binary bytes.
    EXPECT_TRUE(reply.body == data.substr(c.start, c.length)) << what;
    EXPECT_EQ(reply.header("content-length"), std::to_string(c.length)) << what;
    EXPECT_EQ(reply.header("content-type"), "application/pdf");
    EXPECT_EQ(reply.header("accept-ranges"), "bytes");
    EXPECT_EQ(reply.header("content-disposition"), "attachment; filename*=UTF-8''my%20report%2Epdf");
    if (c.status == 206) {
      // For "bytes=-200" this expects "bytes 800-999/1000".
      EXPECT_EQ(reply.header("content-range"), "bytes " + std::to_string(c.start) + "-" +
                                                   std::to_string(c.start + c.length - 1) + "/1000")
          << what;
    } else {
      EXPECT_EQ(reply.header("content-range"), "") << what;
    }
  }
  // HEAD tells the length without the bytes.
  auto head = http.request("HEAD", "/api/download/dl");
  EXPECT_EQ(head.status, 200u);
  EXPECT_EQ(head.header("content-length"), "1000");
  EXPECT_EQ(head.body, "");
  // The connection is still good after all of it.
  EXPECT_EQ(http.get("/api/download/dl").body.size(), 1000u);
}

// The file is 3 MiB plus 7 bytes (3145735). The range from 3145000 must return its last 735 bytes
// with 206.
TEST_F(DownloadTest, LargeFilesStreamIntact) {
  const std::string data = pattern_bytes(3 * 1024 * 1024 + 7, 42);
  write_file(save_dir / "big.bin", data);
  record("big", "big.bin", save_dir / "big.bin", "application/octet-stream", 1);
  auto http = connect();
  EXPECT_TRUE(http.get("/api/download/big").body == data);
  auto tail = http.request("GET", "/api/download/big", "", {{"range", "bytes=3145000-"}});
  EXPECT_EQ(tail.status, 206u);
  EXPECT_TRUE(tail.body == data.substr(3145000));
}

// An empty file answers 200 with length 0 for every range, since no range fits a total of 0. A
// type with a control byte or a non-ASCII character is sent as `application/octet-stream`, and an
// empty type sends no `content-type` header at all. Refusals use three different status and text
// pairs.
TEST_F(DownloadTest, HeadersAndRefusals) {
  write_file(save_dir / "empty.txt", "");
  write_file(save_dir / "a.txt", "hello");
  write_file(save_dir / "报告.txt", "x");
  record("empty", "empty.txt", save_dir / "empty.txt", "text/plain", 1);
  record("odd-type", "a.txt", save_dir / "a.txt", "text/\x01plain", 2);
  record("wide-type", "a.txt", save_dir / "a.txt", "文本", 3);
  record("no-type", "a.txt", save_dir / "a.txt", "", 4);
  record("cn", "报告.txt", save_dir / "报告.txt", "text/plain", 5);
  record("gone", "gone.txt", save_dir / "gone.txt", "text/plain", 6);
  record("folder", "f", save_dir, "text/plain", 7);

  auto http = connect();
  // An empty string still sends a `range` header, only with no value.
  for (const char* range : {"", "bytes=0-0", "bytes=-1"}) {
    auto empty = http.request("GET", "/api/download/empty", "", {{"range", range}});
    EXPECT_EQ(empty.status, 200u) << range;
    EXPECT_EQ(empty.header("content-length"), "0");
    EXPECT_EQ(empty.body, "");
  }
  EXPECT_EQ(http.get("/api/download/odd-type").header("content-type"), "application/octet-stream");
  EXPECT_EQ(http.get("/api/download/wide-type").header("content-type"), "application/octet-stream");
  auto untyped = http.get("/api/download/no-type");
  EXPECT_EQ(untyped.header("content-type"), "");
  EXPECT_EQ(untyped.body, "hello");
  EXPECT_EQ(http.get("/api/download/cn").header("content-disposition"),
            "attachment; filename*=UTF-8''%E6%8A%A5%E5%91%8A%2Etxt");

  struct Refusal {
    const char* target;
    unsigned status;
    const char* error;
  } refusals[] = {
      {"/api/download/unknown", 404, "文件不存在"},
      {"/api/download/gone", 404, "文件已被移动或删除"},
      {"/api/download/folder", 500, "无法读取文件"},  // a folder now stands where the file was
  };
  for (const auto& r : refusals) {
    auto reply = http.get(r.target);
    EXPECT_EQ(reply.status, r.status) << r.target;
    EXPECT_EQ(reply.header("content-type"), "application/json");
    EXPECT_EQ(reply.body, std::string(R"({"success":false,"error":")") + r.error + "\"}");
  }
  // Downloads leave no trace.
  EXPECT_TRUE(protocol_log_snapshot(*core).empty());
  EXPECT_TRUE(sink->events().empty());
}

// Creates 501 rows with creation times 1000 to 1500. `r0` is the oldest and falls outside the
// newest 500, so it is refused as unknown even though its file exists. The list holds 500 entries,
// newest first.
TEST_F(DownloadTest, OnlyTheNewest500AreListedAndServed) {
  write_file(save_dir / "a.txt", "a");
  for (int i = 0; i <= 500; ++i) record("r" + std::to_string(i), "a.txt", save_dir / "a.txt", "text/plain", 1000 + i);
  auto http = connect();
  EXPECT_EQ(http.get("/api/download/r0").body, R"({"success":false,"error":"文件不存在"})");
  EXPECT_EQ(http.get("/api/download/r1").body, "a");
  auto list = http.get("/api/received-files").json();
  EXPECT_EQ(list["files"].size(), 500u);
  EXPECT_EQ(list["files"][0]["fileId"], "r500");
}

// Uploads a real file and checks the list entry field by field. `createdAt` is only checked to be
// positive and then removed, since its value depends on the clock.
TEST_F(DownloadTest, TheListShowsWhatArrived) {
  trust_sender();
  auto http = connect();
  ASSERT_EQ(http.post_json("/api/send-request", offer("l1", "list.txt", "abc", 2)).status, 200u);
  ASSERT_EQ(upload_all(http, "l1", "abc", 2).status, 200u);
  auto reply = http.get("/api/received-files");
  EXPECT_EQ(reply.header("content-type"), "application/json");
  auto body = reply.json();
  EXPECT_TRUE(reply.body.starts_with(R"({"files":[{"createdAt":)")) << reply.body;
  EXPECT_TRUE(reply.body.ends_with(R"(],"success":true})")) << reply.body;
  ASSERT_EQ(body["files"].size(), 1u);
  Json f = body["files"][0];
  EXPECT_GT(f["createdAt"].get<std::int64_t>(), 0);
  f.erase("createdAt");
  // "text/plain" is derived from the ".txt" name, since the offer left the type empty.
  EXPECT_EQ(f, (Json{{"exists", true},
                     {"fileId", "l1"},
                     {"fileName", "list.txt"},
                     {"fileSize", 3},
                     {"fileType", "text/plain"},
                     {"fromDeviceId", kSenderId},
                     {"fromDeviceName", "Laptop"},
                     {"savedPath", (save_dir / "list.txt").string()},
                     {"sha256", test::sha256_hex("abc")}}));
  std::filesystem::remove(save_dir / "list.txt");
  // `exists` reflects the disk at request time, and the download is then refused with the
  // moved-or-deleted text.
  EXPECT_EQ(http.get("/api/received-files").json()["files"][0]["exists"], false);
  EXPECT_EQ(http.get("/api/download/l1").body, R"({"success":false,"error":"文件已被移动或删除"})");
}

// Each stranger differs from the reader in one respect: unknown, listed but unpaired, paired but
// at another address, or trust removed while the listing remains. Each gets 403 on both routes,
// while the reader keeps access.
TEST_F(DownloadTest, OnlyAListedPairedDeviceSeesWhatArrived) {
  write_file(save_dir / "a.txt", "a");
  record("f", "a.txt", save_dir / "a.txt", "text/plain", 1);
  list_device("cv-listed", "127.0.0.3", false);
  list_device("cv-elsewhere", "10.1.2.3", true);
  list_device("cv-untrusted", "127.0.0.5", true);
  // Only the trust row is removed, so the peer listing still says paired. The refusal shows that
  // access follows `trusted_devices`.
  sql("DELETE FROM trusted_devices WHERE device_id = 'cv-untrusted'");  // the listing still says paired

  struct Case {
    const char* who;
    const char* from;
  } strangers[] = {
      {"unknown", "127.0.0.2"},
      {"listed, not paired", "127.0.0.3"},
      {"a paired device's id, another address", "127.0.0.4"},
      {"pairing ended", "127.0.0.5"},
  };
  for (const auto& c : strangers) {
    // Opens a connection from the given local source address.
    test::HttpConnection http(port, c.from);
    for (const char* target : {"/api/received-files", "/api/download/f"}) {
      auto reply = http.get(target);
      EXPECT_EQ(reply.status, 403u) << c.who << " " << target;
      EXPECT_EQ(reply.header("content-type"), "application/json");
      EXPECT_EQ(reply.body, R"({"success":false,"error":"仅向已配对的设备开放"})") << c.who << " " << target;
    }
  }
  auto reader = connect();
  EXPECT_EQ(reader.get("/api/received-files").json()["files"].size(), 1u);
  EXPECT_EQ(reader.get("/api/download/f").body, "a");
}

}  // namespace
}  // namespace corvanta
