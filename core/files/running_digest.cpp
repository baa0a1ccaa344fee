#include "core/files/running_digest.hpp"

#include <algorithm>
#include <limits>

#include "core/util/encoding.hpp"

namespace corvanta {
namespace {

constexpr std::uint64_t kPiece = 1024 * 1024;
constexpr std::uint64_t kToEnd = std::numeric_limits<std::uint64_t>::max();
// Below this, a second thread costs more than it saves.
constexpr std::size_t kParallelFrom = 256 * 1024;

}  // namespace

Sha256& RunningDigest::sha() {
  if (!sha_) sha_ = std::make_unique<Sha256>();
  return *sha_;
}

RunningDigest::~RunningDigest() { settle(); }

Result<void> RunningDigest::write(const platform::FileHandle& file, std::span<const std::uint8_t> bytes,
                                  std::uint64_t offset) {
  settle();
  return write_piece(file, bytes, offset, false);
}

Result<void> RunningDigest::write_owned(const platform::FileHandle& file, std::string bytes, std::uint64_t offset) {
  settle();
  behind_bytes_ = std::move(bytes);
  return write_piece(file, std::span(reinterpret_cast<const std::uint8_t*>(behind_bytes_.data()), behind_bytes_.size()),
                     offset, true);
}

Result<void> RunningDigest::write_piece(const platform::FileHandle& file, std::span<const std::uint8_t> bytes,
                                        std::uint64_t offset, bool leave_hashing) {
  if (whole_file_ || bytes.empty()) return platform::pwrite_all(file, bytes, offset);
  // Bytes already hashed change, or the ones before cannot be read: no longer followed.
  if (offset < hashed_ || (offset > hashed_ && !catch_up(file, offset))) {
    whole_file_ = true;
    return platform::pwrite_all(file, bytes, offset);
  }
  Result<void> written = ok();
  if (bytes.size() < kParallelFrom) {
    written = platform::pwrite_all(file, bytes, offset);
    if (written) sha().update(bytes);
  } else {
    // Hashing takes about half as long as the write into the page cache: side by side, the
    // chunk costs the write alone; left hashing, not even that.
    behind_.emplace(sha(), bytes);
    written = platform::pwrite_all(file, bytes, offset);
    if (!leave_hashing || !written) settle();
  }
  // A failed write leaves bytes unknown to the digest in the file (and, when hashed side by
  // side, bytes in the digest that are not in the file).
  if (!written) whole_file_ = true;
  else hashed_ += bytes.size();
  return written;
}

void RunningDigest::restart() {
  settle();
  sha_.reset();
  hashed_ = 0;
  whole_file_ = false;
}

Result<std::string> RunningDigest::finish(const platform::FileHandle& file) {
  settle();
  auto size = platform::file_size(file);
  // Shorter than what was hashed: changed behind our back, so read it all.
  if (whole_file_ || (size && *size < hashed_)) restart();
  const bool read = size && catch_up(file, kToEnd);
  // Whatever came of it, the state is spent: a later finish starts from the file's start.
  whole_file_ = true;
  if (!read) return fail("读取文件失败");
  return hex_lower(sha().finish());
}

bool RunningDigest::catch_up(const platform::FileHandle& file, std::uint64_t end) {
  auto size = platform::file_size(file);
  if (!size) return false;
  const std::uint64_t stop = std::min(end, *size);
  if (stop > hashed_) {
    // Sized to what is left, uninitialised: the reads fill it.
    const auto room = static_cast<std::size_t>(std::min(kPiece, stop - hashed_));
    std::unique_ptr<std::uint8_t[]> piece(new std::uint8_t[room]);
    while (hashed_ < stop) {
      const std::span into(piece.get(), static_cast<std::size_t>(std::min<std::uint64_t>(room, stop - hashed_)));
      auto n = platform::pread_some(file, into, hashed_);
      if (!n || *n == 0) return false;
      sha().update(into.first(*n));
      hashed_ += *n;
    }
  }
  return end == kToEnd || hashed_ == end;
}

}  // namespace corvanta
