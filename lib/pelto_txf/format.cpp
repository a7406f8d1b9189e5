/*
 * Holds the TXF header rules and the CRC-64 used for pages and whole files. The header code
 * converts between fields and bytes, and its page, complete and checksum checks are shared by the
 * encoder and decoder so that both enforce the same rules. The CRC code has a table route and, on
 * x86-64, a carry-less multiply route chosen at run time, which give the same result. PageHasher
 * builds on the CRC's linearity to advance the file checksum and compute a page checksum from one
 * pass over the page.
 */
#include "pelto_txf/format.hpp"

#include <bit>
#include <cstring>
#include <string>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace pelto::txf {

Error invalid_data(std::string_view message) {
  return Error(std::string(message), ostrel::ErrorKind::invalid_data);
}

Status require(bool condition, std::string_view message) {
  if (condition) return {};
  return std::unexpected(invalid_data(message));
}

// ---------------------------------------------------------------------------
// Header

Status Header::validate() const {
  TRY(require((flags & ~kNoChecksumFlag) == 0, "unknown header flags"));
  // The page size must be a power of two from 512 to 65536, which later buffer sizes and the CRC
  // shift constant depend on.
  TRY(require(page_size >= 512 && page_size <= 65536 && std::has_single_bit(page_size), "invalid page size"));
  TRY(require(min_txid != 0 && min_txid <= max_txid, "invalid transaction range"));
  TRY(require(wal_offset >= 0 && wal_size >= 0, "negative WAL position"));
  // A WAL offset of 0 stands for no WAL position, so the size and salts must then be 0 too.
  TRY(require(wal_offset != 0 || (wal_size == 0 && wal_salt1 == 0 && wal_salt2 == 0), "missing WAL offset"));
  // A pre-apply checksum is required only when checksums are on and the range starts after
  // transaction 1. Starting at 1 there is no earlier state to describe, so the field must be 0.
  if (flags == 0 && min_txid != 1) {
    TRY(require((pre_apply_checksum & kChecksumFlag) != 0, "missing pre-apply checksum"));
  } else {
    TRY(require(pre_apply_checksum == 0, "unexpected pre-apply checksum"));
  }
  return {};
}

// Reads fields up to byte 79 and ignores the rest of the header, which bytes() writes as zeros.
Result<Header> Header::parse(std::span<const std::uint8_t, kHeaderSize> b) {
  TRY(require(std::memcmp(b.data(), kMagic.data(), kMagic.size()) == 0, "invalid TXF magic"));
  Header h;
  h.flags = get_be32(&b[4]);
  h.page_size = get_be32(&b[8]);
  h.commit = get_be32(&b[12]);
  h.min_txid = get_be64(&b[16]);
  h.max_txid = get_be64(&b[24]);
  h.timestamp = static_cast<std::int64_t>(get_be64(&b[32]));
  h.pre_apply_checksum = get_be64(&b[40]);
  h.wal_offset = static_cast<std::int64_t>(get_be64(&b[48]));
  h.wal_size = static_cast<std::int64_t>(get_be64(&b[56]));
  h.wal_salt1 = get_be32(&b[64]);
  h.wal_salt2 = get_be32(&b[68]);
  h.node_id = get_be64(&b[72]);
  TRY(h.validate());
  return h;
}

std::array<std::uint8_t, kHeaderSize> Header::bytes() const {
  std::array<std::uint8_t, kHeaderSize> b{};
  std::memcpy(b.data(), kMagic.data(), kMagic.size());
  put_be32(&b[4], flags);
  put_be32(&b[8], page_size);
  put_be32(&b[12], commit);
  put_be64(&b[16], min_txid);
  put_be64(&b[24], max_txid);
  put_be64(&b[32], static_cast<std::uint64_t>(timestamp));
  put_be64(&b[40], pre_apply_checksum);
  put_be64(&b[48], static_cast<std::uint64_t>(wal_offset));
  put_be64(&b[56], static_cast<std::uint64_t>(wal_size));
  put_be32(&b[64], wal_salt1);
  put_be32(&b[68], wal_salt2);
  put_be64(&b[72], node_id);
  return b;
}

// Numbers must rise, stay within commit and skip the lock page. A snapshot must also leave no
// gaps, starting at page 1 because previous is then 0. If the lock page were 100, page 99 would
// have to be followed by 101.
Status Header::page(std::uint32_t previous, std::uint32_t pgno) const {
  const std::uint32_t lock = lock_page();
  TRY(require(pgno > previous && pgno <= commit && pgno != lock, "invalid page order or number"));
  if (is_snapshot()) {
    const bool next = static_cast<std::uint64_t>(pgno) == std::uint64_t{previous} + 1 ||
                      (previous == lock - 1 && static_cast<std::uint64_t>(pgno) == std::uint64_t{previous} + 2);
    TRY(require(next, "snapshot has a missing page"));
  }
  return {};
}

