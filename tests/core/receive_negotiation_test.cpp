/*
 * Tests how an offer to `/api/send-request` is judged and prepared. It covers `sanitize_file_name`
 * on its own, then request parsing, digest and chunk size checks, refused names, fingerprint
 * pinning, the addressee check, trust-based acceptance, the task's shape, resuming, stale
 * temporary files, the storage check, bounds on offers awaiting the user, and keeping ids and
 * names inside their folders. Tests build bodies with the fixture's `offer` and `offer_sized`,
 * post them, then inspect the reply, the session, the temporary file, log entries, events and
 * peers.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cctype>
#include <limits>

#include "core/server/receive.hpp"
#include "core/state/peers.hpp"
#include "support/receive_fixture.hpp"

namespace corvanta {
namespace {

using test::ReceiveTest;
using test::files_under;
using test::HttpConnection;
using test::pattern_bytes;
using test::read_file;
using test::sha256_hex;
using test::write_file;

// Concatenates `unit` `n` times; it is used to build multibyte names of a known byte length.
std::string repeat(std::string_view unit, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += unit;
  return out;
}

// Worked lengths under the 255-byte limit: `long_txt` (300 bytes) keeps 251 "a"s plus ".txt".
// `wide` (258 bytes, three per character) drops to 85 characters, 255 bytes. For `wide_stem`, 84
// characters plus ".txt" would be 256 bytes, so 83 are kept (253 bytes). `long_ext` has an
// extension too long to keep, so it is simply cut to its first 255 bytes.
TEST(SanitizeFileName, ReducesToOneSafeNameOrRefuses) {
  const std::string long_txt = std::string(296, 'a') + ".txt";                 // 300 bytes
  const std::string long_ext = std::string(10, 'b') + "." + std::string(289, 'c');  // extension of 290 bytes
  const std::string wide = repeat("文", 86);                                    // 258 bytes
  const std::string wide_stem = repeat("文", 100) + ".txt";                     // 304 bytes
  struct Case {
    std::string announced;
    std::string name;     // the name kept, or
    std::string refusal;  // the refusal text
  } cases[] = {
      {"..\\..\\notes.txt", "notes.txt", ""},
      {"a/b/notes.txt", "notes.txt", ""},
      {"  report.pdf  ", "report.pdf", ""},
      {"\xE3\x80\x80report.pdf\xE3\x80\x80", "report.pdf", ""},  // ideographic spaces
      {"", "", "非法文件名: "},
      {".", "", "非法文件名: ."},
      {"..", "", "非法文件名: .."},
      {"...", "", "非法文件名: ..."},
      {"dir/", "", "非法文件名: dir/"},
      {"a\\b\\", "", "非法文件名: a\\b\\"},
      {"   ", "", "非法文件名:    "},
      {". . .", "", "非法文件名: . . ."},
      {"what?.txt", "what_.txt", ""},
      {"a\"*:<>|b.txt", "a______b.txt", ""},
      {"a\tb.txt", "ab.txt", ""},
      {"a\x01\x1f\x7f" "b.txt", "ab.txt", ""},
      {"a\xC2\x85\xC2\x9F" "b.txt", "ab.txt", ""},  // C1 controls inside the name
      {"name. . .", "name", ""},
      {"name.txt. ", "name.txt", ""},
      {"con.txt", "", "文件名使用了系统保留字: con.txt"},
      {"Com1.tar.gz", "", "文件名使用了系统保留字: Com1.tar.gz"},
      {"lpt9", "", "文件名使用了系统保留字: lpt9"},
      {"NUL", "", "文件名使用了系统保留字: NUL"},
      {"aux.", "", "文件名使用了系统保留字: aux"},
      {"dir/prn.md", "", "文件名使用了系统保留字: prn.md"},
      {"COM0.txt", "COM0.txt", ""},
      {"CONSOLE.txt", "CONSOLE.txt", ""},
      {"xcon.txt", "xcon.txt", ""},
      {".con", ".con", ""},
      {"LPT10", "LPT10", ""},
      {long_txt, std::string(251, 'a') + ".txt", ""},
      {long_ext, long_ext.substr(0, 255), ""},
      {wide, repeat("文", 85), ""},
      {wide_stem, repeat("文", 83) + ".txt", ""},  // the stem is cut at a character boundary
      {std::string(255, 'z'), std::string(255, 'z'), ""},
  };
  // The result is either a name or an error whose `full()` text is the refusal.
  for (const auto& c : cases) {
    auto r = sanitize_file_name(c.announced);
    if (c.refusal.empty()) {
      ASSERT_TRUE(r) << c.announced << ": " << r.error().full();
      EXPECT_EQ(*r, c.name) << c.announced;
      // Every kept name must also be at most 255 bytes and valid UTF-8.
      EXPECT_LE(r->size(), 255u);
      EXPECT_TRUE(is_valid_utf8(*r));
    } else {
      ASSERT_FALSE(r) << c.announced << " -> " << *r;
      EXPECT_EQ(r.error().full(), c.refusal);
    }
  }
}

// A send-request body as text, so that malformed bodies can be written too.
std::string text_of(const Json& v) { return v.dump(); }

// The body is judged in layers. A content type other than `application/json` or a `+json` suffix
// (case-insensitive, parameters allowed) gets 415. Broken JSON gets 400. A wrong shape gets 422: a
// duplicate key, a missing required field, a wrong type, a negative or fractional size, or a size
// over `uint64`. `fileType` may be absent, unknown keys are ignored, and an 8-element array is
// read by position.
TEST_F(ReceiveTest, SendRequestBodyIsReadStrictly) {
  const std::string data = "0123456789";
  auto good = [&](const std::string& id) { return offer(id, "notes.txt", data, 4); };
  auto without = [&](const std::string& id, const char* key) {
    auto v = good(id);
    v.erase(key);
    return text_of(v);
  };
  auto with = [&](const std::string& id, const char* key, Json value) {
    auto v = good(id);
    v[key] = std::move(value);
    return text_of(v);
  };
  // Keeps the first `keep` fields in the listed order, so 7 elements drop `toDeviceId`.
  auto as_array = [&](const std::string& id, std::size_t keep) {
    auto v = good(id);
    Json a = Json::array();
    for (const char* k : {"fileId", "fileName", "fileSize", "fileType", "sha256", "chunkSize", "fromDevice", "toDeviceId"}) {
      if (a.size() < keep) a.push_back(v[k]);
    }
    return text_of(a);
  };
  // A sender object with its `port` removed, which the parser must reject.
  Json no_port = sender();
  no_port.erase("port");

  constexpr const char* kJson = "application/json";
  struct Case {
    const char* id;
    std::optional<std::string> content_type;
    std::string body;
    unsigned status;
    std::string body_start;  // the whole plain text, or its fixed start
  } cases[] = {
      {"ct-none", std::nullopt, text_of(good("ct-none")), 415, "Expected request with `Content-Type: application/json`"},
      {"ct-text", "text/plain", text_of(good("ct-text")), 415, "Expected request with `Content-Type: application/json`"},
      {"ct-suffix", "application/vnd.peer+json", text_of(good("ct-suffix")), 200, "{"},
      {"ct-charset", "Application/JSON; charset=utf-8", text_of(good("ct-charset")), 200, "{"},
      {"not-json", kJson, "{\"fileId\":", 400, "Failed to parse the request body as JSON: "},
      {"trailing", kJson, text_of(good("trailing")) + "x", 400, "Failed to parse the request body as JSON: "},
      {"twice", kJson, "{\"fileId\":\"twice\"," + text_of(good("twice")).substr(1), 422,
       "Failed to deserialize the JSON body into the target type: "},
      {"no-sha", kJson, without("no-sha", "sha256"), 422, "Failed to deserialize the JSON body into the target type: "},
      {"no-to", kJson, without("no-to", "toDeviceId"), 422, "Failed to deserialize the JSON body into the target type: "},
      {"size-text", kJson, with("size-text", "fileSize", "10"), 422, "Failed to deserialize the JSON body into the target type: "},
      {"size-neg", kJson, with("size-neg", "fileSize", -1), 422, "Failed to deserialize the JSON body into the target type: "},
      {"size-frac", kJson, with("size-frac", "fileSize", 1.5), 422, "Failed to deserialize the JSON body into the target type: "},
      {"size-big", kJson, "{\"fileSize\":18446744073709551616," + without("size-big", "fileSize").substr(1), 422,
       "Failed to deserialize the JSON body into the target type: "},
      {"type-null", kJson, with("type-null", "fileType", nullptr), 422, "Failed to deserialize the JSON body into the target type: "},
      {"dev-port", kJson, with("dev-port", "fromDevice", no_port), 422, "Failed to deserialize the JSON body into the target type: "},
      {"array7", kJson, as_array("array7", 7), 422, "Failed to deserialize the JSON body into the target type: "},
      {"scalar", kJson, "42", 422, "Failed to deserialize the JSON body into the target type: "},
      {"extra", kJson, with("extra", "note", "hello"), 200, "{"},
      {"no-type", kJson, without("no-type", "fileType"), 200, "{"},
      {"array", kJson, as_array("array", 8), 200, "{"},
  };
  // One connection carries all cases, so refusals must leave it usable.
  auto http = connect();
  for (const auto& c : cases) {
    std::vector<std::pair<std::string, std::string>> headers;
    if (c.content_type) headers.emplace_back("content-type", *c.content_type);
    auto reply = http.request("POST", "/api/send-request", c.body, headers);
    EXPECT_EQ(reply.status, c.status) << c.id << ": " << reply.body;
    EXPECT_TRUE(reply.body.starts_with(c.body_start)) << c.id << ": " << reply.body;
    if (c.status == 200) {
      EXPECT_EQ(reply.json()["fileId"], c.id);
      EXPECT_TRUE(session(c.id)) << c.id;
    } else {
      // Refusals are plain text, not JSON, and leave no session or temporary file.
      EXPECT_EQ(reply.header("content-type").find("json"), std::string::npos) << c.id << ": refusals are plain text";
      EXPECT_FALSE(session(c.id)) << c.id;
      EXPECT_FALSE(std::filesystem::exists(temp_of(c.id))) << c.id;
    }
  }
  // Body refusals happen before the handler: no log entry for any of them.
  EXPECT_EQ(log_entries("POST /api/send-request").size(), 5u);
}

// The digest must be exactly 64 lowercase hex characters. The chunk size must lie from 1 to
// 8388608 (8 MiB) inclusive, and both ends are accepted.
TEST_F(ReceiveTest, DigestAndChunkSizeAreChecked) {
  const std::string good = sha256_hex("x");
  std::string upper = good;
  // A lowercase hex digest never holds an uppercase letter, so this one is malformed only by case.
  upper[10] = 'A';
  struct Case {
    std::string sha;
    std::uint64_t chunk;
    unsigned status;
    const char* error;
  } cases[] = {
      {upper, 1024, 400, "缺少合法的 sha256（必须是 64 位小写十六进制）"},
      {good.substr(0, 63), 1024, 400, "缺少合法的 sha256（必须是 64 位小写十六进制）"},
      {good + "0", 1024, 400, "缺少合法的 sha256（必须是 64 位小写十六进制）"},
      {std::string(63, 'a') + "g", 1024, 400, "缺少合法的 sha256（必须是 64 位小写十六进制）"},
      {"", 1024, 400, "缺少合法的 sha256（必须是 64 位小写十六进制）"},
      {good, 0, 400, "chunkSize 非法"},
      {good, 8388609, 400, "chunkSize 非法"},
      {good, std::numeric_limits<std::uint64_t>::max(), 400, "chunkSize 非法"},
      {good, 8388608, 200, nullptr},
      {good, 1, 200, nullptr},
  };
  auto http = connect();
  int n = 0;
  for (const auto& c : cases) {
    const std::string id = "d" + std::to_string(n++);
    // Each case uses its own id so that a refused one cannot collide with an earlier accepted one.
    auto reply = http.post_json("/api/send-request", offer_sized(id, "x.bin", 1, c.sha, c.chunk));
    EXPECT_EQ(reply.status, c.status) << id << ": " << reply.body;
    if (c.error) {
      EXPECT_EQ(reply.body, std::string(R"({"success":false,"error":")") + c.error + "\"}");
      EXPECT_FALSE(session(id));
    } else {
      EXPECT_EQ(reply.json()["chunkSize"], c.chunk);
    }
  }
  // Refused digests and chunk sizes leave no log entry; the two accepted ones do.
  EXPECT_EQ(log_entries("POST /api/send-request").size(), 2u);
}

TEST_F(ReceiveTest, RefusedNamesAreLoggedWithTheAddressOnly) {
  struct Case {
    const char* name;
    const char* error;
  } cases[] = {
      {"..", "非法文件名: .."},
      {"", "非法文件名: "},
      {"folder/", "非法文件名: folder/"},
      {"con.txt", "文件名使用了系统保留字: con.txt"},
  };
  auto http = connect();
  for (const auto& c : cases) {
    sink->clear();
    auto reply = http.post_json("/api/send-request", offer("bad-name", c.name, "abc", 4));
    EXPECT_EQ(reply.status, 400u);
    EXPECT_EQ(reply.body, std::string(R"({"success":false,"error":")") + c.error + "\"}");
    auto entries = log_entries("POST /api/send-request");
    ASSERT_FALSE(entries.empty());
    EXPECT_EQ(entries.front().summary, std::string("拒绝非法文件名: ") + c.error);
    EXPECT_EQ(entries.front().status, "ERROR");
    EXPECT_EQ(entries.front().fromEndpoint, "127.0.0.1");
    EXPECT_FALSE(session("bad-name"));
    EXPECT_TRUE(event_names().empty());
  }
  EXPECT_TRUE(files_under(core->temp_dir).empty());
}

// The two ids exercise both kinds of trusted id. Presenting a fingerprint other than the pinned
// one gives a 403 that names the id, the pinned value and the presented value. The peer list, the
// sessions, the log, the sink and the temp folder all stay as they were.
TEST_F(ReceiveTest, PinnedFingerprintMismatchIsRefusedAndTouchesNothing) {
  // A trusted id of no set form, and the key-derived "cv-" id.
  sql("INSERT INTO trusted_devices VALUES('laptop-1','Laptop','SHA256:1111',1)");
  trust_sender();
  const auto peers_before = list_peers(*core);
  sink->clear();
  struct Case {
    std::string id;
    std::string pinned;
    std::string presented;
  } cases[] = {
      {"laptop-1", "SHA256:1111", "SHA256:2222"},
      {kSenderId, kSenderFp, "SHA256:0000:31df:a154:a261:626b:f854:046f:d227"},
  };
  auto http = connect();
  for (const auto& c : cases) {
    Json body = offer("pinned", "a.txt", "abc", 4);
    body["fromDevice"]["id"] = c.id;
    body["fromDevice"]["publicKeyFingerprint"] = c.presented;
    auto reply = http.post_json("/api/send-request", body);
    EXPECT_EQ(reply.status, 403u);
    EXPECT_EQ(reply.json()["error"], "设备 " + c.id + " 的公钥指纹已变更（记录 " + c.pinned + " → 当前 " + c.presented +
                                         "），已拒绝连接");
  }
  EXPECT_EQ(list_peers(*core), peers_before);
  EXPECT_FALSE(session("pinned"));
  EXPECT_TRUE(protocol_log_snapshot(*core).empty());
  EXPECT_TRUE(sink->events().empty());
  EXPECT_FALSE(std::filesystem::exists(temp_of("pinned")));
}

// `toDeviceId` must equal this device's id exactly. Another id, an empty one, a case-changed one
// and one with a trailing space are each refused with 403 and one ERROR entry naming the sender
// and the target. No peer is recorded, even though the sender is trusted.
TEST_F(ReceiveTest, OfferForAnotherDeviceIsRefusedAndTouchesNothing) {
  // Paired and auto-accepted: only the addressee decides. Not listed yet, so that recording the
  // sender shows.
  sql(std::string("INSERT INTO trusted_devices VALUES('") + kSenderId + "','Laptop','" + kSenderFp + "',1)");
  std::string other_case = core->device_id;
  // Upper-casing the real id gives a value that differs only in case.
  for (auto& c : other_case) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const std::string to_ids[] = {
      "cv-d0d0d0d0d0d0d0d0d0d0d0d0d0d0d0d0d0d0d0d0d0d0d0d0d0d0d0d0d0d0d0d0",  // another device
      "",
      other_case,
      core->device_id + " ",
  };
  auto http = connect();
  for (const auto& to : to_ids) {
    SCOPED_TRACE(to);
    reset_protocol_log(*core);
    sink->clear();
    Json body = offer("elsewhere", "notes.txt", "0123456789", 4);
    body["toDeviceId"] = to;
    auto reply = http.post_json("/api/send-request", body);
    EXPECT_EQ(reply.status, 403u);
    EXPECT_EQ(reply.json()["error"], "文件请求的接收方是 " + to + "，不是本设备（" + core->device_id + "），已拒绝");
    auto entries = log_entries("POST /api/send-request");
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].summary, "拒绝 Laptop 发给其他设备的文件请求: notes.txt（toDeviceId=" + to + "）");
    EXPECT_EQ(entries[0].status, "ERROR");
    EXPECT_EQ(entries[0].fromEndpoint, "127.0.0.1");
    EXPECT_TRUE(event_names().empty());
  }
  EXPECT_FALSE(session("elsewhere"));
  EXPECT_TRUE(list_peers(*core).empty());
  EXPECT_TRUE(files_under(core->temp_dir).empty());
}

// An offer is accepted at once only if the sender is trusted and `autoAcceptTrusted` is on;
// otherwise it waits as pending. `totalChunks` for 10 bytes in chunks of 4 is 3 (4+4+2). A pending
// offer adds an `incoming-request` event after `transfer-progress`.
TEST_F(ReceiveTest, AcceptanceDependsOnTrustAndTheSetting) {
  struct Case {
    bool trusted;
    bool auto_accept;
    bool accepted;
  } cases[] = {{true, true, true}, {true, false, false}, {false, true, false}};
  const std::string data = "0123456789";
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(n);
    sql("DELETE FROM trusted_devices");
    if (c.trusted) trust_sender();
    core->config.write([&](AppConfig& cfg) { cfg.autoAcceptTrusted = c.auto_accept; });
    reset_protocol_log(*core);
    sink->clear();
    const std::string id = "acc" + std::to_string(n++);
    auto http = connect();
    auto reply = http.post_json("/api/send-request", offer(id, "notes.txt", data, 4));
    ASSERT_EQ(reply.status, 200u) << reply.body;
    const std::string status = c.accepted ? "transferring" : "pending";
    EXPECT_EQ(reply.header("content-type"), "application/json");
    // The whole reply is compared, so the key order shown is part of what is checked.
    EXPECT_EQ(reply.body, R"({"success":true,"fileId":")" + id + R"(","accepted":)" + (c.accepted ? "true" : "false") +
                              R"(,"offset":0,"chunkSize":4,"totalChunks":3,"status":")" + status + "\"}");

    auto entries = log_entries("POST /api/send-request");
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].status, c.accepted ? "OK" : "PENDING");
    EXPECT_EQ(entries[0].summary,
              std::string("Laptop 请求发送 notes.txt (10 字节)，断点 offset=0") + (c.accepted ? "" : "，等待人工确认"));
    EXPECT_TRUE(entries[0].fromEndpoint.starts_with("127.0.0.1:")) << entries[0].fromEndpoint;
    // `details` lists its keys alphabetically and carries the announced digest.
    EXPECT_EQ(entries[0].details,
              R"({"chunkSize":4,"fileId":")" + id + R"(","sha256":")" + sha256_hex(data) + R"(","totalChunks":3})");

    auto events = task_events();
    ASSERT_EQ(events.size(), c.accepted ? 1u : 2u);
    EXPECT_EQ(events[0].first, "transfer-progress");
    if (!c.accepted) {
      EXPECT_EQ(events[1].first, "incoming-request");
    }
    for (const auto& [name, task] : events) {
      EXPECT_EQ(task["status"], status);
      EXPECT_EQ(task["direction"], "download");
      EXPECT_EQ(task["fileId"], id);
      EXPECT_EQ(task["fromDeviceId"], kSenderId);
      EXPECT_EQ(task["fromDeviceName"], "Laptop");
      EXPECT_EQ(task["toDeviceId"], core->device_id);
      EXPECT_EQ(task["speedBps"], 0);
    }
    // The sender is recorded with the address it came from, not the one it claimed.
    auto peer = get_peer(*core, kSenderId);
    ASSERT_TRUE(peer);
    EXPECT_EQ(peer->ip, "127.0.0.1");
    EXPECT_EQ(peer->isTrusted, c.trusted);
  }
}

// When the type is empty or absent it is derived from the name's extension, regardless of case
// ("photo.JPG" gives image/jpeg), with `application/octet-stream` for ".bin". A given type is
// kept. An empty file still counts one chunk, and size 5 in chunks of 1 gives 5. The temporary
// file is sized to the full length as soon as the offer arrives.
TEST_F(ReceiveTest, TaskShapeFollowsTheOffer) {
  struct Case {
    const char* id;
    const char* name;
    std::optional<std::string> type;  // none: key left out
    std::uint64_t size;
    std::uint64_t chunk;
    std::uint64_t total_chunks;
    const char* stored_type;
  } cases[] = {
      {"empty", "empty.txt", "", 0, 1024, 1, "text/plain"},
      {"ten", "notes.txt", "", 10, 4, 3, "text/plain"},
      {"even", "a.bin", std::nullopt, 8, 4, 2, "application/octet-stream"},
      {"one", "photo.JPG", std::nullopt, 1, 8388608, 1, "image/jpeg"},
      {"pdf", "scan.pdf", "", 5, 1, 5, "application/pdf"},
      {"kept", "notes.txt", "application/pdf", 3, 2, 2, "application/pdf"},
  };
  auto http = connect();
  for (const auto& c : cases) {
    // The digest is of `size` zero bytes; nothing is uploaded, so only its format matters here.
    Json body = offer_sized(c.id, c.name, c.size, sha256_hex(std::string(c.size, '\0')), c.chunk);
    if (c.type) body["fileType"] = *c.type;
    else body.erase("fileType");
    auto reply = http.post_json("/api/send-request", body);
    ASSERT_EQ(reply.status, 200u) << c.id << ": " << reply.body;
    EXPECT_EQ(reply.json()["totalChunks"], c.total_chunks) << c.id;
    EXPECT_EQ(reply.json()["offset"], 0) << c.id;

    auto status = http.get(std::string("/api/status/") + c.id);
    ASSERT_EQ(status.status, 200u);
    EXPECT_TRUE(status.body.starts_with("{\"session\":")) << status.body;
    Json task = status.json()["session"];
    EXPECT_EQ(status.json()["success"], true);
    EXPECT_EQ(task["fileType"], c.stored_type) << c.id;
    EXPECT_EQ(task["totalChunks"], c.total_chunks) << c.id;
    EXPECT_EQ(task["fileSize"], c.size);
    EXPECT_EQ(task["status"], "pending");
    EXPECT_EQ(task["direction"], "download");
    EXPECT_FALSE(task.contains("error"));
    EXPECT_FALSE(task.contains("localPath"));
    // The temporary file has the announced size before any chunk arrives.
    EXPECT_EQ(std::filesystem::file_size(temp_of(c.id)), c.size) << "pre-sized at once";
  }
}

// A repeated offer resumes only when the name, size and digest all match. It then keeps the 5 MiB
// already received, its `createdAt` and its place in the list. Any mismatch starts a new file
// whose first 5 MiB read back as zeros.
TEST_F(ReceiveTest, SameFileResumesAndAnotherFileStartsOver) {
  trust_sender();
  constexpr std::size_t kMiB = 1024 * 1024;
  const std::string data = pattern_bytes(6 * kMiB + 100, 7);
  const std::string digest = sha256_hex(data);
  struct Case {
    const char* what;
    std::string name;
    std::uint64_t size;
    std::string digest;
    std::uint64_t offset;
  } cases[] = {
      {"same file", "big.bin", data.size(), digest, 5 * kMiB},
      {"another digest", "big.bin", data.size(), sha256_hex("other"), 0},
      {"another size", "big.bin", data.size() + 1, digest, 0},
      {"another name", "other.bin", data.size(), digest, 0},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string id = "resume-" + std::to_string(n++);
    auto http = connect();
    ASSERT_EQ(http.post_json("/api/send-request", offer(id, "big.bin", data, kMiB)).status, 200u);
    // Five 1 MiB chunks are uploaded, so the reply's offset is 5 MiB.
    ASSERT_EQ(upload_all(http, id, data.substr(0, 5 * kMiB), kMiB).json()["offset"], 5 * kMiB);
    const auto first_created = session(id).value().createdAt;

    // The repeated offer uses the same id, changing only the field the case names.
    auto again = http.post_json("/api/send-request", offer_sized(id, c.name, c.size, c.digest, kMiB));
    ASSERT_EQ(again.status, 200u) << again.body;
    EXPECT_EQ(again.json()["offset"], c.offset);
    EXPECT_EQ(again.json()["accepted"], true);
    auto task = session(id);
    ASSERT_TRUE(task);
    // A resumed offer keeps its place in the list (newest first); another file is a new one.
    if (c.offset) {
      EXPECT_EQ(task->createdAt, first_created);
    } else {
      EXPECT_GT(task->createdAt, first_created);
    }
    EXPECT_EQ(task->receivedBytes, c.offset);
    // The completed chunks are the offset divided by the chunk size: 5 MiB / 1 MiB = 5.
    EXPECT_EQ(task->completedChunks, c.offset / kMiB);
    EXPECT_EQ(std::filesystem::file_size(temp_of(id)), c.size);
    const std::string kept = read_file(temp_of(id)).substr(0, 5 * kMiB);
    if (c.offset) {
      EXPECT_TRUE(kept == data.substr(0, 5 * kMiB)) << "the bytes that arrived are kept";
      // The rest completes the same file.
      auto done = upload_all(http, id, data, kMiB, 5 * kMiB);
      EXPECT_EQ(done.json()["hashVerified"], true) << done.body;
    } else {
      EXPECT_TRUE(kept == std::string(5 * kMiB, '\0')) << "the old temporary file was deleted and made anew";
    }
  }
}

// A temporary file left with no session is ignored. The offer starts at 0 whether the leftover is
// shorter, equal or longer, and the final copy matches the 3000 bytes sent even when the leftover
// was 9000.
TEST_F(ReceiveTest, ATemporaryFileWithoutSessionIsNotTrusted) {
  trust_sender();
  const std::string data = pattern_bytes(3000, 3);
  // Left-overs shorter than, as long as and longer than the file announced now.
  struct Case {
    const char* id;
    std::size_t stale;
  } cases[] = {{"stale-short", 1000}, {"stale-same", 3000}, {"stale-long", 9000}};
  auto http = connect();
  for (const auto& c : cases) {
    write_file(temp_of(c.id), std::string(c.stale, 'Z'));
    auto reply = http.post_json("/api/send-request", offer(c.id, std::string(c.id) + ".bin", data, 1024));
    ASSERT_EQ(reply.status, 200u);
    EXPECT_EQ(reply.json()["offset"], 0) << c.id;
    EXPECT_EQ(session(c.id)->receivedBytes, 0u);
    auto done = upload_all(http, c.id, data, 1024);
    EXPECT_EQ(done.json()["hashVerified"], true) << c.id << ": " << done.body;
    EXPECT_EQ(read_file(save_dir / (std::string(c.id) + ".bin")), data) << c.id;
  }
}

// The space needed is the size plus 64 MiB, saturating at the `uint64` maximum. For example, max −
// 64 MiB + 1 would wrap to 0, so it is reported as the maximum. For 2^50 the need is
// 1125899906842624 + 67108864 = 1125899973951488. Each case gets 507 and one log entry, and leaves
// no session or file.
TEST_F(ReceiveTest, SizesBeyondAnyVolumeAreInsufficientStorage) {
  struct Case {
    std::uint64_t size;
    std::string needed;
  } cases[] = {
      {std::numeric_limits<std::uint64_t>::max(), "18446744073709551615"},
      {std::numeric_limits<std::uint64_t>::max() - 67108864 + 1, "18446744073709551615"},  // the sum would wrap to 0
      {1ull << 63, "9223372036854775808" /* + 64 MiB below */},
      {1ull << 50, "1125899973951488"},
  };
  // Computed rather than written out, because 2^63 + 64 MiB has no literal in the table.
  cases[2].needed = std::to_string((1ull << 63) + 67108864);
  auto http = connect();
  int n = 0;
  for (const auto& c : cases) {
    const std::string id = "huge" + std::to_string(n++);
    reset_protocol_log(*core);
    auto reply = http.post_json("/api/send-request", offer_sized(id, "huge.bin", c.size, sha256_hex(""), 1048576));
    EXPECT_EQ(reply.status, 507u) << c.size;
    EXPECT_EQ(reply.body, R"({"success":false,"error":"Insufficient Storage"})");
    auto entries = log_entries("POST /api/send-request");
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].status, "ERROR");
    EXPECT_EQ(entries[0].fromEndpoint, "127.0.0.1");
    EXPECT_TRUE(entries[0].summary.starts_with("磁盘空间不足：需要 " + c.needed + " 字节，可用 "))
        << entries[0].summary;
    EXPECT_FALSE(session(id));
    EXPECT_FALSE(std::filesystem::exists(temp_of(id)));
  }
}

