#pragma once

#include <cstdint>
#include <span>

#include "core/util/crypto.hpp"

namespace corvanta {

// Hashes a piece into a digest on a helper thread while the caller does other work (writes
// the piece, reads the next one); the piece is in the digest when the object goes. One helper
// for the process, started when first needed. A caller whose piece it has not started yet
// takes the piece back and hashes it itself, so nobody waits behind another's piece and a
// busy or starved helper costs only the hand-over.
class HashBeside {
 public:
  HashBeside(Sha256& sha, std::span<const std::uint8_t> bytes);
  ~HashBeside();
  HashBeside(const HashBeside&) = delete;
  HashBeside& operator=(const HashBeside&) = delete;

  enum class State { Queued, Taken, Done };

 private:
  Sha256& sha_;
  std::span<const std::uint8_t> bytes_;
  State state_ = State::Queued;  // guarded by the helper's lock
  friend class HashHelper;
};

}  // namespace corvanta
