// Merging a contiguous chain of TXF files into one file holding the newest
// version of every page.
#pragma once

#include <span>

#include "pelto_txf/format.hpp"
#include "pelto_txf/stream.hpp"

namespace pelto::txf {

// Merges `inputs` (oldest first) into one TXF file written to `output`, and
// returns the header written. Every input is read to its end, which verifies
// it. When the first input starts at transaction 1 the result is a snapshot.
// On failure the output's contents are unspecified.
Result<Header> compact_txf(std::span<Reader* const> inputs, Writer& output);

}  // namespace pelto::txf
