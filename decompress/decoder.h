// The decoder's internals: its working record, the decode tables and the
// readers of a block header.  Only decompress/ and its unit tests see them;
// callers know the services of decompress.h alone.
//
// Two spellings, kept apart:
//  - bad input is refused: the step answers Verdict::kRefused, the record's
//    `table_error` takes it, and the service answers EFI_INVALID_PARAMETER;
//  - a broken internal invariant is a fault of this code, not of the
//    stream: BATON_ASSERT, checked in debug builds only.
#pragma once

#include "common/efi.h"
#include "decompress/bit_reader.h"
#include "decompress/decompress.h"

// 1: 4-bit position-count field; 2: 5-bit field.  Nothing else depends on it.
using DecompressVariant = uint8_t;
inline constexpr DecompressVariant kFourBitVariant = 1;
inline constexpr DecompressVariant kFiveBitVariant = 2;

// The shared body of both `Decompress` members; any variant but 1 and 2 is
// refused after the scratch has been zeroed.
EFI_STATUS DecompressStream(const void* Source, uint32_t SourceSize, void* Destination,
                            uint32_t DestinationSize, void* Scratch, uint32_t ScratchSize,
                            DecompressVariant variant);

// What every step that reads the stream answers: the input is accepted, or
// refused (0xFFFF, the value `table_error` keeps).
enum class Verdict : uint16_t { kAccepted = 0, kRefused = 0xFFFF };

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
// What the symbol lookups answer for a code that does not end within 16
// bits; the caller refuses the stream.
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
  Verdict table_error;       // kRefused once the stream is refused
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
// `table_bits`) of `symbol_count` code lengths.  Refuses a set that is not a
// complete prefix code or holds a length above 16; a refused set changes
// nothing.  An all-zero set is accepted and keeps the table's values (its
// length fields become 0, matching the zeroed lengths).
Verdict BuildDecodeTable(DecompressScratch& scratch, uint16_t symbol_count, const uint8_t* lengths,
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
                                     const uint16_t* table, uint16_t table_bits,
                                     uint16_t symbol_count, const uint8_t* lengths) {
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
// run of zeros follows.
Verdict ReadAuxLengths(DecompressScratch& scratch, uint16_t symbol_count, uint16_t count_bits,
                       uint16_t run_index);

// Reads the literal/length code of a block header into `litlen_lengths` and
// `litlen_table`, using the code-length code.
Verdict ReadLitlenLengths(DecompressScratch& scratch);

// Decodes blocks until the output is full or the stream is refused
// (`table_error` is then kRefused).
void DecodeBlocks(DecompressScratch& scratch);
