// Block headers and the block loop.
//
// A block header is a 16-bit symbol count and three code-length sets: the
// code-length code (19 symbols), the literal/length code (510 symbols:
// literals 0-255, matches of length symbol - 253), and the position code
// (31 symbols: symbol p gives position value d = p for p < 2, else
// 2^(p - 1) plus p - 1 extra bits; a match copies from d + 1 bytes back).
//
// The loop has two paths.  The fast path runs in rounds of up to three
// symbols, as many rounds at a time as the worst case per round allows
// before either end of the input or of the output, or the end of the block,
// could be reached (FastRounds), so it tests no end per symbol.
// The careful path decodes one symbol at a time with every test, and owns
// the ends: a literal that finds the output full ends the decode, so after a
// literal fills the output one more symbol, and perhaps a whole header, is
// read; a match ends it once the output is full.
#include "common/bytes.h"
#include "decompress/decoder.h"

namespace {

// Where the decoding loop stands after a step.
enum class Step { kGoOn, kOutputFull, kRefused };

constexpr uint32_t kMinMatch = 3;
constexpr uint32_t kMaxMatch = 256;
constexpr uint32_t kFirstMatchSymbol = 256;
// Two literals and a match, and the 16 bytes a short match's words span.
constexpr uint32_t kFastOutputRoom = kMaxMatch + 2 + 16;

// Position symbol p: p for p < 2, else 2^(p-1) plus p - 1 extra bits, which
// is the number a 1 bit followed by the extra bits forms.  `bits` is a
// left-aligned buffer whose top bits are the extra bits; shifting a 1 in
// above them gives every symbol's value with shifts alone (p = 0: nothing of
// it is left; p = 1: the 1 alone).
DECODER_INLINE uint32_t PositionValue(uint64_t bits, uint32_t p) {
  return static_cast<uint32_t>((((bits >> 1) | (uint64_t{1} << 63)) >> (63 - p)) >> 1);
}
DECODER_INLINE uint32_t PositionExtraBits(uint32_t p) { return p < 2 ? 0 : p - 1; }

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
  const uint32_t value = PositionValue(reader.bits, p);
  reader.Consume(PositionExtraBits(p));
  return value;
}

// Copies of 4, 8 and 16 bytes; the compiler turns each into one load and
// one store.
DECODER_INLINE void Copy4(uint8_t* to, const uint8_t* from) { __builtin_memcpy(to, from, 4); }
DECODER_INLINE void Copy8(uint8_t* to, const uint8_t* from) { __builtin_memcpy(to, from, 8); }
DECODER_INLINE void Copy16(uint8_t* to, const uint8_t* from) { __builtin_memcpy(to, from, 16); }

// kLowBytes[n]: the low n bytes of a word, which ReadLe64 takes from the
// first n bytes in memory.
constexpr uint64_t kLowBytes[9] = {0,
                                   0xFF,
                                   0xFFFF,
                                   0xFFFFFF,
                                   0xFFFFFFFF,
                                   0xFFFFFFFFFF,
                                   0xFFFFFFFFFFFF,
                                   0xFFFFFFFFFFFFFF,
                                   0xFFFFFFFFFFFFFFFF};


// Copies a match of up to 16 bytes from 8 or more bytes back as two words,
// without a branch on its length: the second word (and for matches under 8
// bytes the first) is merged with the output's own bytes past the match,
// so those keep their values.  Needs 16 bytes of output room.
DECODER_INLINE void CopyShortMatch(uint8_t* to, uint32_t distance, uint32_t length) {
  const uint32_t first = length < 8 ? length : 8;
  const uint32_t second = length - first;
  const uint64_t first_mask = kLowBytes[first];
  const uint64_t second_mask = kLowBytes[second];
  const uint64_t a = ReadLe64(to - distance);
  WriteLe64(to, (a & first_mask) | (ReadLe64(to) & ~first_mask));
  // Read after the first store: at 8 to 15 bytes back it may read it.
  const uint64_t b = ReadLe64(to + 8 - distance);
  WriteLe64(to + 8, (b & second_mask) | (ReadLe64(to + 8) & ~second_mask));
}