Status Header::complete(std::uint32_t last) const {
  if (!is_snapshot()) return {};
  // When the lock page is itself the last page, it is never written, so the snapshot ends one page
  // earlier. An empty database passes with both values at 0.
  const bool full = last == commit || (commit == lock_page() && last == commit - 1);
  return require(full, "incomplete snapshot");
}

// Without checksums the value must be 0. With them the flag bit must be set, a database of 0 pages
// must carry the empty checksum, and a snapshot must match the checksum folded from its own pages.
Status Header::checksum(std::uint64_t post_apply, std::uint64_t database) const {
  if (!has_checksums()) return require(post_apply == 0, "unexpected post-apply checksum");
  TRY(require((post_apply & kChecksumFlag) != 0, "missing post-apply checksum"));
  TRY(require(post_apply == kEmptyDatabaseChecksum || commit != 0, "nonempty checksum for empty database"));
  if (is_snapshot()) TRY(require(post_apply == database, "snapshot checksum mismatch"));
  return {};
}

// ---------------------------------------------------------------------------
// CRC-64/GO-ISO
//
// The register is kept reflected: bit j holds the coefficient of x^(63-j).
// Bytes go through a slicing-by-8 table; long runs are folded 64 bytes at a
// time with carry-less multiplication where the processor has it.

