#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>

#include "core/util/error.hpp"

namespace corvanta {

using Digest256 = std::array<std::uint8_t, 32>;

Digest256 sha256(std::span<const std::uint8_t> bytes);

// Streaming SHA-256 (uses the CPU's SHA instructions through OpenSSL).
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;
  void update(std::span<const std::uint8_t> bytes);
  Digest256 finish();

 private:
  void* ctx_;  // EVP_MD_CTX*, kept out of this header
};

// RFC 8032 section 5.1.5: the public key of a 32-byte Ed25519 seed.
Result<std::array<std::uint8_t, 32>> ed25519_public_key(std::span<const std::uint8_t, 32> seed);

// Overwrites secret bytes in a way the optimiser keeps.
void secure_zero(void* data, std::size_t size);

}  // namespace corvanta
