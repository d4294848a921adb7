// Block headers and the block loop.
//
// A block header is a 16-bit symbol count and three code-length sets: the
// code-length code (19 symbols), the literal/length code (510 symbols:
// literals 0-255, matches of length symbol - 253), and the position code
// (31 symbols: symbol p gives position value d = p for p < 2, else
// 2^(p - 1) plus p - 1 extra bits; a match copies from d + 1 bytes back).
//
// The loop has two paths.  The fast path runs in rounds, each one refill of
// the bit buffer and then up to three literals, or one match and perhaps a
// literal after it, as many rounds at a time as the worst case per round
// allows before either end of the input or of the output, or the end of the
// block, could be reached (FastRounds), so it tests no end per symbol.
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
// What a round may write: a match and a literal after it, and the 16 bytes
// past the match that its pieces may pass over before they are put back.
constexpr uint32_t kFastOutputRoom = kMaxMatch + 1 + 16;

// Position symbol p: p for p < 2, else 2^(p-1) plus p - 1 extra bits, which
// is the number a 1 bit followed by the extra bits forms.  `bits` is a
// left-aligned buffer whose top bits are the extra bits; shifting a 1 in
// above them gives every symbol's value with shifts alone (p = 0: nothing of
// it is left; p = 1: the 1 alone).
DECODER_INLINE uint32_t PositionValue(uint64_t bits, uint32_t p) {
  return static_cast<uint32_t>((((bits >> 1) | (uint64_t{1} << 63)) >> (63 - p)) >> 1);
}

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

// The 16 bytes past a match, kept while pieces pass over them: a vector,
// so that they stay in a register.
typedef uint8_t Piece __attribute__((vector_size(16)));

// A copy of 16 bytes; the compiler turns it into one load and one store.
DECODER_INLINE void Copy16(uint8_t* to, const uint8_t* from) { __builtin_memcpy(to, from, 16); }

// Copies a match of `length` bytes from `distance` (1 or more) bytes back,
// one byte at a time from low to high addresses, so that a match overlapping
// its own output repeats it; nothing past the match is written.  The
// careful path's copy, which runs only near the ends.
void CopyMatch(uint8_t* to, uint32_t distance, uint32_t length) {
  const uint8_t* from = to - distance;
  for (uint32_t i = 0; i < length; ++i) to[i] = from[i];
}

// Copies a match of `length` (1 to 256) bytes from `from`, 16 or more bytes
// back, as pieces of 16 bytes (a piece reads only bytes that are final
// before it is stored).  The last piece may pass the match's end by up to 15
// bytes; those bytes are read before and stored back after, so the output
// past the match keeps the caller's bytes, as a refusal must leave them.
// Needs 16 bytes of room past the match.
DECODER_INLINE void CopyMatchInPieces(uint8_t* to, const uint8_t* from, size_t length) {
  Piece past;
  __builtin_memcpy(&past, to + length, 16);
  uint8_t* const end = to + length;
  Copy16(to, from);
  if (length > 16) {
    do Copy16(to += 16, from += 16);
    while (to + 16 < end);
  }
  __builtin_memcpy(end, &past, 16);
}

// A copy of 8 bytes, as one load and one store.
DECODER_INLINE void Copy8(uint8_t* to, const uint8_t* from) { __builtin_memcpy(to, from, 8); }

