#pragma once
// Hashes, comparison and random numbers, all on OpenSSL (libsodium is kept only for
// what it does best: secretbox, Argon2id, Ed25519).

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace kestro {

using Sha256Digest = std::array<std::uint8_t, 32>;

Sha256Digest sha256(std::string_view bytes);
// 64 lowercase hex digits.
std::string sha256_hex(std::string_view bytes);

// Streaming SHA-256 for data that arrives in pieces.
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;
  void update(std::string_view bytes);
  Sha256Digest finish();

 private:
  void* context_;  // EVP_MD_CTX
};

// Compares in time that depends on the lengths only, for secrets and their digests.
bool constant_time_equal(std::string_view a, std::string_view b);

// From the operating system's cryptographic generator (OpenSSL's RAND_bytes). A failure
// there means no random source at all, and the process ends: nothing can go on safely.
void random_bytes(void* out, std::size_t size);
std::string random_bytes(std::size_t size);
std::uint32_t random_u32();
std::uint64_t random_u64();
// Uniform in [0, bound); bound > 0.
std::uint64_t random_below(std::uint64_t bound);

}  // namespace kestro
