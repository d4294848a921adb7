// The checks a stream's header must pass and the choice of variant, shared
// by baton_decompress, baton_stream_info and the `baton` command's stream
// commands, so that the library and the command refuse the same streams.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <optional>

#include "baton/baton.h"
#include "common/efi.h"

namespace baton::library {

struct StreamHeader {
  uint32_t compressed_size = 0;
  uint32_t decompressed_size = 0;
  bool whole = false;  // the source holds the compressed_size bytes the header promises
};

// Reads the header of the stream at `src`: BATON_ERR_NOT_A_STREAM for `len`
// < 8, BATON_ERR_TOO_LARGE for a decompressed_size above `max_size`, and,
// unless decompressed_size is 0, BATON_ERR_TRUNCATED for a stream that is
// not whole.  `*header` holds what was read either way.
baton_status CheckStream(const void* src, size_t len, uint64_t max_size, StreamHeader* header);

// How each variant's decoder answered, for the variants tried, and whether
// both gave the same bytes.
struct Trials {
  std::optional<EFI_STATUS> four;
  std::optional<EFI_STATUS> five;
  bool agree = false;
  bool Decodes(const std::optional<EFI_STATUS>& trial) const { return trial && !EfiError(*trial); }
};

// The choice of auto from the trials of both variants: BATON_OK with
// `*variant` 4 or 5 (4 when both give the same bytes), BATON_ERR_CORRUPT
// when neither decodes the stream, BATON_ERR_AMBIGUOUS when both do, to
// different bytes.
baton_status ChooseVariant(const Trials& trials, int* variant);

// Decodes a stream whose header passed CheckStream into `dst`, which holds
// decompressed_size bytes: with `variant` 4 or 5, or with both
// (BATON_VARIANT_AUTO).  Auto takes the variant that decodes it, the 4-bit
// one when both give the same bytes; it allocates decompressed_size bytes
// to compare when the 4-bit one decodes.  Answers BATON_OK with
// `*variant_used` 4 or 5, BATON_ERR_CORRUPT (no variant tried decodes it) or
// BATON_ERR_AMBIGUOUS (both decode it, to different bytes).
baton_status DecodeStream(const void* src, size_t len, const StreamHeader& header, int variant, void* dst,
                          int* variant_used, Trials* trials);

}  // namespace baton::library
