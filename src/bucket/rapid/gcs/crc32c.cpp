/*
 * Computes CRC-32C over a byte string, with the SSE4.2 instruction where the processor has it and
 * with lookup tables elsewhere. The choice is made once at start-up and kept in a constant that
 * the public functions consult. Both paths give the same value, so callers may mix them.
 */
#include "bucket/rapid/gcs/crc32c.hpp"

#include <array>
#include <cstring>

#if defined(__x86_64__)
#include <cpuid.h>
#include <nmmintrin.h>
#endif

namespace ostrel::bucket::rapid::gcs {
namespace {

constexpr std::uint32_t kPolynomial = 0x82F63B78u;  // reflected Castagnoli

// Slicing-by-8 tables: table[k][b] is the CRC of byte b followed by k zeros.
constexpr std::array<std::array<std::uint32_t, 256>, 8> make_tables() {
  std::array<std::array<std::uint32_t, 256>, 8> t{};
  for (std::uint32_t b = 0; b < 256; ++b) {
    std::uint32_t c = b;
    for (int i = 0; i < 8; ++i) c = (c >> 1) ^ ((c & 1u) ? kPolynomial : 0u);
    t[0][b] = c;
  }
  // Appends one zero byte to each entry of the table before: the low byte is shifted out and
  // folded back in through table 0.
  for (std::size_t k = 1; k < 8; ++k)
    for (std::size_t b = 0; b < 256; ++b) t[k][b] = (t[k - 1][b] >> 8) ^ t[0][t[k - 1][b] & 0xFFu];
  return t;
}

constexpr auto kTables = make_tables();

#if defined(__x86_64__)
// Works on the raw register, so the caller inverts the value before and after. It may run only
// where SSE4.2 was detected.
__attribute__((target("sse4.2"))) std::uint32_t hardware(const unsigned char* p, std::size_t n, std::uint32_t c) {
  std::uint64_t c64 = c;
  while (n >= 8) {
    std::uint64_t word;
    std::memcpy(&word, p, 8);
    c64 = _mm_crc32_u64(c64, word);
    p += 8;
    n -= 8;
  }
  c = static_cast<std::uint32_t>(c64);
  while (n--) c = _mm_crc32_u8(c, *p++);
  return c;
}

bool detect_hardware() {
  unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
  if (!__get_cpuid(1, &eax, &ebx, &ecx, &edx)) return false;
  return (ecx & bit_SSE4_2) != 0;
}
#endif

const bool kHasHardware =
#if defined(__x86_64__)
    detect_hardware();
#else
    false;
#endif

}  // namespace

std::uint32_t crc32c_table(std::string_view bytes, std::uint32_t crc) {
  auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  std::size_t n = bytes.size();
  // Undoes the inversion of the return below, so one call's result can be passed as the next
  // call's `crc`: "ab" and then "c" gives the same sum as "abc".
  std::uint32_t c = ~crc;
  while (n >= 8) {
    std::uint32_t lo = 0, hi = 0;
    std::memcpy(&lo, p, 4);
    std::memcpy(&hi, p + 4, 4);
    lo ^= c;  // little-endian: the first byte is the lowest
    // Each byte uses the table numbered by how many bytes follow it in the block: 7 for the first,
    // 0 for the last.
    c = kTables[7][lo & 0xFF] ^ kTables[6][(lo >> 8) & 0xFF] ^ kTables[5][(lo >> 16) & 0xFF] ^ kTables[4][lo >> 24] ^
        kTables[3][hi & 0xFF] ^ kTables[2][(hi >> 8) & 0xFF] ^ kTables[1][(hi >> 16) & 0xFF] ^ kTables[0][hi >> 24];
    p += 8;
    n -= 8;
  }
  while (n--) c = (c >> 8) ^ kTables[0][(c ^ *p++) & 0xFFu];
  return ~c;
}

std::uint32_t crc32c_hardware(std::string_view bytes, std::uint32_t crc) {
#if defined(__x86_64__)
  if (kHasHardware)
    return ~hardware(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), ~crc);
#endif
  return crc32c_table(bytes, crc);
}

bool crc32c_has_hardware() { return kHasHardware; }

std::uint32_t crc32c(std::string_view bytes, std::uint32_t crc) {
  return kHasHardware ? crc32c_hardware(bytes, crc) : crc32c_table(bytes, crc);
}

}  // namespace ostrel::bucket::rapid::gcs
