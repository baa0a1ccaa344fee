#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "core/platform/files.hpp"
#include "core/util/crypto.hpp"
#include "core/util/error.hpp"
#include "core/util/hash_beside.hpp"

namespace corvanta {

// The SHA-256 of a file that is being written piece by piece, kept up as the pieces come so
// that the file need not be read again at the end.
//
// It holds the digest of the file's first hashed() bytes, which stay exactly as hashed while
// writes land at or beyond that point. A write that starts beyond it first reads and hashes
// the bytes in between from the file (a resumed transfer: the prefix already on disk, once).
// A write into bytes already hashed (a chunk sent again) cannot be folded in: the digest then
// reads the whole file when it is finished, as if it had never been kept up.
//
// Not thread-safe: the owner of the file serialises writes and these calls.
class RunningDigest {
 public:
  RunningDigest() = default;
  ~RunningDigest();
  RunningDigest(const RunningDigest&) = delete;
  RunningDigest& operator=(const RunningDigest&) = delete;

  // Writes every byte at `offset` of `file` (as platform::pwrite_all) and takes them in; a
  // large piece is hashed on a second thread while it is written.
  Result<void> write(const platform::FileHandle& file, std::span<const std::uint8_t> bytes, std::uint64_t offset);
  // The same, keeping the bytes: a large piece may still be hashing when this returns, so that
  // the caller can answer while the hash goes on. Every other call waits for it first.
  Result<void> write_owned(const platform::FileHandle& file, std::string bytes, std::uint64_t offset);
  // The file goes idle: waits for a piece left hashing and lets its bytes go, keeping only
  // the digest state.
  void idle() { settle(); }
  // The file was emptied: start from nothing.
  void restart();
  // The lower-case hex digest of the whole file as it is now, to its end: reads only what is
  // not hashed yet. Afterwards a further finish() reads the whole file.
  Result<std::string> finish(const platform::FileHandle& file);

  std::uint64_t hashed() const { return hashed_; }  // a piece still hashing counts
  bool reads_whole_file() const { return whole_file_; }

 private:
  Sha256& sha();
  Result<void> write_piece(const platform::FileHandle& file, std::span<const std::uint8_t> bytes,
                           std::uint64_t offset, bool leave_hashing);
  // Waits until a piece left hashing is in the digest.
  void settle() {
    behind_.reset();
    behind_bytes_ = std::string();
  }
  // Hashes the file's bytes from hashed() up to `end` (or its end of file): false on a read
  // error or when the file ends before `end`.
  bool catch_up(const platform::FileHandle& file, std::uint64_t end);

  std::unique_ptr<Sha256> sha_;  // made on first use: many sessions never write
  std::uint64_t hashed_ = 0;
  bool whole_file_ = false;
  std::string behind_bytes_;            // the piece left hashing, kept alive for it
  std::optional<HashBeside> behind_;    // last, so that it is waited for before the rest goes
};

}  // namespace corvanta
