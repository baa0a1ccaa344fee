/*
 * Checks how the device identity is handled: deriving the id and fingerprint from a 32-byte seed,
 * creating identity.json with private permissions on first start, and reading it back unchanged on
 * later starts. A damaged file is copied to identity.json.bad, a notice goes to stderr, and a
 * fresh identity replaces it. A file that exists but cannot be read instead makes
 * load_or_create_identity fail and is left in place. Only privateKey decides the identity, so
 * hand-edited deviceId or publicKey values are ignored rather than treated as damage.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/state/identity.hpp"
#include "core/util/encoding.hpp"
#include "core/util/json.hpp"
#include "support/sandbox.hpp"

namespace corvanta {
namespace {

using test::read_file;
using test::TempDir;
using test::write_file;

// RFC 8032, section 7.1, test 1.
constexpr char kSeedB64[] = "nWGxne/9WmC6hEr0kuwsxERJxWl7MmkZcDusAxyuf2A=";
constexpr char kPublicB64[] = "11qYAYKxCrfVS/7TyWQHOg7hcvPapiMlrwIaaPcHURo=";
constexpr char kDeviceId[] = "cv-21fe31dfa154a261626bf854046fd2271b7bed4b6abe45aa58877ef47f9721b9";
constexpr char kFingerprint[] = "SHA256:21fe:31df:a154:a261:626b:f854:046f:d227";

// Builds identity.json text in the written layout but with deliberately wrong deviceId and
// publicKey, so a test can tell whether the loader derives them from privateKey. created_at is
// pasted in raw, which lets callers supply a string or a fraction, and extra is spliced in after
// it to add members.
std::string identity_file(const std::string& private_key, const std::string& created_at = "5",
                          const std::string& extra = "") {
  return "{\n  \"deviceId\": \"cv-edited\",\n  \"privateKey\": \"" + private_key +
         "\",\n  \"publicKey\": \"edited\",\n  \"createdAt\": " + created_at + extra + "\n}";
}

// Returns only the permission bits of p. A failed stat leaves st zeroed, so a missing path reads
// as mode 0.
mode_t mode_of(const std::filesystem::path& p) {
  struct stat st {};
  ::stat(p.c_str(), &st);
  return st.st_mode & 0777;
}

TEST(Identity, DerivesIdAndFingerprintFromTheRfc8032Vector) {
  auto seed = base64_decode(kSeedB64);
  ASSERT_TRUE(seed);
  std::array<std::uint8_t, 32> s{};
  // identity_from_seed takes a fixed 32-byte array, so the decoded bytes are copied into one.
  std::copy(seed->begin(), seed->end(), s.begin());
  auto id = identity_from_seed(s);
  ASSERT_TRUE(id);
  EXPECT_EQ(base64_key(id->key.public_key), kPublicB64);
  EXPECT_EQ(id->device_id, kDeviceId);
  // The fingerprint's eight groups are the first 32 hex digits of the id after the cv- prefix,
  // which is why altering the first group in the check below breaks the match.
  EXPECT_EQ(id->fingerprint, kFingerprint);
  EXPECT_TRUE(fingerprint_matches_id(kDeviceId, kFingerprint));
  EXPECT_FALSE(fingerprint_matches_id(kDeviceId, "SHA256:0000:31df:a154:a261:626b:f854:046f:d227"));
  // An id not in the cv- form is accepted with any fingerprint.
  EXPECT_TRUE(fingerprint_matches_id("manual-1.2.3.4-5", "SHA256:anything"));
}

TEST(Identity, FirstStartWritesThePrivateFileAndLaterStartsReadItBack) {
  TempDir dir;
  // Two missing directory levels check that the loader creates the whole path.
  auto data = dir.path() / "a" / "b";
  auto first = load_or_create_identity(data);
  ASSERT_TRUE(first) << first.error().full();
  const auto file = data / "identity.json";
  const std::string text = read_file(file);

  EXPECT_EQ(mode_of(file), 0600u);
  EXPECT_EQ(mode_of(data), 0700u);
  // 67 is "cv-" plus 64 hex digits. 46 is "SHA256:" (7 characters) plus eight 4-digit groups and
  // seven colons, which puts the colons at 6, 11, 16 and so on up to 41.
  EXPECT_EQ(first->device_id.size(), 67u);
  EXPECT_EQ(first->fingerprint.size(), 46u);
  for (std::size_t pos : {6, 11, 16, 21, 26, 31, 36, 41}) EXPECT_EQ(first->fingerprint[pos], ':');

  // Layout: four keys in order, two-space indent, no final line break.
  ASSERT_TRUE(text.starts_with("{\n  \"deviceId\": \"" + first->device_id + "\",\n  \"privateKey\": \""));
  EXPECT_NE(text.find("\",\n  \"publicKey\": \"" + base64_key(first->key.public_key) + "\",\n  \"createdAt\": "),
            std::string::npos);
  EXPECT_TRUE(text.ends_with("\n}"));
  // Five line breaks: one after the opening brace and one after each of the four members.
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 5);
  // The directory must hold only identity.json, so any temporary used while writing must be gone.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(data), {}), 1) << "no temporary left behind";

  auto second = load_or_create_identity(data);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->device_id, first->device_id);
  EXPECT_EQ(second->fingerprint, first->fingerprint);
  // The second load leaves the file byte for byte unchanged, so reading never rewrites it.
  EXPECT_EQ(read_file(file), text);
}

TEST(Identity, HandEditedIdAndPublicKeyAreIgnored) {
  TempDir dir;
  const auto file = dir.path() / "identity.json";
  // The extra key with a nested value is tolerated, and the wrong deviceId and publicKey do not
  // count as damage.
  const std::string text = identity_file(kSeedB64, "5", ",\n  \"comment\": [1, {\"x\": 2}]");
  write_file(file, text);
  auto id = load_or_create_identity(dir.path());
  ASSERT_TRUE(id) << id.error().full();
  EXPECT_EQ(id->device_id, kDeviceId);
  // The file is neither rewritten to correct the edited fields nor moved aside.
  EXPECT_EQ(read_file(file), text);
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "identity.json.bad"));
}

TEST(Identity, DamagedFilesAreKeptAsBadAndReplaced) {
  // Dropping the last character removes the single '=', leaving 43 symbols.
  const std::string no_pad = std::string(kSeedB64).substr(0, 43);
  struct Case {
    const char* what;
    std::string content;
  } cases[] = {
      {"empty", ""},
      {"not json", "not json"},
      {"unknown key and no createdAt", "{\"deviceId\":\"a\",\"privateKey\":\"" + std::string(kSeedB64) +
                                           "\",\"publicKey\":\"b\",\"fifth\":1}"},
      {"createdAt as a string", identity_file(kSeedB64, "\"5\"")},
      {"createdAt as a fraction", identity_file(kSeedB64, "5.5")},
      {"duplicate key", identity_file(kSeedB64, "5", ",\n  \"createdAt\": 6")},
      {"text after the object", identity_file(kSeedB64) + "x"},
      {"padding removed", identity_file(no_pad)},
      {"non-canonical last symbol", identity_file("nWGxne/9WmC6hEr0kuwsxERJxWl7MmkZcDusAxyuf2B=")},
      {"31 bytes", identity_file("AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA==")},
      {"33 bytes", identity_file("AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA")},
      {"not UTF-8", identity_file(kSeedB64, "5", ",\n  \"x\": \"\xff\"")},
  };
  // Each case gets a fresh directory, so a .bad file from one case cannot satisfy another.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    const auto file = dir.path() / "identity.json";
    write_file(file, c.content);
    // stderr is captured around the load because the notice is the only sign of damage besides the
    // .bad copy.
    testing::internal::CaptureStderr();
    auto id = load_or_create_identity(dir.path());
    std::string err = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(id) << id.error().full();
    // A new identity, not the one from the seed, shows that key text inside a damaged file is
    // discarded even when it would decode.
    EXPECT_NE(id->device_id, kDeviceId);
    EXPECT_TRUE(err.starts_with("[identity] 身份文件损坏，将重新生成: ")) << err;
    // The .bad copy holds the damaged bytes exactly, including empty content.
    EXPECT_EQ(read_file(dir.path() / "identity.json.bad"), c.content);
    EXPECT_EQ(mode_of(file), 0600u);
    // The replacement is well formed: loading again returns the same new identity without another
    // replacement.
    auto again = load_or_create_identity(dir.path());
    ASSERT_TRUE(again);
    EXPECT_EQ(again->device_id, id->device_id);
  }
}

TEST(Identity, DamageMessagesNameTheStepThatFailed) {
  struct Case {
    std::string content;
    const char* line;
  } cases[] = {
      {identity_file("AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=="), "私钥长度不是 32 字节\n"},
      {identity_file("!AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA="), "私钥 base64 解码失败: "},
      {"[]", "解析 identity.json 失败: "},
  };
  for (const auto& c : cases) {
    TempDir dir;
    write_file(dir.path() / "identity.json", c.content);
    testing::internal::CaptureStderr();
    ASSERT_TRUE(load_or_create_identity(dir.path()));
    std::string err = testing::internal::GetCapturedStderr();
    // Each notice names the failing step after the regeneration text. The length check and the
    // base64 decode are told apart, and a top-level array fails at the parsing step.
    EXPECT_NE(err.find(std::string("重新生成: ") + c.line), std::string::npos) << err;
  }
}

TEST(Identity, AFileThatCannotBeReadFailsInsteadOfBeingReplaced) {
  TempDir dir;
  // A directory in the file's place cannot be read as a file. The loader must report the read
  // error and leave the directory there, not rename it to .bad.
  std::filesystem::create_directory(dir.path() / "identity.json");
  auto id = load_or_create_identity(dir.path());
  ASSERT_FALSE(id);
  EXPECT_TRUE(id.error().full().starts_with("读取 identity.json 失败: ")) << id.error().full();
  EXPECT_TRUE(std::filesystem::is_directory(dir.path() / "identity.json"));

  if (geteuid() != 0) {  // root reads through any mode
    TempDir locked;
    const auto file = locked.path() / "identity.json";
    write_file(file, identity_file(kSeedB64));
    // Removing all permission bits makes the open fail for a non-root user.
    std::filesystem::permissions(file, std::filesystem::perms::none);
    auto r = load_or_create_identity(locked.path());
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().full().starts_with("读取 identity.json 失败: "));
  }
}

}  // namespace
}  // namespace corvanta