namespace {

constexpr std::uint64_t kPoly = 0x1B;                     // x^64 + x^4 + x^3 + x + 1
constexpr std::uint64_t kPolyReflected = 0xD800000000000000ULL;

// t[0][i] is the register after byte i is run through from zero, and t[k][i] is the same followed
// by k zero bytes. For i = 1, the first step gives kPolyReflected and seven shifts follow, so
// t[0][1] is 0x01B0000000000000 and t[1][1] is 0x0001B00000000000.
struct Tables {
  std::uint64_t t[8][256];
  constexpr Tables() : t{} {
    for (std::uint32_t i = 0; i < 256; ++i) {
      std::uint64_t c = i;
      for (int k = 0; k < 8; ++k) c = (c & 1) ? (c >> 1) ^ kPolyReflected : c >> 1;
      t[0][i] = c;
    }
    for (int k = 1; k < 8; ++k)
      for (int i = 0; i < 256; ++i) t[k][i] = (t[k - 1][i] >> 8) ^ t[0][t[k - 1][i] & 0xFF];
  }
};
constexpr Tables kTables;

// a * b mod P in the plain (unreflected) representation: bit i is x^i.
constexpr std::uint64_t mulmod(std::uint64_t a, std::uint64_t b) {
  // Works from the top bit of b down, multiplying r by x each time and adding a where the bit is
  // set. A bit carried out stands for x^64, which equals kPoly mod P. For a = x^63 and b = x, r
  // becomes x^63 and then 0x1B.
  std::uint64_t r = 0;
  for (int i = 63; i >= 0; --i) {
    const bool carry = (r >> 63) != 0;
    r <<= 1;
    if (carry) r ^= kPoly;
    if ((b >> i) & 1) r ^= a;
  }
  return r;
}

// x^n mod P, unreflected.
constexpr std::uint64_t xpow(std::uint64_t n) {
  // Squares base for each bit of n and multiplies in the powers whose bits are set, so large
  // exponents take few steps. An exponent of 0 gives 1, and 64 gives 0x1B.
  std::uint64_t result = 1;
  std::uint64_t base = 2;  // x
  while (n != 0) {
    if (n & 1) result = mulmod(result, base);
    base = mulmod(base, base);
    n >>= 1;
  }
  return result;
}

// Turns a plain polynomial into the reflected form and back: 1, which is x^0, becomes the top bit.
constexpr std::uint64_t reverse64(std::uint64_t v) {
  std::uint64_t r = 0;
  for (int i = 0; i < 64; ++i) r |= ((v >> i) & 1) << (63 - i);
  return r;
}

// Multiplying the reflected register half that stands for A*x^64 (resp. A)
// by these moves it D bits further; the extra -1 absorbs the one-bit offset
// of a reflected carry-less product.
constexpr std::uint64_t fold_high(std::uint64_t d) { return reverse64(xpow(d + 63)); }
// The distance must be at least 1, or the exponent wraps. For 128 bits the two constants are x^191
// and x^127, 64 apart because the halves are.
constexpr std::uint64_t fold_low(std::uint64_t d) { return reverse64(xpow(d - 1)); }

// Puts the first byte in the low bits, where the reflected register takes it, on either byte
// order. The copy also allows unaligned input.
inline std::uint64_t load_le64(const std::uint8_t* p) {
  std::uint64_t v;
  std::memcpy(&v, p, 8);
  if constexpr (std::endian::native == std::endian::big) v = std::byteswap(v);
  return v;
}

// Works on the raw register, with no starting value or final inversion, so that calls can be
// chained.
std::uint64_t update_table(std::uint64_t crc, const std::uint8_t* p, std::size_t n) {
  const auto& t = kTables.t;
  while (n >= 8) {
    // Of the eight bytes, the first still has seven behind it and so uses t[7], while the last
    // uses t[0].
    crc ^= load_le64(p);
    crc = t[7][crc & 0xFF] ^ t[6][(crc >> 8) & 0xFF] ^ t[5][(crc >> 16) & 0xFF] ^ t[4][(crc >> 24) & 0xFF] ^
          t[3][(crc >> 32) & 0xFF] ^ t[2][(crc >> 40) & 0xFF] ^ t[1][(crc >> 48) & 0xFF] ^ t[0][crc >> 56];
    p += 8;
    n -= 8;
  }
  while (n-- != 0) crc = t[0][(crc ^ *p++) & 0xFF] ^ (crc >> 8);
  return crc;
}

// The remainder of a 128-bit reflected value (lo first in memory order).
std::uint64_t reduce128(std::uint64_t lo, std::uint64_t hi) {
  // Running 16 bytes through from a zero register also multiplies by x^64, which the shift
  // constants allow for.
  std::uint8_t bytes[16];
  if constexpr (std::endian::native == std::endian::big) {
    lo = std::byteswap(lo);
    hi = std::byteswap(hi);
  }
  std::memcpy(bytes, &lo, 8);
  std::memcpy(bytes + 8, &hi, 8);
  return update_table(0, bytes, 16);
}

void clmul_portable(std::uint64_t a, std::uint64_t b, std::uint64_t& lo, std::uint64_t& hi) {
  lo = 0;
  hi = 0;
  for (int i = 0; i < 64; ++i) {
    if ((b >> i) & 1) {
      lo ^= a << i;
      // The guard avoids a shift by 64, which is undefined. For a = 3 and b = 3 the copies 3 and 6
      // combine to lo = 5.
      if (i != 0) hi ^= a >> (64 - i);
    }
  }
}

#if defined(__x86_64__)
constexpr std::uint64_t kFold128High = fold_high(128), kFold128Low = fold_low(128);
constexpr std::uint64_t kFold512High = fold_high(512), kFold512Low = fold_low(512);

// Multiplies the two low halves and the two high halves, then combines them, moving x forward by
// the distance built into k. Callers must first know that the processor has these instructions.
__attribute__((target("pclmul,sse2"))) inline __m128i fold(__m128i x, __m128i k) {
  return _mm_xor_si128(_mm_clmulepi64_si128(x, k, 0x00), _mm_clmulepi64_si128(x, k, 0x11));
}

__attribute__((target("pclmul,sse2"))) std::uint64_t update_clmul(std::uint64_t crc, const std::uint8_t* p,
                                                                  std::size_t n) {
  if (n < 64) return update_table(crc, p, n);
  // The low half of a loaded block holds the earlier bytes, which are the higher powers, so the
  // fold_high constant goes in the low half.
  const __m128i k512 = _mm_set_epi64x(static_cast<long long>(kFold512Low), static_cast<long long>(kFold512High));
  const __m128i k128 = _mm_set_epi64x(static_cast<long long>(kFold128Low), static_cast<long long>(kFold128High));
  auto load = [](const std::uint8_t* q) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(q)); };
  // Combining the register with the first 8 bytes has the same effect as starting the CRC from it.
  __m128i x0 = _mm_xor_si128(load(p), _mm_cvtsi64_si128(static_cast<long long>(crc)));
  __m128i x1 = load(p + 16), x2 = load(p + 32), x3 = load(p + 48);
  p += 64;
  n -= 64;
  // Each of the four lanes jumps 64 bytes, or 512 bits, per round. For 180 bytes, 64 are loaded
  // first, one round leaves 52, three 16-byte folds leave 4, and the table takes those.
  while (n >= 64) {
    x0 = _mm_xor_si128(fold(x0, k512), load(p));
    x1 = _mm_xor_si128(fold(x1, k512), load(p + 16));
    x2 = _mm_xor_si128(fold(x2, k512), load(p + 32));
    x3 = _mm_xor_si128(fold(x3, k512), load(p + 48));
    p += 64;
    n -= 64;
  }
  // The lanes lie 16 bytes apart, so each is folded into the next, in this order, until x3 stands
  // for all of them.
  x1 = _mm_xor_si128(x1, fold(x0, k128));
  x2 = _mm_xor_si128(x2, fold(x1, k128));
  x3 = _mm_xor_si128(x3, fold(x2, k128));
  while (n >= 16) {
    x3 = _mm_xor_si128(fold(x3, k128), load(p));
    p += 16;
    n -= 16;
  }
  alignas(16) std::uint64_t v[2];
  _mm_store_si128(reinterpret_cast<__m128i*>(v), x3);
  // Reducing x3 gives the register after the folded bytes, and fewer than 16 bytes remain for the
  // table.
  return update_table(reduce128(v[0], v[1]), p, n);
}

