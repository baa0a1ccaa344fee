#include <gtest/gtest.h>

#include <vector>

#include "core/files/running_digest.hpp"
#include "support/receive_fixture.hpp"
#include "support/sandbox.hpp"

namespace corvanta {
namespace {

using test::pattern_bytes;
using test::read_file;
using test::sha256_hex;

constexpr std::uint64_t kMiB = 1024 * 1024;

struct Write {
  std::uint64_t offset;
  std::string bytes;
  bool seen = true;  // false: written behind the digest's back (what an earlier session left)
};

std::span<const std::uint8_t> as_bytes(const std::string& s) {
  return std::span(reinterpret_cast<const std::uint8_t*>(s.data()), s.size());
}

// Whatever the order of the writes, the digest is that of the bytes on disk; it reads back
// only what it could not follow. The same with the bytes handed over and left hashing.
TEST(RunningDigest, AlwaysTheDigestOfTheFileOnDisk) {
  const std::string a = pattern_bytes(3 * kMiB + 7, 1);
  const std::string b = pattern_bytes(kMiB, 2);
  struct Case {
    const char* what;
    std::uint64_t presized;  // the file's length before any write
    std::vector<Write> writes;
    std::uint64_t hashed;  // before finish
    bool whole_file;
  } cases[] = {
      {"in order", 0, {{0, a.substr(0, kMiB)}, {kMiB, a.substr(kMiB, kMiB)}, {2 * kMiB, a.substr(2 * kMiB)}},
       a.size(), false},
      {"in order into a pre-sized file", a.size(), {{0, a.substr(0, 2 * kMiB)}, {2 * kMiB, a.substr(2 * kMiB)}},
       a.size(), false},
      {"resumed: the prefix on disk is read once", a.size(),
       {{0, a.substr(0, 2 * kMiB + 5), false}, {2 * kMiB + 5, a.substr(2 * kMiB + 5, 100)},
        {2 * kMiB + 105, a.substr(2 * kMiB + 105)}},
       a.size(), false},
      {"a damaged prefix on disk counts", a.size(),
       {{0, b, false}, {kMiB, a.substr(kMiB)}}, a.size(), false},
      {"not written to the end: the rest is read", a.size(), {{0, a.substr(0, kMiB)}}, kMiB, false},
      {"an earlier chunk again, same bytes", 0,
       {{0, a.substr(0, kMiB)}, {kMiB, a.substr(kMiB, kMiB)}, {0, a.substr(0, kMiB)}, {2 * kMiB, a.substr(2 * kMiB)}},
       2 * kMiB, true},
      {"an earlier chunk again, other bytes", 0,
       {{0, a.substr(0, kMiB)}, {kMiB, a.substr(kMiB, kMiB)}, {100, b.substr(0, 10)}, {2 * kMiB, a.substr(2 * kMiB)}},
       2 * kMiB, true},
      {"a write reaching back into hashed bytes", 0, {{0, a.substr(0, kMiB)}, {kMiB - 1, a.substr(kMiB - 1, 2)}},
       kMiB, true},
      {"nothing written", 0, {}, 0, false},
  };
  for (const bool owned : {false, true}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.what) + (owned ? ", bytes handed over" : ""));
      test::TempDir dir;
      const auto path = dir / "f.tmp";
      auto file = platform::open_or_create(path, 0600);
      ASSERT_TRUE(file);
      ASSERT_TRUE(platform::truncate_file(*file, c.presized));
      RunningDigest digest;
      for (const auto& w : c.writes) {
        if (!w.seen) {
          ASSERT_TRUE(platform::pwrite_all(*file, as_bytes(w.bytes), w.offset));
        } else if (owned) {
          ASSERT_TRUE(digest.write_owned(*file, w.bytes, w.offset));
        } else {
          ASSERT_TRUE(digest.write(*file, as_bytes(w.bytes), w.offset));
        }
      }
      EXPECT_EQ(digest.hashed(), c.hashed);
      EXPECT_EQ(digest.reads_whole_file(), c.whole_file);
      const std::string expected = sha256_hex(read_file(path));
      auto first = digest.finish(*file);
      ASSERT_TRUE(first);
      EXPECT_EQ(*first, expected);
      // Spent: asked again, it reads the file.
      EXPECT_TRUE(digest.reads_whole_file());
      EXPECT_EQ(*digest.finish(*file), expected);
    }
  }
}

TEST(RunningDigest, StartsOverWithTheEmptiedFileAndSeesAShortenedOne) {
  test::TempDir dir;
  const auto path = dir / "f.tmp";
  auto file = platform::open_or_create(path, 0600);
  ASSERT_TRUE(file);
  const std::string bad = pattern_bytes(5000, 3);
  const std::string good = pattern_bytes(5000, 4);
  RunningDigest digest;
  ASSERT_TRUE(digest.write(*file, as_bytes(bad), 0));
  ASSERT_EQ(*digest.finish(*file), sha256_hex(bad));

  // A digest mismatch empties the file: what comes next is hashed from the start.
  digest.restart();
  ASSERT_TRUE(platform::truncate_file(*file, 0));
  ASSERT_TRUE(platform::truncate_file(*file, good.size()));
  for (std::uint64_t at = 0; at < good.size(); at += 1000) {
    const std::string piece = good.substr(at, 1000);
    ASSERT_TRUE(digest.write(*file, as_bytes(piece), at));
  }
  EXPECT_FALSE(digest.reads_whole_file());
  EXPECT_EQ(*digest.finish(*file), sha256_hex(good));

  // Cut below what was hashed behind its back: the bytes on disk decide.
  digest.restart();
  ASSERT_TRUE(digest.write(*file, as_bytes(good), 0));
  ASSERT_TRUE(platform::truncate_file(*file, 10));
  EXPECT_EQ(*digest.finish(*file), sha256_hex(good.substr(0, 10)));

  // A write that fails (small, or large and hashed side by side) leaves the digest to the file.
  auto read_only = platform::open_read(path);
  ASSERT_TRUE(read_only);
  for (const std::string& piece : {good, pattern_bytes(kMiB, 5)}) {
    for (const bool owned : {false, true}) {
      digest.restart();
      EXPECT_FALSE(owned ? digest.write_owned(*read_only, piece, 0) : digest.write(*read_only, as_bytes(piece), 0));
      EXPECT_TRUE(digest.reads_whole_file());
      EXPECT_EQ(*digest.finish(*file), sha256_hex(read_file(path)));
    }
  }
  EXPECT_EQ(*digest.finish(*file), sha256_hex(good.substr(0, 10)));
}

}  // namespace
}  // namespace corvanta
