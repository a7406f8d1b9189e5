// The reader of the append log: the record map insertion shared by the
// whole-segment reads of `LogStorage` (reader.cpp).
//
// A segment is either not replicated (no "replicated" marker: its records
// are read from both zones and merged with what the archive holds) or
// replicated (read from the archive alone; the zonal objects may be gone).
#pragma once

#include <string>
#include <string_view>

#include "bucket/rapid/index.hpp"
#include "core/error.hpp"
#include "payload/spool.hpp"

namespace ostrel::bucket::rapid::reader {

inline constexpr std::string_view kReaderTarget = "ostrel::bucket::rapid::reader";

// Adds `key` -> `bytes` to `map`. An entry of the key with equal bytes is
// replaced; one with other bytes fails with "conflicting state records" and
// leaves the map as it was.
Status insert(RecordMap& map, std::string key, payload::Bytes bytes);

}  // namespace ostrel::bucket::rapid::reader
