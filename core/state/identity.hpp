#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>

#include "core/util/error.hpp"

namespace corvanta {

// The device's Ed25519 key pair; the seed is wiped when the object goes away.
struct SigningKey {
  std::array<std::uint8_t, 32> seed{};
  std::array<std::uint8_t, 32> public_key{};

  SigningKey() = default;
  SigningKey(const SigningKey&) = default;
  SigningKey& operator=(const SigningKey&) = default;
  ~SigningKey();
};

struct Identity {
  SigningKey key;
  std::string device_id;
  std::string fingerprint;
};

// "cv-" and the 64 hex digits of SHA-256(public key).
std::string device_id_from_key(std::span<const std::uint8_t, 32> public_key);
// "SHA256:" and the first 16 digest bytes as 8 groups of 4 hex digits joined by ":".
std::string key_fingerprint(std::span<const std::uint8_t, 32> public_key);
std::string base64_key(std::span<const std::uint8_t, 32> bytes);

// Whether a "cv-" device id and a fingerprint can come from one key (both are digests
// of it). Ids of another form say nothing and pass.
bool fingerprint_matches_id(std::string_view device_id, std::string_view fingerprint);
// The fingerprint a "cv-" id implies, or empty for ids of another form.
std::string fingerprint_for_id(std::string_view device_id);

Result<Identity> identity_from_seed(std::span<const std::uint8_t, 32> seed);

// Reads identity.json from the data folder or creates it (0600, written atomically).
// A damaged file is kept as identity.json.bad and replaced; a file that cannot be read
// for any reason but absence fails.
Result<Identity> load_or_create_identity(const std::filesystem::path& data_dir);

}  // namespace corvanta
