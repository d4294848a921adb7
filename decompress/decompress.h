// The decoder of the EFI compression format, in its 4-bit and 5-bit
// position-count variants.
//
// Stream.  8 bytes of header, `compressed_size` and `decompressed_size`
// (little-endian u32 each), then `compressed_size` bytes of bit stream, read
// most significant bit first: blocks, each a 16-bit symbol count (0 = 65,536),
// three code-length sets (code-length code, literal/length code, position
// code) and the block's symbols.  Bytes of `Source` beyond 8 +
// `compressed_size` are never read; past that point the bit stream reads as
// zero bits, so a short stream is not an error.  The two variants differ only
// in the width of the position-code count field (4 or 5 bits).
//
// Contract of the services (both variants share `GetInfo`):
//  - `GetInfo` always stores kDecompressScratchSize through `ScratchSize`;
//    with `SourceSize` < 8 it answers EFI_INVALID_PARAMETER and leaves
//    `*DestinationSize` alone, otherwise it stores `decompressed_size` and
//    answers EFI_SUCCESS.  It reads nothing but the header.
//  - `Decompress` tests, in this order, and answers EFI_INVALID_PARAMETER
//    with nothing written for: `ScratchSize` < 13,376; `SourceSize` < 8;
//    (a `decompressed_size` of 0 succeeds here, touching nothing);
//    `SourceSize` < 8 + `compressed_size` (summed in 64 bits);
//    `DestinationSize` ≠ `decompressed_size`.  Then it zeroes the first
//    13,376 bytes of `Scratch` and decodes.  Decoding fails only when the
//    stream is refused; `Destination` then holds the bytes decoded so far
//    and the rest of it is untouched.  Success means exactly
//    `decompressed_size` bytes were written.
//  - Only EFI_SUCCESS and EFI_INVALID_PARAMETER are answered.  Pointers are
//    trusted (not tested for null); buffers must not be shared by two calls
//    in progress.  Nothing outside `Destination` and the first 13,376 bytes
//    of `Scratch` is written, and every loop ends: each symbol either stores
//    output or ends the decode.
//  - The decode ends when a match fills the output, or when a literal finds
//    it full: after a literal fills the output one more symbol is decoded,
//    at the end of a block only after a whole new header, and a refused set
//    in that header fails the call although the output is complete.
//
// A stream is refused when:
//  - a code-length set does not form a complete prefix code (the sum of
//    2^(16 - length) is neither 0 nor exactly 65,536, so over-full sets whose
//    sum wraps to a multiple of 65,536 are refused too), or holds a length
//    above 16 for a symbol the code has;
//  - a symbol's code does not end within 16 bits: an entry left by a
//    single-symbol form or by an earlier code leads into tree nodes that do
//    not resolve within the code's depth;
//  - a match reaches before the first byte of the output.
// Literal/length lengths beyond the 510th (a count of 511, or a zero run
// that passes the end) name no symbol and are read and dropped.  A match
// symbol decoded when the output is already full ends the decode with
// success before its position is checked.  The longest unary length, 111
// and 29 one bits (36), takes the bit after them as its closing bit: 33
// bits in all.
#pragma once

#include "common/efi.h"

struct DecompressTableLayout;

// The size of the scratch buffer `Decompress` requires and `GetInfo`
// reports, and of the stream header in front of the bit stream.
inline constexpr uint32_t kDecompressScratchSize = 13376;
inline constexpr uint32_t kStreamHeaderSize = 8;

EFI_STATUS EFIAPI GetInfo(const DecompressTableLayout* This, const void* Source, uint32_t SourceSize,
                          uint32_t* DestinationSize, uint32_t* ScratchSize);
// The 4-bit variant (EFI_DECOMPRESS_PROTOCOL) and the 5-bit variant
// (ExtendedDecompressTable).
EFI_STATUS EFIAPI DecompressFourBit(const DecompressTableLayout* This, const void* Source,
                                    uint32_t SourceSize, void* Destination, uint32_t DestinationSize,
                                    void* Scratch, uint32_t ScratchSize);
EFI_STATUS EFIAPI DecompressFiveBit(const DecompressTableLayout* This, const void* Source,
                                    uint32_t SourceSize, void* Destination, uint32_t DestinationSize,
                                    void* Scratch, uint32_t ScratchSize);
