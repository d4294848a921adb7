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

// The two kinds of decode table.  The literal/length table has 12 index
// bits; the auxiliary table (8 bits) holds the code-length code while a
// header's literal/length lengths are read and the position code after that.
enum class TableKind : uint8_t { kLitlen, kAux };
constexpr uint16_t TableBits(TableKind kind) {
  return kind == TableKind::kLitlen ? kLitlenTableBits : kAuxTableBits;
}

// An entry answers for the next `TableBits` bits of the stream.  It holds
// either a symbol whose whole code lies in those bits, with the code's
// length (the same as in the code's lengths array), or the number of the
// tree node under which longer codes go on.  Which of the two a value is
// depends on the code decoded: a value below its symbol count is a symbol.
// Sets that leave lengths and entries apart (single-symbol forms, all-zero
// sets) zero every length and store entries of length 0.
//
// Literal/length entry: bits 15..6 the value (a symbol, or a node number
// from 510), bits 5..0 the length.  Shifting by the entry itself (the
// processor takes the low 6 bits of a shift count) consumes the code, and
// entries below kMatchEntry are literals.
//
// Auxiliary entry of a position symbol v of 2 or more whose code, c bits
// (1 or more), and v - 1 extra bits take kMostAuxBits or fewer: bits 11..6
// v - 1, bits 5..0 c.  The decoding loop consumes the code by the entry, as
// a literal/length one, and then forms v's position value (PositionValue)
// as a 1 bit followed by the next v - 1 bits.  Every other value (a node
// number, a symbol below 2, or one whose code is 0 bits long or takes more
// bits) has an escape entry: bits 15..12 all set (no code in the table is
// 16 bits long) and the value in bits 9..0; a symbol's length is then found
// in the code's lengths.  The code-length code's entries have the same
// form; its symbols read no position bits, so the middle field goes unused.
inline constexpr uint16_t kMatchEntry = 256 << 6;
inline constexpr uint16_t kAuxEscape = 0xF000;
inline constexpr uint32_t kMostAuxBits = 32;

constexpr uint8_t PositionExtraBits(uint16_t p) { return p < 2 ? 0 : static_cast<uint8_t>(p - 1); }

DECODER_INLINE constexpr uint16_t MakeEntry(TableKind kind, uint16_t value, uint8_t length,
                                            uint16_t symbol_count) {
  if (kind == TableKind::kLitlen) return static_cast<uint16_t>(value << 6 | length);
  const uint32_t bits = length + PositionExtraBits(value);
  if (value >= symbol_count || value < 2 || length == 0 || bits > kMostAuxBits) {
    return static_cast<uint16_t>(kAuxEscape | value);
  }
  return static_cast<uint16_t>((value - 1) << 6 | length);
}
// A zeroed auxiliary entry (the record's before any code is built) is no
// entry of a symbol in the table, whose lengths are 1 or more: it stands
// for symbol 0, as a zeroed literal/length entry does.
constexpr uint16_t EntryValue(TableKind kind, uint16_t entry) {
  if (kind == TableKind::kLitlen) return entry >> 6;
  return entry >= kAuxEscape || entry == 0 ? entry & 0x3FF : (entry >> 6) + 1;
}
// The code length an entry holds (0 for escape entries).
constexpr uint8_t EntryLength(TableKind kind, uint16_t entry) {
  if (kind == TableKind::kLitlen || entry < kAuxEscape) return entry & 63;
  return 0;
}
static_assert(EntryValue(TableKind::kLitlen, MakeEntry(TableKind::kLitlen, kTreeNodes - 1, 0, 510)) ==
                  kTreeNodes - 1, "node numbers fit a literal/length entry");
static_assert(EntryValue(TableKind::kAux, MakeEntry(TableKind::kAux, kTreeNodes - 1, 0, 31)) ==
                  kTreeNodes - 1, "node numbers fit an auxiliary entry");
static_assert(kAuxTableBits < 15 && MakeEntry(TableKind::kAux, 24, kAuxTableBits, 31) < kAuxEscape,
              "no entry of a symbol in the table looks like an escape entry");
static_assert(EntryValue(TableKind::kLitlen, MakeEntry(TableKind::kLitlen, 511, 0, 510)) == 511,
              "single-symbol values (9 bits) fit an entry");
static_assert(MakeEntry(TableKind::kLitlen, 255, kLitlenTableBits, 510) < kMatchEntry &&
                  MakeEntry(TableKind::kLitlen, 256, 0, 510) == kMatchEntry,
              "literals, and only literals, lie below kMatchEntry");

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

// Builds the canonical decode table of `kind` (and tree nodes for codes
// longer than its index bits) of `symbol_count` code lengths.  Refuses a set
// that is not a complete prefix code or holds a length above 16; a refused
// set changes nothing.  An all-zero set is accepted and keeps the table's
// values (its entries' lengths become 0, matching the zeroed lengths).
Verdict BuildDecodeTable(DecompressScratch& scratch, uint16_t symbol_count, const uint8_t* lengths,
                         TableKind kind, uint16_t* table);

// BuildDecodeTable for a set whose lengths are known to be 16 or less and
// counted already: `count[n]` is the number of lengths equal to n (1 to
// 16), as a reader that stores the lengths can count them on the way.
Verdict BuildCountedTable(DecompressScratch& scratch, uint16_t symbol_count, const uint8_t* lengths,
                          const uint16_t* count, TableKind kind, uint16_t* table);

// Stores `value` with length 0 into every entry of `table`: the
// single-symbol form of a code of `symbol_count` symbols.
void FillTable(uint16_t* table, TableKind kind, uint16_t value, uint16_t symbol_count);

// Resolves a table entry whose value is a node number by walking the tree
// with `path`, the 16 bits that begin at the entry's first code bit, for at
// most 16 - `table_bits` steps.  Answers the symbol, or kNoSymbol when the
// walk has not reached one by then (never for a table built from an
// accepted set).
uint16_t WalkTree(const DecompressScratch& scratch, uint32_t path, uint16_t value,
                  uint16_t table_bits, uint16_t symbol_count);

// Decodes the next symbol of a code from its table (one lookup for codes of
// up to the table's index bits), consumes its bits and refills to 32 bits or
// more.  Answers the symbol, or kNoSymbol for a code that does not end
// within 16 bits.
uint16_t DecodeSymbol(const DecompressScratch& scratch, BitReader& reader, const uint16_t* table,
                      TableKind kind, uint16_t symbol_count, const uint8_t* lengths);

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
