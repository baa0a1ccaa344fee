/*
 * Wraps OpenSSL's EVP interface for SHA-256 hashing, either in one call or in steps, for deriving
 * an Ed25519 public key from a 32-byte seed, and for wiping memory. Sha256 owns one digest context
 * from construction to destruction and feeds it through update before finish reads the result.
 */
#include "core/util/crypto.hpp"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>

#include <memory>

namespace corvanta {
namespace {

// Takes only the oldest queued error code and formats it into a 256-byte buffer, which truncates
// longer text. An empty queue gives a generic message.
std::string openssl_error() {
  unsigned long code = ERR_get_error();
  if (code == 0) return "unknown OpenSSL error";
  char buf[256];
  ERR_error_string_n(code, buf, sizeof buf);
  return buf;
}

}  // namespace

// The one-call form of the hash that Sha256 computes in steps.
Digest256 sha256(std::span<const std::uint8_t> bytes) {
  Digest256 out{};
  unsigned int len = 0;
  EVP_Digest(bytes.data(), bytes.size(), out.data(), &len, EVP_sha256(), nullptr);
  return out;
}

// A context that cannot be allocated or initialised is reported as std::bad_alloc, so a
// constructed object holds a ready context.
Sha256::Sha256() : ctx_(EVP_MD_CTX_new()) {
  if (ctx_ == nullptr || EVP_DigestInit_ex(static_cast<EVP_MD_CTX*>(ctx_), EVP_sha256(), nullptr) != 1) {
    throw std::bad_alloc();
  }
}

Sha256::~Sha256() { EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(ctx_)); }

void Sha256::update(std::span<const std::uint8_t> bytes) {
  EVP_DigestUpdate(static_cast<EVP_MD_CTX*>(ctx_), bytes.data(), bytes.size());
}

Digest256 Sha256::finish() {
  Digest256 out{};
  unsigned int len = 0;
  EVP_DigestFinal_ex(static_cast<EVP_MD_CTX*>(ctx_), out.data(), &len);
  return out;
}

// The seed is used as the raw private key. The public key is read back into a 32-byte array, and a
// length other than 32 also counts as failure. The unique_ptr frees the key on every return path.
Result<std::array<std::uint8_t, 32>> ed25519_public_key(std::span<const std::uint8_t, 32> seed) {
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
      EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed.data(), seed.size()), &EVP_PKEY_free);
  if (!key) return fail("Ed25519 key derivation failed", Error(openssl_error()));
  std::array<std::uint8_t, 32> pub{};
  std::size_t len = pub.size();
  if (EVP_PKEY_get_raw_public_key(key.get(), pub.data(), &len) != 1 || len != pub.size()) {
    return fail("Ed25519 key derivation failed", Error(openssl_error()));
  }
  return pub;
}

// OPENSSL_cleanse is used instead of memset so that the compiler cannot optimise the wipe away.
void secure_zero(void* data, std::size_t size) { OPENSSL_cleanse(data, size); }

}  // namespace corvanta