// Copies a match of `length` (3 to 256) bytes from `distance` (1 to 15)
// bytes back: the first 8 bytes at once when the distance is 8 or more, else
// one at a time (all of a match shorter than 8), then pieces of 8 from
// `step` back, the smallest multiple of the distance of 8 or more, so that
// every piece reads final bytes that repeat the pattern.  Up to 7 bytes
// past the match are passed over and put back, as in CopyMatchInPieces,
// whose 16 bytes of room this needs too.
DECODER_INLINE void CopyNearMatch(uint8_t* to, size_t distance, size_t length) {
  Piece past;
  __builtin_memcpy(&past, to + length, 16);
  uint8_t* const end = to + length;
  const uint8_t* from = to - distance;
  size_t step = distance;
  if (distance < 8) {
    const size_t head = length < 8 ? length : 8;
    for (size_t i = 0; i < head; ++i) to[i] = from[i];
    // The steps of distances 1 to 7, a 4-bit field each: 8 8 9 8 10 12 14.
    step = 0xECA89880u >> (4 * distance) & 15;
  } else {
    Copy8(to, from);
  }
  for (to += 8; to < end; to += 8) Copy8(to, to - step);
  __builtin_memcpy(end, &past, 16);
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

// What a round may take from the input: three refills of at most 7 bytes
// (the second and third only for codes that walk the tree or take more
// bits than the round's refill leaves), each reading 8 bytes.
constexpr uint32_t kFastInputPerRound = 21;
constexpr uint32_t kFastInputRead = 2 * 7 + 8;

// How many rounds of the fast loop can run with no test of either end: a
// round decodes at most 3 symbols, moves the input at most
// kFastInputPerRound bytes on and reads at most kFastInputRead bytes from
// where it starts, and writes or passes over at most kFastOutputRoom bytes.
// Kept out of line: inlined, its divisors stay in registers the decoding
// loop needs.
__attribute__((noinline)) uint32_t FastRounds(uint32_t block_remaining, uint32_t input_left,
                                              uint32_t output_left) {
  constexpr uint32_t kSymbolsPerRound = 3;
  uint32_t rounds = block_remaining / kSymbolsPerRound;
  if (input_left < kFastInputRead || output_left <= kFastOutputRoom) return 0;
  const uint32_t by_input = (input_left - kFastInputRead) / kFastInputPerRound + 1;
  const uint32_t by_output = (output_left - kFastOutputRoom - 1) / kFastOutputRoom + 1;
  if (by_input < rounds) rounds = by_input;
  if (by_output < rounds) rounds = by_output;
  return rounds;
}

// Decodes symbols of the current block while neither end is in reach.
// Answers kGoOn, or kRefused.  The reader's state lives in locals here,
// where stores to the output cannot alias it.
//
// `count` holds the number of buffered bits in its low 6 bits only: codes
// are consumed by subtracting whole literal/length entries, whose low 6 bits
// are the code's length, and nothing above those bits is ever read.
Step DecodeFast(DecompressScratch& scratch) {
  BitReader& reader = scratch.reader;
  // With the stream's bytes all loaded `count` may be 64, which the low 6
  // bits cannot hold; no round runs then.
  if (reader.remaining < kFastInputRead) return Step::kGoOn;
  BATON_ASSERT(reader.count < 64);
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
    bits |= ReadBe64(in) >> (count & 63);
    in += 7;
    in -= (count >> 3) & 7;
    count |= 56;
  };
  // Drops the code of a literal/length entry, or `n` bits (n < 64).
  auto consume = [&](uint32_t n) __attribute__((always_inline)) {
    bits <<= n & 63;
    count -= n;
  };
  auto next_entry = [&]() __attribute__((always_inline)) {
    return litlen_table[bits >> (64 - kLitlenTableBits)];
  };
  for (;;) {
    const uint32_t input_left = reader.remaining - static_cast<uint32_t>(in - reader.next);
    const uint32_t output_left = scratch.output_size - static_cast<uint32_t>(out - output);
    const uint32_t rounds = FastRounds(block_remaining, input_left, output_left);
    if (rounds == 0) break;
    // A match copies in pieces from 16 or more bytes back, and no position
    // value below the bytes already decoded reaches before the output: with
    // d - 15 below `near`, both hold for every match of the batch, as the
    // output only grows.  Other matches are tested in full.
    const uint64_t decoded = static_cast<uint64_t>(out - output);
    const uint64_t near = decoded < 15 ? 0 : decoded - 15;
    // Every round decodes one symbol; the second and third literals of a
    // round and a literal after a match are counted apart.
    uint32_t more_literals = 0;
    uint32_t round = rounds;
    // Each round's first entry is looked up before its refill: the 12 or
    // more bits left by the round before already hold its index.
    uint32_t entry = next_entry();
    do {
      refill();
      // At this point: 56 or more bits buffered.
      if (__builtin_expect(entry < kMatchEntry, 0)) {
        // Three literals take 36 bits at most and leave 20 for the next
        // round's first lookup.
        consume(entry);
        *out++ = static_cast<uint8_t>(entry >> 6);
        entry = next_entry();
        if (__builtin_expect(entry < kMatchEntry, 0)) {
          consume(entry);
          *out++ = static_cast<uint8_t>(entry >> 6);
          ++more_literals;
          entry = next_entry();
          if (__builtin_expect(entry < kMatchEntry, 0)) {
            consume(entry);
            *out++ = static_cast<uint8_t>(entry >> 6);
            ++more_literals;
            entry = next_entry();
          }
        }
        continue;
      }
      uint32_t symbol = entry >> 6;
      if (__builtin_expect(symbol < kLitlenSymbols, 1)) {
        consume(entry);
      } else {
        symbol = WalkTree(scratch, static_cast<uint32_t>(bits >> 48), static_cast<uint16_t>(symbol),
                          kLitlenTableBits, kLitlenSymbols);
        if (symbol == kNoSymbol) {
          step = Step::kRefused;
          break;
        }
        consume(scratch.litlen_lengths[symbol]);
        refill();
        if (symbol < kFirstMatchSymbol) {
          *out++ = static_cast<uint8_t>(symbol);
          entry = next_entry();
          continue;
        }
      }
      // At this point: 44 or more bits buffered.  A position code in the
      // table, whose length and extra bits take kMostAuxBits at most, leaves
      // 12 for the next lookup.
      static_assert(56 - kLitlenTableBits - kMostAuxBits >= kLitlenTableBits);
      const size_t length = symbol - (kFirstMatchSymbol - kMinMatch);
      const uint16_t position = aux_table[bits >> (64 - kAuxTableBits)];
      uint64_t d;
      if (__builtin_expect(position < kAuxEscape, 1)) {
        consume(position);
        const uint32_t extra = position >> 6;  // 1 or more
        d = uint64_t{1} << extra | bits >> (64 - extra);
        consume(extra);
      } else {
        uint16_t p = EntryValue(TableKind::kAux, position);
        if (p >= kPositionSymbols) {
          p = WalkTree(scratch, static_cast<uint32_t>(bits >> 48), p, kAuxTableBits, kPositionSymbols);
          if (p == kNoSymbol) {
            step = Step::kRefused;
            break;
          }
        }
        consume(scratch.aux_lengths[p]);
        refill();
        d = PositionValue(bits, p);
        consume(PositionExtraBits(p));
      }
      if (__builtin_expect(d - 15 >= near, 0)) {
        if (d >= static_cast<uint64_t>(out - output)) {
          step = Step::kRefused;
          break;
        }
        if (d < 15) {
          // Rare: repeats of 1 to 15 bytes.
          CopyNearMatch(out, d + 1, length);
        } else {
          CopyMatchInPieces(out, out - d - 1, length);
        }
      } else {
        CopyMatchInPieces(out, out - d - 1, length);
      }
      out += length;
      entry = next_entry();
      // A literal after the match is decoded in the same round when 32 or
      // more bits are left (bit 5 of `count`): its code and the next lookup
      // take 24 at most.
      if (entry < kMatchEntry && (count & 32) != 0) {
        consume(entry);
        *out++ = static_cast<uint8_t>(entry >> 6);
        ++more_literals;
        entry = next_entry();
      }
    } while (--round != 0);
    if (step != Step::kGoOn) break;
    block_remaining -= rounds + more_literals;
  }
  reader.remaining -= static_cast<uint32_t>(in - reader.next);
  reader.next = in;
  reader.bits = bits;
  reader.count = count & 63;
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
  const uint16_t symbol = DecodeSymbol(scratch, reader, scratch.litlen_table, TableKind::kLitlen,
                                       kLitlenSymbols, scratch.litlen_lengths);
  if (symbol == kNoSymbol) return Step::kRefused;
  uint32_t& position = scratch.output_position;
  if (symbol < kFirstMatchSymbol) {
    if (position >= scratch.output_size) return Step::kOutputFull;
    scratch.output[position++] = static_cast<uint8_t>(symbol);
    return Step::kGoOn;
  }
  const uint16_t p = DecodeSymbol(scratch, reader, scratch.aux_table, TableKind::kAux,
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
    FillTable(scratch.aux_table, TableKind::kAux, symbol, symbol_count);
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
  return BuildDecodeTable(scratch, symbol_count, lengths, TableKind::kAux, scratch.aux_table);
}

namespace {

// The reader refilled; taking and answering a copy leaves the caller's
// reader free to live in registers.
BitReader Refilled(BitReader reader) {
  reader.Refill();
  return reader;
}

}  // namespace

Verdict ReadLitlenLengths(DecompressScratch& scratch) {
  BitReader& reader = scratch.reader;
  uint8_t* const lengths = scratch.litlen_lengths;
  const uint32_t n = TakeBits(reader, 9);
  if (n == 0) {
    const uint16_t symbol = static_cast<uint16_t>(TakeBits(reader, 9));
    ZeroBytes(lengths, kLitlenSymbols);
    FillTable(scratch.litlen_table, TableKind::kLitlen, symbol, kLitlenSymbols);
    return Verdict::kAccepted;
  }
  // The code-length code decoded here, on a copy of the reader that stays
  // in registers: at least 32 bits buffered at the top of each turn hold a
  // code (16 bits at most) and its run's count (9 bits at most).
  BitReader local = reader;
  // Lengths are 16 at most (symbols 3 to 18) and counted as they are
  // stored, so the table is built without a pass to count them.
  uint16_t count[kMaxCodeLength + 1] = {};
  uint32_t i = 0;
  while (i < n) {
    uint16_t s = EntryValue(TableKind::kAux, scratch.aux_table[local.Peek(kAuxTableBits)]);
    if (s >= kCodeLengthSymbols) {
      s = WalkTree(scratch, local.Peek(kMaxCodeLength), s, kAuxTableBits, kCodeLengthSymbols);
      if (s == kNoSymbol) return Verdict::kRefused;
    }
    local.Consume(scratch.aux_lengths[s]);
    if (s >= 3) {
      if (i < kLitlenSymbols) {
        lengths[i] = static_cast<uint8_t>(s - 2);
        ++count[s - 2];
      }
      ++i;
    } else {
      const uint32_t run_bits = s == 0 ? 0 : s == 1 ? 4 : 9;
      const uint32_t run = s == 0 ? 1 : local.Peek(run_bits) + (s == 1 ? 3 : 20);
      local.Consume(run_bits);
      i = StoreZeros(lengths, i, run, kLitlenSymbols);
    }
    if (local.count < 32) local = Refilled(local);
  }
  reader = local;
  if (i < kLitlenSymbols) ZeroBytes(lengths + i, kLitlenSymbols - i);
  return BuildCountedTable(scratch, kLitlenSymbols, lengths, count, TableKind::kLitlen, scratch.litlen_table);
}

void DecodeBlocks(DecompressScratch& scratch) {
  Step step = Step::kGoOn;
  while (step == Step::kGoOn) {
    if (scratch.block_remaining != 0) step = DecodeFast(scratch);
    if (step == Step::kGoOn) step = DecodeCareful(scratch);
  }
  if (step == Step::kRefused) scratch.table_error = Verdict::kRefused;
}