// `st_blocks` counts 512-byte units, so this is the space actually allocated. A failed `stat`
// returns 0.
std::uint64_t allocated_bytes(const std::filesystem::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? static_cast<std::uint64_t>(st.st_blocks) * 512 : 0;
}

// A 64 MiB offer waiting for the user has its full length but under 1 MiB allocated, and no open
// descriptor. After acceptance, the first chunk opens one descriptor and allocates at least the
// full size.
TEST_F(ReceiveTest, ARequestWaitingForTheUserHoldsNoDescriptorAndNoDisk) {
  constexpr std::uint64_t kSize = 64ull * 1024 * 1024;
  const std::string first = pattern_bytes(1024 * 1024, 9);
  auto http = connect();
  auto reply = http.post_json("/api/send-request", offer_sized("wait", "wait.bin", kSize, sha256_hex("x"), 1024 * 1024));
  ASSERT_EQ(reply.status, 200u) << reply.body;
  ASSERT_EQ(reply.json()["status"], "pending");
  EXPECT_EQ(std::filesystem::file_size(temp_of("wait")), kSize);
  EXPECT_EQ(test::open_descriptors(temp_of("wait")), 0u);
  EXPECT_LT(allocated_bytes(temp_of("wait")), 1024 * 1024u) << "space taken before the user said yes";

  // Accepted, its first chunk opens the file and takes its room.
  accept("wait");
  ASSERT_EQ(http.put(upload_target("wait", 0), first).status, 200u);
  EXPECT_EQ(test::open_descriptors(temp_of("wait")), 1u);
  EXPECT_GE(allocated_bytes(temp_of("wait")), kSize);
  EXPECT_TRUE(read_file(temp_of("wait")).substr(0, first.size()) == first);
}

