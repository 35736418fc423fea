// SHA-256 (FIPS 180-4): an incremental digest and one-shot helpers. Used to
// name grant files by the digest of a token, so that the store never holds a
// usable token.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

constexpr int kSha256DigestBytes = 32;
constexpr int kSha256BlockBytes = 64;

// One running digest. Holds no heap memory; wipes its state when finished.
class Sha256 {
 public:
  Sha256() { reset(); }
  ~Sha256();

  // Starts a new digest.
  void reset();
  // Adds length bytes at data; a missing data with length 0 adds nothing.
  void update(const void* data, size_t length);
  // Writes the 32-byte digest to out and starts a new digest.
  void finish(uint8_t out[kSha256DigestBytes]);

  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;

 private:
  void compress(const uint8_t block[kSha256BlockBytes]);

  uint32_t m_state[8];
  uint64_t m_bitCount;
  uint8_t m_block[kSha256BlockBytes];
  size_t m_blockUsed;
};

// The digest of length bytes at data.
void sha256_digest(uint8_t out[kSha256DigestBytes], const void* data, size_t length);
// The digest as 64 lower-case hexadecimal digits; out is emptied first.
void sha256_hex(std::string& out, const void* data, size_t length);
