// Block headers and the block loop.
//
// A block header is a 16-bit symbol count and three code-length sets: the
// code-length code (19 symbols), the literal/length code (510 symbols:
// literals 0-255, matches of length symbol - 253), and the position code
// (31 symbols: symbol p gives position value d = p for p < 2, else
// 2^(p - 1) plus p - 1 extra bits; a match copies from d + 1 bytes back).
//
// The loop has two paths.  The fast path runs while the worst case of one
// round cannot reach an end: at least 16 bytes of stream remain (two 8-byte
// refills, of which a round consumes at most 8 bytes) and more than 258
// bytes of output (two literals and a match cannot fill it), so it tests
// neither end per byte.
// The careful path decodes one symbol at a time with every test, and owns
// the ends: a literal that finds the output full ends the decode, so after a
// literal fills the output one more symbol, and perhaps a whole header, is
// read; a match ends it once the output is full.
#include "common/bytes.h"
#include "decompress/decompress.h"

namespace {

constexpr uint32_t kMinMatch = 3;
constexpr uint32_t kMaxMatch = 256;
constexpr uint32_t kFirstMatchSymbol = 256;
constexpr uint32_t kFastInputBytes = 16;
// Two literals and a match.
constexpr uint32_t kFastOutputRoom = kMaxMatch + 2;

// Fills `count` lengths from `index` on with zeros, dropping those past
// `limit`; answers the index after the run.
uint32_t StoreZeros(uint8_t* lengths, uint32_t index, uint32_t count, uint32_t limit) {
  const uint32_t end = index + count;
  for (uint32_t i = index; i < end && i < limit; ++i) lengths[i] = 0;
  return end;
}

// A length of 0 to 6 is sent in 3 bits; 7 and more as 111, then one 1 bit
// per unit above 7, then a 0 bit.  The ones are looked for among the 29
// bits after the first three only; when all 29 are ones (a length of 36)
// the bit after them is taken as the closing bit whatever it is.
uint8_t TakeUnaryLength(BitReader& reader) {
  uint32_t length = reader.Peek(3);
  if (length < 7) {
    SkipBits(reader, 3);
    return static_cast<uint8_t>(length);
  }
  const uint64_t after = ~(reader.bits << 3) | (uint64_t{1} << 34);
  length += static_cast<uint32_t>(__builtin_clzll(after));
  const uint32_t skip = length - 3;
  SkipBits(reader, skip > 32 ? 32 : skip);
  SkipBits(reader, skip > 32 ? skip - 32 : 0);
  return static_cast<uint8_t>(length);
}

// The position value of position symbol `p` (0 to 30), taking its extra
// bits.  Needs p - 1 bits buffered.
uint32_t TakePositionValue(BitReader& reader, uint32_t p) {
  if (p < 2) return p;
  const uint32_t extra = p - 1;
  const uint32_t value = (1u << extra) + reader.Peek(extra);
  reader.Consume(extra);
  return value;
}

// Whole-word copies; the compiler turns each into one load and one store.
void CopyWord(uint8_t* to, const uint8_t* from) { __builtin_memcpy(to, from, 8); }
void CopyPair(uint8_t* to, const uint8_t* from) { __builtin_memcpy(to, from, 16); }

// Copies a match of `length` (3 to 256) bytes from `distance` (1 or more)
// bytes back, with the result of a byte-at-a-time forward copy, and writes
// nothing past the match.
void CopyMatch(uint8_t* to, uint32_t distance, uint32_t length) {
  const uint8_t* from = to - distance;
  uint8_t* const end = to + length;
  if (distance >= 16 && length >= 16) {
    // 16-byte pieces never read bytes they are writing themselves.  The last
    // piece ends at the match's end, rewriting some bytes with the values
    // they already hold.
    while (end - to > 16) {
      CopyPair(to, from);
      to += 16;
      from += 16;
    }
    CopyPair(end - 16, end - 16 - distance);
    return;
  }
  if (distance >= 8 && length >= 8) {
    while (end - to > 8) {
      CopyWord(to, from);
      to += 8;
      from += 8;
    }
    CopyWord(end - 8, end - 8 - distance);
    return;
  }
  if (distance == 1) {
    FillBytes(to, from[0], length);
    return;
  }
  if (distance < 8 && length > 16) {
    // The output repeats with period `distance`, so once 8 bytes are out,
    // the bytes a whole number of periods of 8 or more back are the same
    // and whole words can be copied from there.
    const uint32_t period = (8 + distance - 1) / distance * distance;
    for (int i = 0; i < 8; ++i) to[i] = from[i];
    to += 8;
    for (; end - to >= 8; to += 8) CopyWord(to, to - period);
    from = to - distance;
  }
  while (to < end) *to++ = *from++;
}

bool ReadBlockHeader(DecompressScratch& scratch) {
  const uint32_t size = TakeBits(scratch.reader, 16);
  scratch.block_remaining = size == 0 ? 65536 : size;
  scratch.table_error = ReadAuxLengths(scratch, kCodeLengthSymbols, 5, 3);
  if (scratch.table_error != 0) return false;
  scratch.table_error = ReadLitlenLengths(scratch);
  if (scratch.table_error != 0) return false;
  scratch.table_error =
      ReadAuxLengths(scratch, kPositionSymbols, scratch.position_count_bits, 0xFFFF);
  return scratch.table_error == 0;
}

// Decodes symbols of the current block while neither end is in reach.
// Answers false when the stream is refused.
bool DecodeFast(DecompressScratch& scratch) {
  BitReader reader = scratch.reader;
  uint8_t* out = scratch.output + scratch.output_position;
  uint8_t* const out_end = scratch.output + scratch.output_size;
  uint32_t block_remaining = scratch.block_remaining;
  const uint16_t* const litlen_table = scratch.litlen_table;
  bool refused = false;
  while (block_remaining != 0 && reader.remaining >= kFastInputBytes &&
         out_end - out > kFastOutputRoom) {
    reader.RefillFast();
    // At this point: 56 or more bits buffered.  Up to two literals come
    // straight from the table (12 bits each at most) and leave 32 or more
    // bits for one more symbol of any kind.
    uint16_t entry = litlen_table[reader.Peek(kLitlenTableBits)];
    if (EntryValue(entry) < kFirstMatchSymbol) {
      reader.Consume(EntryLength(entry));
      *out++ = static_cast<uint8_t>(EntryValue(entry));
      if (--block_remaining == 0) continue;
      entry = litlen_table[reader.Peek(kLitlenTableBits)];
      if (EntryValue(entry) < kFirstMatchSymbol) {
        reader.Consume(EntryLength(entry));
        *out++ = static_cast<uint8_t>(EntryValue(entry));
        if (--block_remaining == 0) continue;
        entry = litlen_table[reader.Peek(kLitlenTableBits)];
      }
    }
    --block_remaining;
    uint16_t symbol = EntryValue(entry);
    if (symbol < kLitlenSymbols) {
      reader.Consume(EntryLength(entry));
    } else {
      symbol = WalkTree(scratch, reader.Peek(kMaxCodeLength), symbol, kLitlenTableBits,
                        kLitlenSymbols);
      if (symbol == kNoSymbol) {
        refused = true;
        break;
      }
      reader.Consume(scratch.litlen_lengths[symbol]);
    }
    if (symbol < kFirstMatchSymbol) {
      *out++ = static_cast<uint8_t>(symbol);
      continue;
    }
    // 16 or more bits left: the position code fits, its extra bits may not.
    const uint16_t p = LookUpSymbol(scratch, reader, scratch.aux_table, kAuxTableBits,
                                    kPositionSymbols, scratch.aux_lengths);
    if (p == kNoSymbol) {
      refused = true;
      break;
    }
    if (reader.count < 29) reader.RefillFast();
    const uint32_t d = TakePositionValue(reader, p);
    if (d >= static_cast<uint64_t>(out - scratch.output)) {
      refused = true;
      break;
    }
    const uint32_t length = symbol - (kFirstMatchSymbol - kMinMatch);
    CopyMatch(out, d + 1, length);
    out += length;
  }
  // The careful path and the header readers start from 32 or more bits.
  if (reader.count < 32) reader.Refill();
  scratch.reader = reader;
  scratch.output_position = static_cast<uint32_t>(out - scratch.output);
  scratch.block_remaining = block_remaining;
  if (refused) scratch.table_error = kRefused;
  return !refused;
}

// Decodes one symbol with every test.  Answers false when the decode has
// ended (full output or refused stream).
bool DecodeCareful(DecompressScratch& scratch) {
  BATON_ASSERT(scratch.reader.count >= 32);
  if (scratch.block_remaining == 0 && !ReadBlockHeader(scratch)) return false;
  --scratch.block_remaining;
  BitReader& reader = scratch.reader;
  const uint16_t symbol = DecodeSymbol(scratch, reader, scratch.litlen_table, kLitlenTableBits,
                                       kLitlenSymbols, scratch.litlen_lengths);
  if (symbol == kNoSymbol) {
    scratch.table_error = kRefused;
    return false;
  }
  uint32_t& position = scratch.output_position;
  if (symbol < kFirstMatchSymbol) {
    if (position >= scratch.output_size) return false;
    scratch.output[position++] = static_cast<uint8_t>(symbol);
    return true;
  }
  const uint16_t p = DecodeSymbol(scratch, reader, scratch.aux_table, kAuxTableBits,
                                  kPositionSymbols, scratch.aux_lengths);
  if (p == kNoSymbol) {
    scratch.table_error = kRefused;
    return false;
  }
  const uint32_t d = TakePositionValue(reader, p);
  SkipBits(reader, 0);
  if (position >= scratch.output_size) return false;
  if (d >= position) {
    scratch.table_error = kRefused;
    return false;
  }
  const uint32_t room = scratch.output_size - position;
  const uint32_t wanted = symbol - (kFirstMatchSymbol - kMinMatch);
  const uint32_t length = wanted < room ? wanted : room;
  CopyMatch(scratch.output + position, d + 1, length);
  position += length;
  return position < scratch.output_size;
}

}  // namespace