// Offers waiting for the user are bounded per address by `kMaxPendingPerAddress` and in total by
// `kMaxPendingIncoming`. One over either bound gets 429 and leaves the waiting list unchanged.
// Repeating an id already waiting is not a new request, and a trusted sender is accepted even when
// the list is full.
TEST_F(ReceiveTest, RequestsWaitingForTheUserAreBoundedPerAddressAndInAll) {
  const std::string busy = R"({"success":false,"error":"待确认的接收请求过多，请稍后再试"})";
  auto ask = [&](HttpConnection& http, const std::string& id) {
    return http.post_json("/api/send-request", offer(id, id + ".txt", "data", 4));
  };
  auto pending = [&] {
    return core->incoming.read([](const IncomingMap& m) { return m.size(); });
  };

  auto http = connect();
  for (std::size_t i = 0; i < kMaxPendingPerAddress; ++i) {
    auto reply = ask(http, "a" + std::to_string(i));
    ASSERT_EQ(reply.status, 200u) << i << ": " << reply.body;
    ASSERT_EQ(reply.json()["status"], "pending");
  }
  auto refused = ask(http, "a-over");
  EXPECT_EQ(refused.status, 429u);
  EXPECT_EQ(refused.body, busy);
  EXPECT_FALSE(session("a-over"));
  EXPECT_FALSE(std::filesystem::exists(temp_of("a-over")));
  EXPECT_EQ(pending(), kMaxPendingPerAddress) << "the waiting list is left as it was";
  EXPECT_EQ(ask(http, "a0").status, 200u) << "asking again for a listed file is no new request";

  // Other addresses fill the rest, up to the bound on all.
  std::size_t n = pending();
  for (int host = 2; n < kMaxPendingIncoming; ++host) {
    HttpConnection other(port, "127.0.0." + std::to_string(host));
    for (std::size_t i = 0; i < kMaxPendingPerAddress && n < kMaxPendingIncoming; ++i, ++n) {
      auto reply = ask(other, "h" + std::to_string(host) + "-" + std::to_string(i));
      ASSERT_EQ(reply.status, 200u) << reply.body;
    }
  }
  HttpConnection fresh(port, "127.0.0.99");
  EXPECT_EQ(ask(fresh, "over-all").body, busy);
  EXPECT_EQ(pending(), kMaxPendingIncoming);

  // A trusted sender's requests (from where it is known) are accepted at once and wait for nobody.
  trust_sender();
  auto trusted = ask(http, "trusted");
  EXPECT_EQ(trusted.status, 200u);
  EXPECT_EQ(trusted.json()["status"], "transferring");
}

