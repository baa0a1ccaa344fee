/*
 * Creates, stores and reloads the device's Ed25519 identity, and derives the strings shown for a
 * key. identity_from_seed is where a seed becomes an Identity: the public key, the "cv-" device id
 * and the fingerprint are all computed from the seed. A loaded file's stored deviceId and
 * publicKey are therefore only type-checked, not used. load_or_create_identity reads identity.json
 * through read_whole_file and parse_identity, or writes a new one with identity_text. Each buffer
 * that held the private key is wiped with secure_zero once done with.
 */
#include "core/state/identity.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>

#include "core/platform/files.hpp"
#include "core/platform/random.hpp"
#include "core/util/crypto.hpp"
#include "core/util/encoding.hpp"
#include "core/util/ids.hpp"
#include "core/util/json.hpp"

namespace corvanta {

// Each copy wipes its own seed, so copies made while building an Identity leave no key bytes
// behind when destroyed.
SigningKey::~SigningKey() { secure_zero(seed.data(), seed.size()); }

std::string device_id_from_key(std::span<const std::uint8_t, 32> public_key) {
  return "cv-" + hex_lower(sha256(public_key));
}

std::string key_fingerprint(std::span<const std::uint8_t, 32> public_key) {
  auto digest = sha256(public_key);
  std::string out = "SHA256:";
  for (int i = 0; i < 8; ++i) {
    if (i) out += ':';
    // Digest bytes 2i and 2i+1 give the i-th group of four hex digits; for example, group 0 is
    // bytes 0 and 1. Eight groups cover the first 16 bytes.
    out += hex_lower(std::span(digest).subspan(static_cast<std::size_t>(2 * i), 2));
  }
  return out;
}

std::string base64_key(std::span<const std::uint8_t, 32> bytes) { return base64_encode(bytes); }

std::string fingerprint_for_id(std::string_view device_id) {
  // 67 is "cv-" plus 64 hex digits. Uppercase hex fails the check below, so such ids imply
  // nothing.
  if (device_id.size() != 67 || !device_id.starts_with("cv-")) return {};
  auto hex = device_id.substr(3);
  for (char c : hex) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return {};
  }
  std::string out = "SHA256:";
  for (std::size_t i = 0; i < 8; ++i) {
    if (i) out += ':';
    // The first 32 hex digits of the id are the first 16 digest bytes, so this equals
    // key_fingerprint of the key the id came from.
    out += hex.substr(4 * i, 4);
  }
  return out;
}

bool fingerprint_matches_id(std::string_view device_id, std::string_view fingerprint) {
  auto implied = fingerprint_for_id(device_id);
  // An id of another form gives an empty implied fingerprint and therefore passes.
  return implied.empty() || implied == fingerprint;
}

Result<Identity> identity_from_seed(std::span<const std::uint8_t, 32> seed) {
  auto pub = ed25519_public_key(seed);
  if (!pub) return fail(pub.error());
  Identity id;
  std::copy(seed.begin(), seed.end(), id.key.seed.begin());
  id.key.public_key = *pub;
  id.device_id = device_id_from_key(id.key.public_key);
  id.fingerprint = key_fingerprint(id.key.public_key);
  return id;
}