__attribute__((target("pclmul,sse2"))) std::uint64_t shift_clmul(std::uint64_t state, std::uint64_t constant) {
  const __m128i product = _mm_clmulepi64_si128(_mm_cvtsi64_si128(static_cast<long long>(state)),
                                               _mm_cvtsi64_si128(static_cast<long long>(constant)), 0x00);
  alignas(16) std::uint64_t v[2];
  _mm_store_si128(reinterpret_cast<__m128i*>(v), product);
  return reduce128(v[0], v[1]);
}

// Filled in at startup. A CRC computed by an earlier static initializer sees false and takes the
// table route, with the same result.
const bool kHaveClmul = __builtin_cpu_supports("pclmul") && __builtin_cpu_supports("sse2");
#else
const bool kHaveClmul = false;
#endif

}  // namespace

namespace detail {

std::uint64_t crc64_update_table(std::uint64_t state, const std::uint8_t* data, std::size_t size) {
  return update_table(state, data, size);
}

std::uint64_t crc64_update(std::uint64_t state, const std::uint8_t* data, std::size_t size) {
#if defined(__x86_64__)
  if (kHaveClmul) return update_clmul(state, data, size);
#endif
  return update_table(state, data, size);
}

// Moving a register s across n zero bytes gives s * x^(8n) mod P. A reflected
// carry-less product with x^(8n-65) followed by the 16-byte table reduction
// (which multiplies by x^64) contributes the rest.
std::uint64_t crc64_shift_constant(std::size_t size) { return reverse64(xpow(8 * std::uint64_t{size} - 65)); }

// The constant must come from crc64_shift_constant for the number of bytes being skipped; it is
// passed in so that repeated shifts of one length do not recompute it.
std::uint64_t crc64_shift(std::uint64_t state, std::uint64_t constant) {
#if defined(__x86_64__)
  if (kHaveClmul) return shift_clmul(state, constant);
#endif
  return crc64_shift_portable(state, constant);
}

std::uint64_t crc64_shift_portable(std::uint64_t state, std::uint64_t constant) {
  std::uint64_t lo = 0, hi = 0;
  clmul_portable(state, constant, lo, hi);
  return reduce128(lo, hi);
}

bool crc64_accelerated() { return kHaveClmul; }

}  // namespace detail

void Crc64::update(const std::uint8_t* data, std::size_t size) { state_ = detail::crc64_update(state_, data, size); }

void Crc64::update(std::span<const std::uint8_t> bytes) { update(bytes.data(), bytes.size()); }

std::uint64_t crc64(std::span<const std::uint8_t> bytes) {
  Crc64 crc;
  crc.update(bytes);
  return crc.value();
}

// Covers the big-endian page number and then the page, so equal contents at different numbers get
// different input. The flag bit is set in each result.
std::uint64_t page_checksum(std::uint32_t pgno, std::span<const std::uint8_t> page) {
  std::uint8_t number[4];
  put_be32(number, pgno);
  Crc64 crc;
  crc.update(number, 4);
  crc.update(page);
  return crc.value() | kChecksumFlag;
}

// The size must be at least 9, or the shift exponent would wrap. For 512 bytes it is 4096 - 65 =
// 4031; the reduction adds 64 and the reflected product 1, which makes 4096.
PageHasher::PageHasher(std::uint32_t page_size)
    : page_size_(page_size), shift_(detail::crc64_shift_constant(page_size)) {}

// Reads page_size_ bytes whatever the span's length, so callers must pass a full page.
std::uint64_t PageHasher::feed(Crc64& file_crc, std::uint32_t pgno, std::span<const std::uint8_t> page) const {
  // The CRC register is linear: update(s, page) = shift(s, |page|) ^ update(0, page),
  // so one pass over the page serves both registers.
  const std::uint64_t body = detail::crc64_update(0, page.data(), page_size_);
  // Moves the file register past the page's length and adds the page's own contribution, which
  // equals updating it with the page directly.
  file_crc.set_state(detail::crc64_shift(file_crc.state(), shift_) ^ body);
  std::uint8_t number[4];
  put_be32(number, pgno);
  // The page checksum starts from all ones and takes in the number first. Shifting that register
  // past the page lets the same body value finish it, before the final inversion and flag.
  const std::uint64_t head = detail::crc64_update(~0ULL, number, 4);
  return ~(detail::crc64_shift(head, shift_) ^ body) | kChecksumFlag;
}

}  // namespace pelto::txf
