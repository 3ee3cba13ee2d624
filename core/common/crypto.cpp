/*
 * Wraps OpenSSL's digest, comparison and random calls so that callers have no error to handle: a
 * failing digest or random call ends the process through no_crypto. One-shot hashing runs through
 * the streaming class, in the order construct, update, finish. The integer and string generators
 * all draw from the pointer form of random_bytes.
 */
#include "common/crypto.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <cstdio>
#include <cstdlib>

#include "common/encoding.hpp"

namespace kestro {
namespace {

[[noreturn]] void no_crypto(const char* what) {
  std::fprintf(stderr, "fatal: %s failed\n", what);
  std::abort();
}

}  // namespace

Sha256::Sha256() : context_(EVP_MD_CTX_new()) {
  if (!context_ || EVP_DigestInit_ex(static_cast<EVP_MD_CTX*>(context_), EVP_sha256(), nullptr) != 1)
    no_crypto("SHA-256 initialisation");
}

Sha256::~Sha256() { EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(context_)); }

void Sha256::update(std::string_view bytes) {
  if (EVP_DigestUpdate(static_cast<EVP_MD_CTX*>(context_), bytes.data(), bytes.size()) != 1) no_crypto("SHA-256");
}

// Ends the hash: OpenSSL allows no further update or finish on this context without a new
// initialisation, and the class offers none.
Sha256Digest Sha256::finish() {
  Sha256Digest digest{};
  unsigned int size = 0;
  if (EVP_DigestFinal_ex(static_cast<EVP_MD_CTX*>(context_), digest.data(), &size) != 1 || size != digest.size())
    no_crypto("SHA-256");
  return digest;
}

Sha256Digest sha256(std::string_view bytes) {
  Sha256 hash;
  hash.update(bytes);
  return hash.finish();
}

std::string sha256_hex(std::string_view bytes) { return hex_encode(sha256(bytes)); }

bool constant_time_equal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  // The empty case returns early, so CRYPTO_memcmp never sees the null pointer an empty view may
  // hold.
  return a.empty() || CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

void random_bytes(void* out, std::size_t size) {
  auto* p = static_cast<unsigned char*>(out);
  while (size > 0) {
    // RAND_bytes takes its length as an int, so large requests go in pieces of at most 1 MiB; 2.5
    // MiB takes three calls.
    const int chunk = static_cast<int>(size > (1u << 20) ? (1u << 20) : size);
    if (RAND_bytes(p, chunk) != 1) no_crypto("RAND_bytes");
    p += chunk;
    size -= static_cast<std::size_t>(chunk);
  }
}

std::string random_bytes(std::size_t size) {
  std::string out(size, '\0');
  random_bytes(out.data(), size);
  return out;
}

std::uint32_t random_u32() {
  std::uint32_t x;
  random_bytes(&x, sizeof x);
  return x;
}

std::uint64_t random_u64() {
  std::uint64_t x;
  random_bytes(&x, sizeof x);
  return x;
}

// The limit is a multiple of bound, so each remainder is equally likely below it. For bound 10,
// UINT64_MAX % 10 is 5, so the top six values are drawn again. At most half of the range is ever
// rejected, which keeps the expected number of draws at two or fewer.
std::uint64_t random_below(std::uint64_t bound) {
  // Rejects the top values that would make some results more likely than others.
  const std::uint64_t limit = UINT64_MAX - UINT64_MAX % bound;
  for (;;) {
    std::uint64_t x = random_u64();
    if (x < limit) return x % bound;
  }
}

}  // namespace kestro