// Ids that are empty, are only dots, contain a separator, a colon or a control character, or are
// 252 characters long are refused with 400. No file appears anywhere under the test folder, and no
// event is emitted. An id of 251 characters, and ids that only look odd, are accepted and get a
// temporary file directly in the temp folder.
TEST_F(ReceiveTest, HostileFileIdsNeverNameAPath) {
  const auto before = files_under(dir.path());
  const std::string refused[] = {"",      ".",        "..",   "../evil", "a/b",         "/abs",
                                 "a\\b",  "..\\evil", "c:x",  "x\ny",    "x\x7f",       "tab\there",
                                 std::string(252, 'i')};
  auto http = connect();
  for (const auto& id : refused) {
    auto reply = http.post_json("/api/send-request", offer(id, "x.txt", "abc", 4));
    EXPECT_EQ(reply.status, 400u) << id;
    EXPECT_EQ(reply.body, R"({"success":false,"error":"非法的 fileId"})") << id;
    EXPECT_FALSE(session(id));
  }
  auto after = files_under(dir.path());
  for (auto it = after.begin(); it != after.end();) {
    // Database files are left out on both sides, since offers may change them.
    it = it->starts_with("data/corvanta.db") ? after.erase(it) : std::next(it);
  }
  auto kept = before;
  std::erase_if(kept, [](const std::string& p) { return p.starts_with("data/corvanta.db"); });
  EXPECT_EQ(after, kept);
  EXPECT_TRUE(event_names().empty());

  // The longest id that still names one file, and ids that only look odd.
  for (const std::string& id : {std::string(251, 'i'), std::string("..."), std::string("a b%"), std::string("文件")}) {
    auto reply = http.post_json("/api/send-request", offer(id, "x.txt", "abc", 4));
    EXPECT_EQ(reply.status, 200u) << id << ": " << reply.body;
    EXPECT_TRUE(std::filesystem::exists(temp_of(id))) << id;
    EXPECT_EQ(temp_of(id).parent_path(), core->temp_dir);
  }
}

