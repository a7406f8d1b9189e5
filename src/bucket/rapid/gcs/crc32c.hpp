// CRC32C (Castagnoli), the checksum Cloud Storage puts on every chunk of
// object data: the SSE4.2 instruction when the CPU has it, a table
// otherwise. Both give the same values.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

namespace ostrel::bucket::rapid::gcs {

// The CRC32C of `bytes`, continuing from `crc` (the CRC of what came
// before; 0 to start).
std::uint32_t crc32c(std::string_view bytes, std::uint32_t crc = 0);

// The same by one path or the other (for tests and benchmarks); the
// hardware path falls back to the table when the CPU lacks SSE4.2.
std::uint32_t crc32c_table(std::string_view bytes, std::uint32_t crc = 0);
std::uint32_t crc32c_hardware(std::string_view bytes, std::uint32_t crc = 0);
bool crc32c_has_hardware();

}  // namespace ostrel::bucket::rapid::gcs