namespace {

// Reads and checks an existing file; errors are the "damaged file" kind.
Result<Identity> parse_identity(const std::string& text) {
  if (!is_valid_utf8(text)) return fail("读取 identity.json 失败", Error("stream did not contain valid UTF-8"));
  auto doc = parse_strict(text);
  if (!doc) return fail("解析 identity.json 失败", doc.error());
  if (!doc->is_object()) return fail("解析 identity.json 失败", Error("expected an object"));
  std::string private_key;
  // All four keys must be present with the right JSON type (createdAt an integer, the rest
  // strings), although only privateKey is read afterwards.
  for (const char* key : {"deviceId", "privateKey", "publicKey", "createdAt"}) {
    auto member = require_member(*doc, key);
    if (!member) return fail("解析 identity.json 失败", member.error());
    std::optional<Error> type_error;
    if (std::string_view(key) == "createdAt") {
      if (auto r = read_i64(**member, key); !r) type_error = r.error();
    } else if (auto r = read_string(**member, key); !r) {
      type_error = r.error();
    }
    if (type_error) return fail("解析 identity.json 失败", *type_error);
  }
  private_key = (*doc)["privateKey"].get<std::string>();
  auto bytes = base64_decode(private_key);
  if (!bytes) return fail("私钥 base64 解码失败", bytes.error());
  // The seed must be exactly 32 bytes; the decoded bytes are wiped before failing.
  if (bytes->size() != 32) {
    secure_zero(bytes->data(), bytes->size());
    return fail("私钥长度不是 32 字节");
  }
  std::array<std::uint8_t, 32> seed{};
  std::copy(bytes->begin(), bytes->end(), seed.begin());
  secure_zero(bytes->data(), bytes->size());
  secure_zero(private_key.data(), private_key.size());
  auto id = identity_from_seed(seed);
  secure_zero(seed.data(), seed.size());
  return id;
}

std::string identity_text(const Identity& id, std::int64_t created_at) {
  // dump of a Json string gives a quoted, escaped literal, so the hand-built text stays valid
  // JSON.
  auto quoted = [](const std::string& s) { return dump(Json(s)); };
  return "{\n  \"deviceId\": " + quoted(id.device_id) + ",\n  \"privateKey\": " + quoted(base64_key(id.key.seed)) +
         ",\n  \"publicKey\": " + quoted(base64_key(id.key.public_key)) +
         ",\n  \"createdAt\": " + std::to_string(created_at) + "\n}";
}

Result<std::string> read_whole_file(const std::filesystem::path& path) {
  auto fd = platform::open_read(path);
  if (!fd) return fail(fd.error());
  std::string text;
  std::array<std::uint8_t, 4096> buf{};
  // Reads up to 4096 bytes at a time from a growing offset until a read returns 0.
  for (std::uint64_t offset = 0;;) {
    auto n = platform::pread_some(*fd, buf, offset);
    if (!n) return fail(n.error());
    if (*n == 0) break;
    text.append(reinterpret_cast<const char*>(buf.data()), *n);
    offset += *n;
  }
  secure_zero(buf.data(), buf.size());
  return text;
}

}  // namespace

Result<Identity> load_or_create_identity(const std::filesystem::path& data_dir) {
  const auto file = data_dir / "identity.json";

  struct stat st {};
  // A successful stat means the file exists, so a read error below fails instead of regenerating.
  if (::stat(file.c_str(), &st) == 0) {
    // Unreadable is not damaged: replacing it would lose the device's identity.
    auto text = read_whole_file(file);
    if (!text) return fail("读取 identity.json 失败", text.error());
    auto loaded = parse_identity(*text);
    secure_zero(text->data(), text->size());
    if (loaded) return loaded;
    // A file that fails to parse is renamed to identity.json.bad, replacing any earlier .bad. The
    // code then falls through to create a new identity.
    std::fprintf(stderr, "[identity] 身份文件损坏，将重新生成: %s\n", loaded.error().full().c_str());
    auto bad = file;
    bad += ".bad";
    if (::rename(file.c_str(), bad.c_str()) != 0) {
      return fail("写入身份文件失败", Error::from_errno(errno));
    }
  } else if (errno != ENOENT) {
    return fail("读取 identity.json 失败", Error::from_errno(errno));
  }

  std::array<std::uint8_t, 32> seed{};
  if (auto r = platform::fill_random(seed); !r) return fail("获取系统随机数失败", r.error());
  auto id = identity_from_seed(seed);
  secure_zero(seed.data(), seed.size());
  if (!id) return fail("获取系统随机数失败", id.error());

  // The data folder is created with mode 0700 before the 0600 atomic write.
  if (file.has_parent_path()) {
    if (auto r = platform::create_dirs(file.parent_path(), 0700); !r) return fail("创建数据目录失败", r.error());
  }
  std::string text = identity_text(*id, now_ms());
  auto written = platform::write_file_atomic(file, text, 0600);
  secure_zero(text.data(), text.size());
  if (!written) return fail("写入身份文件失败", written.error());
  return id;
}

}  // namespace corvanta