// Copies a match of `length` (1 to 256) bytes from `distance` (1 or more)
// bytes back, with the result of a byte-at-a-time forward copy, and writes
// nothing past the match (on a refusal the rest of the output must be as
// the caller left it).
//
// A piece of w bytes from `distance` ≥ w back reads only bytes that are
// final before it is stored, so a match is copied as pieces, the last one
// ending at the match's end and rewriting some bytes with the values they
// already hold.
DECODER_INLINE void CopyMatch(uint8_t* to, uint32_t distance, uint32_t length) {
  const uint8_t* from = to - distance;
  uint8_t* const end = to + length;
  if (distance >= 8) {
    if (length <= 8) {
      if (length >= 4) {
        Copy4(to, from);
        Copy4(end - 4, end - 4 - distance);
      } else {
        for (uint32_t i = 0; i < length; ++i) to[i] = from[i];
      }
      return;
    }
    if (length <= 16 || distance < 16) {
      while (end - to > 8) {
        Copy8(to, from);
        to += 8;
        from += 8;
      }
      Copy8(end - 8, end - 8 - distance);
      return;
    }
    while (end - to > 16) {
      Copy16(to, from);
      to += 16;
      from += 16;
    }
    Copy16(end - 16, end - 16 - distance);
    return;
  }
  if (distance == 1 && length >= 4) {
    // One byte repeated: stores of the byte times 0x01010101...
    const uint64_t pattern = from[0] * 0x0101010101010101ull;
    if (length <= 8) {
      __builtin_memcpy(to, &pattern, 4);
      __builtin_memcpy(end - 4, &pattern, 4);
      return;
    }
    for (; end - to > 8; to += 8) WriteLe64(to, pattern);
    WriteLe64(end - 8, pattern);
    return;
  }
  if (length > 16) {
    // The output repeats with period `distance`, so once 8 bytes are out,
    // the bytes a whole number of periods of 8 or more back are the same
    // and whole words can be copied from there.
    const uint32_t period = (8 + distance - 1) / distance * distance;
    for (int i = 0; i < 8; ++i) to[i] = from[i];
    to += 8;
    for (; end - to >= 8; to += 8) Copy8(to, to - period);
    from = to - distance;
  }
  while (to < end) *to++ = *from++;
}

Verdict ReadBlockHeader(DecompressScratch& scratch) {
  const uint32_t size = TakeBits(scratch.reader, 16);
  scratch.block_remaining = size == 0 ? 65536 : size;
  if (ReadAuxLengths(scratch, kCodeLengthSymbols, 5, 3) == Verdict::kRefused ||
      ReadLitlenLengths(scratch) == Verdict::kRefused) {
    return Verdict::kRefused;
  }
  return ReadAuxLengths(scratch, kPositionSymbols, scratch.position_count_bits, 0xFFFF);
}

// How many rounds of the fast loop can run with no test of either end: a
// round decodes at most 3 symbols, moves the input at most 14 bytes on (two
// refills of at most 7) and reads at most 15 bytes from where it starts,
// and writes at most kFastOutputRoom bytes.
uint32_t FastRounds(uint32_t block_remaining, uint32_t input_left, uint32_t output_left) {
  constexpr uint32_t kSymbolsPerRound = 3;
  constexpr uint32_t kInputPerRound = 14;
  constexpr uint32_t kInputReadPerRound = 16;
  uint32_t rounds = block_remaining / kSymbolsPerRound;
  if (input_left < kInputReadPerRound || output_left <= kFastOutputRoom) return 0;
  const uint32_t by_input = (input_left - kInputReadPerRound) / kInputPerRound + 1;
  const uint32_t by_output = (output_left - kFastOutputRoom - 1) / kFastOutputRoom + 1;
  if (by_input < rounds) rounds = by_input;
  if (by_output < rounds) rounds = by_output;
  return rounds;
}