// Each announced path is reduced to its last component and saved directly in the save folder. The
// long name is cut to 251 characters plus ".txt". Offering that same name again yields a
// different, numbered name still within 255 bytes, so the folder ends with one file per case.
// Files outside the save, temp and database paths must stay exactly as before.
TEST_F(ReceiveTest, HostileNamesLandInsideTheSaveFolder) {
  trust_sender();
  const std::string long_name = std::string(296, 'n') + ".txt";
  struct Case {
    const char* id;
    std::string announced;
    std::string saved;
  } cases[] = {
      {"up", "../x.txt", "x.txt"},
      {"nested", "a/b.txt", "b.txt"},
      {"abs", "/etc/passwd", "passwd"},
      {"win", "C:\\Windows\\win.ini", "win.ini"},
      {"back", "..\\..\\..\\boot.ini", "boot.ini"},
      {"deep", "../../../../../../../../tmp/evil.sh", "evil.sh"},
      {"long", long_name, std::string(251, 'n') + ".txt"},
      {"long-again", long_name, ""},  // the same long name again: a numbered name that still fits
  };
  auto outside = [&] {
    auto all = files_under(dir.path());
    std::erase_if(all, [](const std::string& p) {
      return p.starts_with("save/") || p.starts_with("data/temp/") || p.starts_with("data/corvanta.db");
    });
    return all;
  };
  const auto before = outside();
  auto http = connect();
  for (const auto& c : cases) {
    // The first character of the id seeds the pattern, so cases that share a first letter get the
    // same bytes.
    const std::string data = pattern_bytes(100, c.id[0]);
    ASSERT_EQ(http.post_json("/api/send-request", offer(c.id, c.announced, data, 64)).status, 200u) << c.id;
    auto done = upload_all(http, c.id, data, 64);
    ASSERT_EQ(done.status, 200u) << c.id << ": " << done.body;
    ASSERT_TRUE(done.json().contains("savedPath")) << c.id << ": " << done.body;
    std::filesystem::path saved = done.json()["savedPath"].get<std::string>();
    EXPECT_EQ(saved.parent_path(), save_dir) << c.id;
    if (!c.saved.empty()) {
      EXPECT_EQ(saved.filename().string(), c.saved) << c.id;
    }
    EXPECT_LE(saved.filename().string().size(), 255u) << c.id;
    EXPECT_EQ(read_file(saved), data) << c.id;
  }
  EXPECT_EQ(outside(), before);
  // One saved file per case means the repeated long name did not overwrite the first.
  EXPECT_EQ(files_under(save_dir).size(), std::size(cases));
  EXPECT_TRUE(files_under(core->temp_dir).empty());
}

}  // namespace
}  // namespace corvanta
