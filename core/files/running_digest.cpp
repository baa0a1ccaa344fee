#include "core/files/running_digest.hpp"

#include <algorithm>
#include <limits>

#include "core/util/encoding.hpp"

namespace corvanta {
namespace {

constexpr std::uint64_t kPiece = 1024 * 1024;
constexpr std::uint64_t kToEnd = std::numeric_limits<std::uint64_t>::max();

}  // namespace

Sha256& RunningDigest::sha() {
  if (!sha_) sha_ = std::make_unique<Sha256>();
  return *sha_;
}

void RunningDigest::wrote(const platform::FileHandle& file, std::span<const std::uint8_t> bytes, std::uint64_t offset) {
  if (whole_file_ || bytes.empty()) return;
  if (offset < hashed_ || (offset > hashed_ && !catch_up(file, offset))) {
    whole_file_ = true;
    return;
  }
  sha().update(bytes);
  hashed_ += bytes.size();
}

void RunningDigest::restart() {
  sha_.reset();
  hashed_ = 0;
  whole_file_ = false;
}

Result<std::string> RunningDigest::finish(const platform::FileHandle& file) {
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