// Decodes symbols of the current block while neither end is in reach.
// Answers kGoOn, or kRefused.  The reader's state lives in locals here,
// where stores to the output cannot alias it.
Step DecodeFast(DecompressScratch& scratch) {
  BitReader& reader = scratch.reader;
  const uint8_t* in = reader.next;
  uint64_t bits = reader.bits;
  uint32_t count = reader.count;
  uint8_t* const output = scratch.output;
  uint8_t* out = output + scratch.output_position;
  uint32_t block_remaining = scratch.block_remaining;
  const uint16_t* const litlen_table = scratch.litlen_table;
  const uint16_t* const aux_table = scratch.aux_table;
  Step step = Step::kGoOn;

  // The reader's RefillFast, on the locals.
  auto refill = [&]() __attribute__((always_inline)) {
    bits |= ReadBe64(in) >> count;
    in += (63 - count) >> 3;
    count |= 56;
  };
  auto consume = [&](uint32_t n) __attribute__((always_inline)) {
    bits <<= n;
    count -= n;
  };
  for (;;) {
    const uint32_t input_left = reader.remaining - static_cast<uint32_t>(in - reader.next);
    const uint32_t output_left = scratch.output_size - static_cast<uint32_t>(out - output);
    uint32_t rounds = FastRounds(block_remaining, input_left, output_left);
    if (rounds == 0) break;
    // Each round's first entry is looked up before its refill: the 16 or
    // more bits left by the round before already hold its index.
    uint16_t entry = litlen_table[bits >> (64 - kLitlenTableBits)];
    do {
      refill();
      // At this point: 56 or more bits buffered.  Up to two literals come
      // straight from the table (12 bits each at most) and leave 32 or more
      // bits for one more symbol of any kind.
      if (EntryValue(entry) < kFirstMatchSymbol) {
        consume(EntryLength(entry));
        *out++ = static_cast<uint8_t>(EntryValue(entry));
        --block_remaining;
        entry = litlen_table[bits >> (64 - kLitlenTableBits)];
        if (EntryValue(entry) < kFirstMatchSymbol) {
          consume(EntryLength(entry));
          *out++ = static_cast<uint8_t>(EntryValue(entry));
          --block_remaining;
          entry = litlen_table[bits >> (64 - kLitlenTableBits)];
        }
      }
      --block_remaining;
      uint16_t symbol = EntryValue(entry);
      if (__builtin_expect(symbol < kLitlenSymbols, 1)) {
        consume(EntryLength(entry));
      } else {
        symbol = WalkTree(scratch, static_cast<uint32_t>(bits >> 48), symbol, kLitlenTableBits,
                          kLitlenSymbols);
        if (symbol == kNoSymbol) {
          step = Step::kRefused;
          break;
        }
        consume(scratch.litlen_lengths[symbol]);
      }
      if (symbol < kFirstMatchSymbol) {
        *out++ = static_cast<uint8_t>(symbol);
        // 20 or more bits left.
        entry = litlen_table[bits >> (64 - kLitlenTableBits)];
        continue;
      }
      // 16 or more bits left: the position code fits, its extra bits may not.
      entry = aux_table[bits >> (64 - kAuxTableBits)];
      uint16_t p = EntryValue(entry);
      if (__builtin_expect(p < kPositionSymbols, 1)) {
        consume(EntryLength(entry));
      } else {
        p = WalkTree(scratch, static_cast<uint32_t>(bits >> 48), p, kAuxTableBits, kPositionSymbols);
        if (p == kNoSymbol) {
          step = Step::kRefused;
          break;
        }
        consume(scratch.aux_lengths[p]);
      }
      refill();
      const uint32_t d = PositionValue(bits, p);
      consume(PositionExtraBits(p));
      if (d >= static_cast<uint64_t>(out - output)) {
        step = Step::kRefused;
        break;
      }
      const uint32_t length = symbol - (kFirstMatchSymbol - kMinMatch);
      if (d >= 7 && length <= 16) {
        CopyShortMatch(out, d + 1, length);
      } else {
        CopyMatch(out, d + 1, length);
      }
      out += length;
      // 27 or more bits left (56 after the refill, at most 29 extra bits).
      entry = litlen_table[bits >> (64 - kLitlenTableBits)];
    } while (--rounds != 0);
    if (step != Step::kGoOn) break;
  }
  reader.remaining -= static_cast<uint32_t>(in - reader.next);
  reader.next = in;
  reader.bits = bits;
  reader.count = count;
  // The careful path and the header readers start from 32 or more bits.
  if (reader.count < 32) reader.Refill();
  scratch.output_position = static_cast<uint32_t>(out - output);
  scratch.block_remaining = block_remaining;
  return step;
}

