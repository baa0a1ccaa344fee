#include "core/server/hashing.hpp"

#include <memory>
#include <span>

#include "core/platform/files.hpp"
#include "core/state/transfers.hpp"
#include "core/util/crypto.hpp"
#include "core/util/encoding.hpp"
#include "core/util/hash_beside.hpp"

namespace corvanta {
namespace {

constexpr std::size_t kPiece = 1024 * 1024;

template <class AfterPiece>
Result<std::string> hash_stream(const std::filesystem::path& path, AfterPiece after_piece) {
  auto file = platform::open_read(path);
  if (!file) return fail("打开文件失败: " + path.string(), file.error());
  // Two pieces: one is hashed (on the helper thread) while the next is read into the other.
  // Left uninitialised: zero-filling a whole piece for every small file costs more than hashing it.
  std::unique_ptr<std::uint8_t[]> pieces(new std::uint8_t[2 * kPiece]);
  std::span<std::uint8_t> current(pieces.get(), kPiece);
  std::span<std::uint8_t> next(pieces.get() + kPiece, kPiece);
  Sha256 sha;
  auto n = platform::pread_some(*file, current, 0);
  for (std::uint64_t offset = 0;;) {
    if (!n) return fail("读取文件失败", n.error());
    if (*n == 0) break;
    Result<std::size_t> following = std::size_t{0};
    if (*n < kPiece) {
      // Most likely the end: no second thread for a small file or the tail.
      sha.update(current.first(*n));
      following = platform::pread_some(*file, next, offset + *n);
    } else {
      HashBeside hashing(sha, current.first(*n));
      following = platform::pread_some(*file, next, offset + *n);
    }
    offset += *n;
    if (auto r = after_piece(); !r) return fail(r.error());
    std::swap(current, next);
    n = following;
  }
  return hex_lower(sha.finish());
}

}  // namespace

Result<std::string> hash_file_blocking(AppCore& core, const std::filesystem::path& path, std::string_view file_id) {
  return hash_stream(path, [&]() -> Result<void> {
    if (is_cancelled(core, file_id)) return fail("哈希计算被取消");
    return ok();
  });
}

Result<std::string> hash_received_file_blocking(const std::filesystem::path& path) {
  return hash_stream(path, []() -> Result<void> { return ok(); });
}

}  // namespace corvanta
