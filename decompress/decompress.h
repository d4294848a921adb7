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
#include "decompress/bit_reader.h"

struct DecompressTableLayout;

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

// 1: 4-bit position-count field; 2: 5-bit field.  Nothing else depends on it.
using DecompressVariant = uint8_t;
inline constexpr DecompressVariant kFourBitVariant = 1;
inline constexpr DecompressVariant kFiveBitVariant = 2;

inline constexpr uint32_t kDecompressScratchSize = 13376;
inline constexpr uint32_t kStreamHeaderSize = 8;

// The shared body of both `Decompress` members; any variant but 1 and 2 is
// refused after the scratch has been zeroed.
EFI_STATUS DecompressStream(const void* Source, uint32_t SourceSize, void* Destination,
                            uint32_t DestinationSize, void* Scratch, uint32_t ScratchSize,
                            DecompressVariant variant);

// The three codes.
inline constexpr uint16_t kCodeLengthSymbols = 19;
inline constexpr uint16_t kLitlenSymbols = 510;
inline constexpr uint16_t kPositionSymbols = 31;
inline constexpr uint16_t kLitlenTableBits = 12;
inline constexpr uint16_t kAuxTableBits = 8;
inline constexpr uint16_t kMaxCodeLength = 16;
// Tree nodes of a code are numbered from its symbol count; a complete
// 510-symbol code needs at most 509, so node numbers stay below 1,019.
inline constexpr uint16_t kTreeNodes = 2 * kLitlenSymbols - 1;
// The value that marks a refused set (`table_error`, the readers' results).
inline constexpr uint16_t kRefused = 0xFFFF;
// What `DecodeSymbol` answers for a code that does not end within 16 bits.
inline constexpr uint16_t kNoSymbol = 0xFFFF;

// Decode-table entry: bits 15..4 hold the value, bits 3..0 the number of
// bits the entry's code takes.  A value below the decoding code's symbol
// count is a symbol whose whole code lies in the table bits, and then the
// length field equals the symbol's length in the code's lengths array.  A
// larger value is the number of the tree node under which longer codes go on;
// its length field is 0 and the walk takes the length from the array.  Sets
// that leave lengths and entries apart (single-symbol forms, all-zero sets)
// zero every length, and zero the length fields with them.
constexpr uint16_t TableEntry(uint16_t value, uint8_t length) {
  return static_cast<uint16_t>(value << 4 | length);
}
constexpr uint16_t EntryValue(uint16_t entry) { return entry >> 4; }
constexpr uint8_t EntryLength(uint16_t entry) { return entry & 0xF; }
static_assert(EntryValue(TableEntry(kTreeNodes, 0)) == kTreeNodes, "node numbers fit an entry");
static_assert(EntryValue(TableEntry(511, 0)) == 511, "single-symbol values (9 bits) fit an entry");
static_assert(kLitlenTableBits < 16, "table-resident code lengths fit the length field");

// The decoder's working record, placed at the first 8-byte aligned address
// of the caller's scratch buffer.  DecompressStream zeroes the buffer first,
// so every field starts at 0; the node arrays keep what earlier codes left.
struct DecompressScratch {
  BitReader reader;
  uint8_t* output;
  uint32_t output_position;  // bytes stored into `output` so far
  uint32_t output_size;      // `decompressed_size`
  uint32_t block_remaining;  // symbols left in the block (0: a header comes next)
  uint16_t table_error;      // 0, or kRefused once the stream is refused
  uint16_t zero_child[kTreeNodes];  // the child of node n on a 0 bit
  uint16_t one_child[kTreeNodes];   // the child of node n on a 1 bit
  uint16_t litlen_table[1 << kLitlenTableBits];
  // The code-length code's table while a header's literal/length lengths are
  // read, the position code's after that.
  uint16_t aux_table[1 << kAuxTableBits];
  uint8_t litlen_lengths[kLitlenSymbols];
  uint8_t aux_lengths[kPositionSymbols];
  uint8_t position_count_bits;  // 4 or 5
};
static_assert(sizeof(DecompressScratch) + alignof(DecompressScratch) - 1 <= kDecompressScratchSize,
              "the record fits the scratch size at any alignment of Scratch");

// The record inside a caller's scratch buffer.
DecompressScratch* ScratchRecord(void* scratch);

// Builds the canonical decode table (and tree nodes for codes longer than
// `table_bits`) of `symbol_count` code lengths.  Answers 0, or kRefused when
// the set is not a complete prefix code or holds a length above 16; a refused
// set changes nothing.  An all-zero set is accepted and keeps the table's
// values (its length fields become 0, matching the zeroed lengths).
uint16_t BuildDecodeTable(DecompressScratch& scratch, uint16_t symbol_count, const uint8_t* lengths,
                          uint16_t table_bits, uint16_t* table);

// Resolves a table entry whose value is a node number by walking the tree
// with `path`, the 16 bits that begin at the entry's first code bit, for at
// most 16 - `table_bits` steps.  Answers the symbol, or kNoSymbol when the
// walk has not reached one by then (never for a table built from an
// accepted set).
uint16_t WalkTree(const DecompressScratch& scratch, uint32_t path, uint16_t value,
                  uint16_t table_bits, uint16_t symbol_count);

// Decodes the next symbol of a code from its table (one lookup for codes of
// up to `table_bits` bits) and consumes its bits without refilling; needs 16
// bits buffered.  Answers the symbol, or kNoSymbol for a code that does not
// end within 16 bits.
DECODER_INLINE uint16_t LookUpSymbol(const DecompressScratch& scratch, BitReader& reader,
                             const uint16_t* table, uint16_t table_bits, uint16_t symbol_count,
                             const uint8_t* lengths) {
  const uint16_t entry = table[reader.Peek(table_bits)];
  uint16_t value = EntryValue(entry);
  if (value < symbol_count) {
    BATON_ASSERT(EntryLength(entry) == lengths[value]);
    reader.Consume(EntryLength(entry));
    return value;
  }
  value = WalkTree(scratch, reader.Peek(kMaxCodeLength), value, table_bits, symbol_count);
  if (value != kNoSymbol) reader.Consume(lengths[value]);
  return value;
}

// LookUpSymbol, then refilled to 32 bits or more.
inline uint16_t DecodeSymbol(const DecompressScratch& scratch, BitReader& reader,
                             const uint16_t* table, uint16_t table_bits, uint16_t symbol_count,
                             const uint8_t* lengths) {
  const uint16_t symbol = LookUpSymbol(scratch, reader, table, table_bits, symbol_count, lengths);
  SkipBits(reader, 0);
  return symbol;
}

// Reads the code-length code (19, 5, 3) or the position code
// (31, `position_count_bits`, 0xFFFF) of a block header into `aux_lengths`
// and `aux_table`.  `run_index` is the count of lengths after which a 2-bit
// run of zeros follows.  Answers 0 or kRefused.
uint16_t ReadAuxLengths(DecompressScratch& scratch, uint16_t symbol_count, uint16_t count_bits,
                        uint16_t run_index);

// Reads the literal/length code of a block header into `litlen_lengths` and
// `litlen_table`, using the code-length code.  Answers 0 or kRefused.
uint16_t ReadLitlenLengths(DecompressScratch& scratch);

// Decodes blocks until the output is full or the stream is refused
// (`table_error` is then kRefused).
void DecodeBlocks(DecompressScratch& scratch);