// Decodes one symbol with every test, reading a block header first where
// one is due.
Step DecodeCareful(DecompressScratch& scratch) {
  BATON_ASSERT(scratch.reader.count >= 32);
  if (scratch.block_remaining == 0 && ReadBlockHeader(scratch) == Verdict::kRefused) {
    return Step::kRefused;
  }
  --scratch.block_remaining;
  BitReader& reader = scratch.reader;
  const uint16_t symbol = DecodeSymbol(scratch, reader, scratch.litlen_table, kLitlenTableBits,
                                       kLitlenSymbols, scratch.litlen_lengths);
  if (symbol == kNoSymbol) return Step::kRefused;
  uint32_t& position = scratch.output_position;
  if (symbol < kFirstMatchSymbol) {
    if (position >= scratch.output_size) return Step::kOutputFull;
    scratch.output[position++] = static_cast<uint8_t>(symbol);
    return Step::kGoOn;
  }
  const uint16_t p = DecodeSymbol(scratch, reader, scratch.aux_table, kAuxTableBits,
                                  kPositionSymbols, scratch.aux_lengths);
  if (p == kNoSymbol) return Step::kRefused;
  const uint32_t d = TakePositionValue(reader, p);
  SkipBits(reader, 0);
  if (position >= scratch.output_size) return Step::kOutputFull;
  if (d >= position) return Step::kRefused;
  const uint32_t room = scratch.output_size - position;
  const uint32_t wanted = symbol - (kFirstMatchSymbol - kMinMatch);
  const uint32_t length = wanted < room ? wanted : room;
  CopyMatch(scratch.output + position, d + 1, length);
  position += length;
  return position < scratch.output_size ? Step::kGoOn : Step::kOutputFull;
}

}  // namespace

Verdict ReadAuxLengths(DecompressScratch& scratch, uint16_t symbol_count, uint16_t count_bits,
                       uint16_t run_index) {
  BitReader& reader = scratch.reader;
  uint8_t* const lengths = scratch.aux_lengths;
  const uint32_t n = TakeBits(reader, count_bits);
  if (n == 0) {
    const uint16_t symbol = static_cast<uint16_t>(TakeBits(reader, count_bits));
    for (auto& entry : scratch.aux_table) entry = TableEntry(symbol, 0);
    ZeroBytes(lengths, symbol_count);
    return Verdict::kAccepted;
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

Verdict ReadLitlenLengths(DecompressScratch& scratch) {
  BitReader& reader = scratch.reader;
  uint8_t* const lengths = scratch.litlen_lengths;
  const uint32_t n = TakeBits(reader, 9);
  if (n == 0) {
    const uint16_t symbol = static_cast<uint16_t>(TakeBits(reader, 9));
    ZeroBytes(lengths, kLitlenSymbols);
    for (auto& entry : scratch.litlen_table) entry = TableEntry(symbol, 0);
    return Verdict::kAccepted;
  }
  uint32_t i = 0;
  while (i < n) {
    const uint16_t s = DecodeSymbol(scratch, reader, scratch.aux_table, kAuxTableBits,
                                    kCodeLengthSymbols, scratch.aux_lengths);
    if (s == kNoSymbol) return Verdict::kRefused;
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
  Step step = Step::kGoOn;
  while (step == Step::kGoOn) {
    if (scratch.block_remaining != 0) step = DecodeFast(scratch);
    if (step == Step::kGoOn) step = DecodeCareful(scratch);
  }
  if (step == Step::kRefused) scratch.table_error = Verdict::kRefused;
}
