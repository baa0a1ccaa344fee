/*
 * Checks that the sent-file hash and received-file hash both give the lowercase hex SHA-256 of a
 * whole file. Hashing a sent file also stops when that transfer's cancel flag is set, and a file
 * that cannot be opened fails.
 */
#include <gtest/gtest.h>

#include "core/server/hashing.hpp"
#include "core/state/transfers.hpp"
#include "core/util/crypto.hpp"
#include "core/util/encoding.hpp"
#include "support/core_fixture.hpp"

namespace corvanta {
namespace {

using test::CoreTest;

std::string digest_of(const std::string& bytes) {
  return hex_lower(sha256(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size())));
}

TEST_F(CoreTest, BothHashesStreamWholeFiles) {
  std::string big(1024 * 1024 + 1, '\0');
  // The byte values follow a non-constant pattern, e.g. index 2 gives 262 % 251 = 11.
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 131 % 251);
  // Covers empty, tiny and just over 1 MiB contents.
  for (const std::string& content : {std::string(), std::string("abc"), big}) {
    const auto path = dir.path() / "f.bin";
    test::write_file(path, content);
    auto sent = hash_file_blocking(*core, path, "no-controls");
    auto received = hash_received_file_blocking(path);
    ASSERT_TRUE(sent && received);
    EXPECT_EQ(*sent, digest_of(content));
    EXPECT_EQ(*received, *sent);
  }
  // The last file written is `big`, so this re-hashes it after the loop.
  EXPECT_EQ(*hash_received_file_blocking(dir.path() / "f.bin"), digest_of(big));
  // The known SHA-256 of empty input pins the expected digest format.
  EXPECT_EQ(digest_of(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

TEST_F(CoreTest, HashingStopsAfterTheBlockInWhichItWasCancelled) {
  const auto path = dir.path() / "f.bin";
  test::write_file(path, std::string(3 * 1024 * 1024, 'x'));
  TransferControls controls;
  // Cancelled before hashing starts, so the 3 MiB file cannot be hashed to the end.
  controls.cancel->store(true);
  core->transfer_controls.write([&](auto& m) { m["f1"] = controls; });
  auto r = hash_file_blocking(*core, path, "f1");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "哈希计算被取消");

  auto missing = hash_file_blocking(*core, dir.path() / "gone.bin", "f1");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "打开文件失败: " + (dir.path() / "gone.bin").string());
  EXPECT_FALSE(hash_received_file_blocking(dir.path() / "gone.bin"));
}

}  // namespace
}  // namespace corvanta