uint16_t ReadAuxLengths(DecompressScratch& scratch, uint16_t symbol_count, uint16_t count_bits,
                        uint16_t run_index) {
  BitReader& reader = scratch.reader;
  uint8_t* const lengths = scratch.aux_lengths;
  const uint32_t n = TakeBits(reader, count_bits);
  if (n == 0) {
    const uint16_t symbol = static_cast<uint16_t>(TakeBits(reader, count_bits));
    for (auto& entry : scratch.aux_table) entry = TableEntry(symbol, 0);
    ZeroBytes(lengths, symbol_count);
    return 0;
  }
  // n ≤ 31 and a run adds at most 3 after the third length, so every index
  // stays inside the 31 entries.
  uint32_t i = 0;
  while (i < n) {
    lengths[i++] = TakeUnaryLength(reader);
    if (i == run_index) i = StoreZeros(lengths, i, TakeBits(reader, 2), kPositionSymbols);
  }
  if (i < symbol_count) ZeroBytes(lengths + i, symbol_count - i);
  return BuildDecodeTable(scratch, symbol_count, lengths, kAuxTableBits, scratch.aux_table);
}

uint16_t ReadLitlenLengths(DecompressScratch& scratch) {
  BitReader& reader = scratch.reader;
  uint8_t* const lengths = scratch.litlen_lengths;
  const uint32_t n = TakeBits(reader, 9);
  if (n == 0) {
    const uint16_t symbol = static_cast<uint16_t>(TakeBits(reader, 9));
    ZeroBytes(lengths, kLitlenSymbols);
    for (auto& entry : scratch.litlen_table) entry = TableEntry(symbol, 0);
    return 0;
  }
  uint32_t i = 0;
  while (i < n) {
    const uint16_t s = DecodeSymbol(scratch, reader, scratch.aux_table, kAuxTableBits,
                                    kCodeLengthSymbols, scratch.aux_lengths);
    if (s == kNoSymbol) return kRefused;
    if (s == 0) {
      i = StoreZeros(lengths, i, 1, kLitlenSymbols);
    } else if (s == 1) {
      i = StoreZeros(lengths, i, TakeBits(reader, 4) + 3, kLitlenSymbols);
    } else if (s == 2) {
      i = StoreZeros(lengths, i, TakeBits(reader, 9) + 20, kLitlenSymbols);
    } else {
      if (i < kLitlenSymbols) lengths[i] = static_cast<uint8_t>(s - 2);
      ++i;
    }
  }
  if (i < kLitlenSymbols) ZeroBytes(lengths + i, kLitlenSymbols - i);
  return BuildDecodeTable(scratch, kLitlenSymbols, lengths, kLitlenTableBits,
                          scratch.litlen_table);
}

void DecodeBlocks(DecompressScratch& scratch) {
  for (;;) {
    if (scratch.block_remaining != 0 && !DecodeFast(scratch)) return;
    if (!DecodeCareful(scratch)) return;
  }
}
