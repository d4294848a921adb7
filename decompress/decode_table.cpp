// Canonical decode tables with overflow trees.
//
// A code is given by its lengths alone: shorter codes take numerically
// smaller values, codes of one length go out in increasing symbol order, and
// each code is read from its most significant bit.  The table is indexed by
// the next `table_bits` bits: a code of at most that many bits fills every
// entry it is a prefix of; a longer code goes through the entry of its first
// `table_bits` bits into a binary tree, one node per further bit.  Nodes are
// numbered upward from the code's symbol count and live in the record's
// `zero_child`/`one_child` arrays, which all three codes share.
#include "common/bytes.h"
#include "decompress/decoder.h"

namespace {

// 2^(16 - length) summed over a complete code is exactly this.
constexpr uint32_t kCompleteSum = 1u << kMaxCodeLength;

// Rewrites the entries of a table whose code has just been replaced by an
// all-zero set of `symbol_count` lengths: they keep their values, now read
// as symbols or nodes of the new code, and the lengths that decoding
// consumes are all 0.
void ClearLengths(uint16_t* table, TableKind kind, uint16_t symbol_count) {
  for (uint32_t i = 0; i < 1u << TableBits(kind); ++i) {
    table[i] = MakeEntry(kind, EntryValue(kind, table[i]), 0, symbol_count);
  }
}

// Stores `entry` into the `count` (a power of two) entries from `entries`
// on, eight at a time where there are eight or more: the table is rebuilt
// for every block, and most of its entries belong to codes a few bits
// shorter than the table.
DECODER_INLINE void FillEntries(uint16_t* entries, uint16_t entry, uint32_t count) {
  typedef uint16_t Eight __attribute__((vector_size(16)));
  if (count >= 8) {
    Eight eight = {};
    eight += entry;
    for (uint32_t i = 0; i < count; i += 8) __builtin_memcpy(entries + i, &eight, 16);
  } else if (count == 4) {
    const uint64_t four = entry * 0x0001000100010001ull;
    __builtin_memcpy(entries, &four, 8);
  } else {
    entries[0] = entry;
    entries[count - 1] = entry;
  }
}

// Threads the code `code` (left-aligned in 16 bits, `length` > table_bits)
// of `symbol` from its table entry down the tree, creating the nodes it is
// the first to pass through.
void InsertLongCode(DecompressScratch& scratch, uint16_t* table, TableKind kind, uint16_t symbol_count,
                    uint32_t code, uint8_t length, uint16_t symbol, uint16_t& next_node) {
  const uint32_t table_bits = TableBits(kind);
  const uint32_t index_shift = kMaxCodeLength - table_bits;
  uint16_t* entry = &table[code >> index_shift];
  bool in_table = true;
  uint32_t bit = 1u << (index_shift - 1);
  for (uint32_t step = table_bits; step < length; ++step, bit >>= 1) {
    // 0 marks an entry not yet reached; no node entry is 0.
    uint16_t node = *entry == 0 ? 0 : in_table ? EntryValue(kind, *entry) : *entry;
    if (node == 0) {
      BATON_ASSERT(next_node < kTreeNodes);
      node = next_node++;
      scratch.zero_child[node] = 0;
      scratch.one_child[node] = 0;
      *entry = in_table ? MakeEntry(kind, node, 0, symbol_count) : node;
    }
    entry = (code & bit) != 0 ? &scratch.one_child[node] : &scratch.zero_child[node];
    in_table = false;
  }
  *entry = symbol;
}

}  // namespace

Verdict BuildDecodeTable(DecompressScratch& scratch, uint16_t symbol_count, const uint8_t* lengths,
                         TableKind kind, uint16_t* table) {
  uint16_t count[kMaxCodeLength + 1] = {};
  for (uint16_t symbol = 0; symbol < symbol_count; ++symbol) {
    const uint8_t length = lengths[symbol];
    if (length > kMaxCodeLength) return Verdict::kRefused;
    ++count[length];
  }
  return BuildCountedTable(scratch, symbol_count, lengths, count, kind, table);
}

Verdict BuildCountedTable(DecompressScratch& scratch, uint16_t symbol_count, const uint8_t* lengths,
                          const uint16_t* count, TableKind kind, uint16_t* table) {
  const uint32_t table_bits = TableBits(kind);
  // The sum is formed in 32 bits: a set that over-fills by a multiple of
  // 65,536 is refused instead of passing as complete.
  uint32_t start[kMaxCodeLength + 2] = {};
  for (uint32_t length = 1; length <= kMaxCodeLength; ++length) {
    start[length + 1] = start[length] + (static_cast<uint32_t>(count[length]) << (16 - length));
  }
  const uint32_t table_size = 1u << table_bits;
  if (start[kMaxCodeLength + 1] == 0) {
    ClearLengths(table, kind, symbol_count);
    return Verdict::kAccepted;
  }
  if (start[kMaxCodeLength + 1] != kCompleteSum) return Verdict::kRefused;

  // From here on the code is complete, so every entry is written: short
  // codes fill their ranges, the rest are roots of long codes.
  const uint32_t index_shift = kMaxCodeLength - table_bits;
  const uint32_t first_root = start[table_bits + 1] >> index_shift;
  for (uint32_t i = first_root; i < table_size; ++i) table[i] = 0;
  // The next code of a length that fits the table counts in table entries
  // (a code of such a length starts on a multiple of them), so that one
  // shift gives both the step to the next code and the entries to fill.
  for (uint32_t length = 1; length <= table_bits; ++length) start[length] >>= index_shift;

  uint16_t next_node = symbol_count;
  for (uint16_t symbol = 0; symbol < symbol_count; ++symbol) {
    const uint8_t length = lengths[symbol];
    if (length == 0) continue;
    const uint32_t code = start[length];
    if (length <= table_bits) {
      const uint32_t entries = 1u << (table_bits - length);
      start[length] = code + entries;
      FillEntries(table + code, MakeEntry(kind, symbol, length, symbol_count), entries);
    } else {
      start[length] = code + (1u << (16 - length));
      InsertLongCode(scratch, table, kind, symbol_count, code, length, symbol, next_node);
    }
  }
  return Verdict::kAccepted;
}

uint16_t WalkTree(const DecompressScratch& scratch, uint32_t path, uint16_t value,
                  uint16_t table_bits, uint16_t symbol_count) {
  // The first bit after the table bits, moved to bit 15.
  path <<= table_bits;
  for (uint32_t step = table_bits; step < kMaxCodeLength; ++step) {
    BATON_ASSERT(value < kTreeNodes);
    value = (path & 0x8000) != 0 ? scratch.one_child[value] : scratch.zero_child[value];
    if (value < symbol_count) return value;
    path <<= 1;
  }
  return kNoSymbol;
}

void FillTable(uint16_t* table, TableKind kind, uint16_t value, uint16_t symbol_count) {
  const uint16_t entry = MakeEntry(kind, value, 0, symbol_count);
  for (uint32_t i = 0; i < 1u << TableBits(kind); ++i) table[i] = entry;
}

uint16_t DecodeSymbol(const DecompressScratch& scratch, BitReader& reader, const uint16_t* table,
                      TableKind kind, uint16_t symbol_count, const uint8_t* lengths) {
  const uint16_t table_bits = TableBits(kind);
  const uint16_t entry = table[reader.Peek(table_bits)];
  uint16_t value = EntryValue(kind, entry);
  if (value >= symbol_count) {
    value = WalkTree(scratch, reader.Peek(kMaxCodeLength), value, table_bits, symbol_count);
    if (value == kNoSymbol) return value;
  }
  SkipBits(reader, lengths[value]);
  return value;
}
