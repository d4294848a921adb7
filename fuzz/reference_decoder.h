// A second decoder of the compressed stream format, written to judge the
// driver's: plain and slow on purpose.  It reads the bit stream one bit at
// a time and decodes each symbol by walking its code's lengths bit by bit
// (the canonical code: the codes of each length are consecutive numbers
// after those of the shorter lengths), with no decode table.  It shares no
// code with the driver's decoder.
//
// Where the format leaves a malformed stream's outcome open, the driver's
// decoder has made choices; this one makes the same choices, each where it
// is made and said so there, so that the two can be required to agree on
// every input: the same status, the same bytes on success, the same bytes
// written before a refusal.
#pragma once

#include <cstdint>
#include <vector>

#include "common/efi.h"

namespace reference {

struct Decoded {
  EFI_STATUS status = EFI_SUCCESS;
  // What the call stores into its destination, in order: all
  // `decompressed_size` bytes on success, the bytes decoded before the
  // refusal otherwise (none when an argument test refused the call).
  std::vector<uint8_t> written;
};

// `Decompress` of the variant with a `position_count_bits` field (4 or 5)
// on `source_size` bytes at `source`, with a destination of
// `destination_size` bytes and a scratch buffer large enough.
Decoded Decompress(const uint8_t* source, uint32_t source_size, uint32_t destination_size,
                   unsigned position_count_bits);

}  // namespace reference
