// SHA-256 (FIPS 180-4) through OpenSSL's EVP interface. Thread-safe.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

namespace ostrel {

// The 32-byte digest of `bytes`. Cannot fail (OpenSSL failing to allocate
// aborts the process).
std::array<std::uint8_t, 32> sha256(std::string_view bytes);

// The same digest over bytes that arrive in pieces. Used by one thread at a
// time; finish() ends it.
class Sha256 {
 public:
  Sha256();
  Sha256(Sha256&& other) noexcept;
  Sha256& operator=(Sha256&&) = delete;
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;
  ~Sha256();

  void update(std::string_view bytes);
  std::array<std::uint8_t, 32> finish();
  // Starts a new digest on the same context (after finish(), or to drop
  // what was fed), saving an allocation per digest in loops.
  void reset();

 private:
  void* context_;  // EVP_MD_CTX
};

}  // namespace ostrel
