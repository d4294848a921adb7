/*
 * Turns literals and matches into one coded block, and prices a block in bits without writing it.
 * The BlockCodes constructor derives the three codes and the run-length steps from symbol counts;
 * its other methods only read them. HeaderBits and TotalBits follow the same branches as
 * WriteHeader and WriteSymbol, so a change to what is written needs the matching change in what is
 * counted. MoveBoundaries uses these prices to shift symbols between neighbouring blocks.
 */
#include "host/compressor/block.h"

#include "host/compressor/huffman.h"

namespace baton::compressor {
namespace {

constexpr uint32_t kLitlenCountBits = 9;
constexpr uint32_t kCodeLengthCountBits = 5;
// Index of the first length the zero run can cover: the run's two bits follow lengths 0 to 2.
constexpr uint32_t kZeroRunIndex = 3;
static_assert(kLitlenSymbols <= kMaxCodeSymbols);

// The only used symbol of `frequencies`, -1 when two or more are used, and
// 0 when none is (an unused code is sent as the single symbol 0).
int32_t SingleSymbol(std::span<const uint32_t> frequencies) {
  int32_t single = 0;
  uint32_t used = 0;
  for (uint32_t s = 0; s < frequencies.size(); ++s) {
    if (frequencies[s] != 0) {
      single = static_cast<int32_t>(s);
      ++used;
    }
  }
  return used <= 1 ? single : -1;
}

// Number of lengths to send: up to the last non-zero one.
uint32_t SentCount(std::span<const uint8_t> lengths) {
  uint32_t n = static_cast<uint32_t>(lengths.size());
  while (n > 0 && lengths[n - 1] == 0) --n;
  return n;
}

// Must match PutUnary: length 9 goes out as 111, then 11, then a closing 0, which is 6 bits, or 9
// - 3.
uint32_t UnaryBits(uint8_t length) { return length < 7 ? 3 : length - 3u; }

void PutUnary(BitWriter& out, uint8_t length) {
  if (length < 7) {
    out.Put(length, 3);
    return;
  }
  out.Put(7, 3);
  for (uint32_t k = 7; k < length; ++k) out.Put(1, 1);
  out.Put(0, 1);
}

// Zeros right after the third length, as many as the 2-bit run can carry
// and no further than the sent lengths.
uint32_t ZeroRun(std::span<const uint8_t> lengths, uint32_t n) {
  uint32_t z = 0;
  while (z < 3 && kZeroRunIndex + z < n && lengths[kZeroRunIndex + z] == 0) ++z;
  return z;
}

}  // namespace

void Frequencies::Add(const Symbol& s) {
  ++litlen[s.litlen];
  // Only matches carry a position. Its extra bits cost the same under any code, so they can be
  // summed before a code exists.
  if (s.litlen >= 256) {
    const uint32_t p = PositionSymbol(s.position);
    ++position[p];
    extra_bits += PositionExtraBits(p);
  }
}

// The counts are unsigned: removing a symbol that was not added would wrap them around.
void Frequencies::Remove(const Symbol& s) {
  --litlen[s.litlen];
  if (s.litlen >= 256) {
    const uint32_t p = PositionSymbol(s.position);
    --position[p];
    extra_bits -= PositionExtraBits(p);
  }
}

void Frequencies::Add(const Frequencies& other) {
  for (uint32_t s = 0; s < kLitlenSymbols; ++s) litlen[s] += other.litlen[s];
  for (uint32_t s = 0; s < kMaxPositionSymbols; ++s) position[s] += other.position[s];
  extra_bits += other.extra_bits;
}

BlockCodes::BlockCodes(const Frequencies& frequencies, uint32_t position_count_bits)
    : position_count_bits_(position_count_bits), position_symbols_((1u << position_count_bits) - 1) {
  // Counts past the variant's symbols are not looked at. With 4 bits there are 15 symbols, the
  // last ending at position 16383, so matches may then reach back at most 16384 bytes.
  const std::span<const uint32_t> positions(frequencies.position.data(), position_symbols_);
  const std::span<uint8_t> position_lengths(position_lengths_.data(), position_symbols_);
  single_litlen_ = SingleSymbol(frequencies.litlen);
  single_position_ = SingleSymbol(positions);
  // A single-symbol code skips this and keeps all its lengths at zero. That makes its symbols free
  // in TotalBits and makes WriteSymbol put zero bits for them.
  if (single_litlen_ < 0) BuildCodeLengths(frequencies.litlen, litlen_lengths_);
  if (single_position_ < 0) BuildCodeLengths(positions, position_lengths);
  CanonicalCodes(litlen_lengths_, litlen_codes_);
  CanonicalCodes(position_lengths, std::span(position_codes_.data(), position_symbols_));

  // The literal/length lengths as code-length steps.
  const uint32_t n = SentCount(litlen_lengths_);
  for (uint32_t i = 0; i < n;) {
    if (litlen_lengths_[i] != 0) {
      // Symbols 0 to 2 stand for zeros, so lengths 1 to 16 move up to 3 to 18.
      steps_[step_count_++] = LengthStep{static_cast<uint8_t>(litlen_lengths_[i] + 2), 0};
      ++i;
      continue;
    }
    uint32_t run = 0;
    while (i + run < n && litlen_lengths_[i + run] == 0) ++run;
    i += run;
    while (run > 0) {
      if (run <= 2) {
        steps_[step_count_++] = LengthStep{0, 0};
        run -= 1;
      } else if (run <= 18) {
        steps_[step_count_++] = LengthStep{1, static_cast<uint16_t>(run - 3)};
        run = 0;
      } else if (run == 19) {
        // 19 zeros are too many for symbol 1 and too few for symbol 2. One goes out alone, and the
        // other 18 follow as symbol 1 with extra 15.
        steps_[step_count_++] = LengthStep{0, 0};
        run -= 1;
      } else {
        // 531 is 20 plus the largest 9-bit value, 511, so the extra bits always fit.
        const uint32_t take = run < 531 ? run : 531;
        steps_[step_count_++] = LengthStep{2, static_cast<uint16_t>(take - 20)};
        run -= take;
      }
    }
  }
  std::array<uint32_t, kCodeLengthSymbols> step_frequencies{};
  for (uint32_t k = 0; k < step_count_; ++k) ++step_frequencies[steps_[k].symbol];
  single_code_length_ = SingleSymbol(step_frequencies);
  if (single_code_length_ < 0) BuildCodeLengths(step_frequencies, code_length_lengths_);
  CanonicalCodes(code_length_lengths_, code_length_codes_);
}

uint64_t BlockCodes::AuxLengthsBits(std::span<const uint8_t> lengths, uint32_t count_bits, bool zero_run) {
  const uint32_t n = SentCount(lengths);
  if (n == 0) return 2 * count_bits;
  uint64_t bits = count_bits;
  for (uint32_t i = 0; i < n; ++i) {
    bits += UnaryBits(lengths[i]);
    // The two run bits follow the third length even when no zeros come after it. With zeros at
    // indexes 3 to 5 the run is 3, i goes from 2 to 5, and the loop resumes at index 6.
    if (zero_run && i + 1 == kZeroRunIndex) {
      bits += 2;
      i += ZeroRun(lengths, n);
    }
  }
  return bits;
}

void BlockCodes::WriteAuxLengths(BitWriter& out, std::span<const uint8_t> lengths, uint32_t count_bits,
                                 bool zero_run) const {
  const uint32_t n = SentCount(lengths);
  out.Put(n, count_bits);
  if (n == 0) {
    out.Put(0, count_bits);
    return;
  }
  for (uint32_t i = 0; i < n; ++i) {
    PutUnary(out, lengths[i]);
    if (zero_run && i + 1 == kZeroRunIndex) {
      const uint32_t z = ZeroRun(lengths, n);
      out.Put(z, 2);
      i += z;
    }
  }
}

uint64_t BlockCodes::HeaderBits() const {
  uint64_t bits = 0;
  if (single_litlen_ >= 0) {
    // 5 + 5 + 9 + 9 = 28 bits, for the four fields WriteHeader puts in this case.
    bits += 2 * kCodeLengthCountBits + 2 * kLitlenCountBits;
  } else {
    bits += single_code_length_ >= 0
                ? 2 * kCodeLengthCountBits
                : AuxLengthsBits(code_length_lengths_, kCodeLengthCountBits, true);
    bits += kLitlenCountBits;
    for (uint32_t k = 0; k < step_count_; ++k) {
      const LengthStep& step = steps_[k];
      bits += code_length_lengths_[step.symbol];
      bits += step.symbol == 1 ? 4 : step.symbol == 2 ? 9 : 0;
    }
  }
  bits += single_position_ >= 0 ? 2 * position_count_bits_
                                : AuxLengthsBits(position_lengths(), position_count_bits_, false);
  return bits;
}

// `frequencies` must be the counts these codes were made from: a symbol unused there has length
// zero and would be priced as free.
uint64_t BlockCodes::TotalBits(const Frequencies& frequencies) const {
  uint64_t bits = 16 + HeaderBits() + frequencies.extra_bits;
  for (uint32_t s = 0; s < kLitlenSymbols; ++s) bits += uint64_t{frequencies.litlen[s]} * litlen_lengths_[s];
  for (uint32_t s = 0; s < position_symbols_; ++s) {
    bits += uint64_t{frequencies.position[s]} * position_lengths_[s];
  }
  return bits;
}

uint64_t BlockBits(const Frequencies& frequencies, uint32_t position_count_bits) {
  return BlockCodes(frequencies, position_count_bits).TotalBits(frequencies);
}

void BlockCodes::WriteHeader(BitWriter& out, uint32_t symbol_count) const {
  out.Put(symbol_count, 16);
  if (single_litlen_ >= 0) {
    out.Put(0, kCodeLengthCountBits);
    out.Put(0, kCodeLengthCountBits);
    out.Put(0, kLitlenCountBits);
    out.Put(static_cast<uint32_t>(single_litlen_), kLitlenCountBits);
  } else {
    if (single_code_length_ >= 0) {
      out.Put(0, kCodeLengthCountBits);
      out.Put(static_cast<uint32_t>(single_code_length_), kCodeLengthCountBits);
    } else {
      WriteAuxLengths(out, code_length_lengths_, kCodeLengthCountBits, true);
    }
    // This counts lengths, not steps: one step may stand for many zeros.
    out.Put(SentCount(litlen_lengths_), kLitlenCountBits);
    for (uint32_t k = 0; k < step_count_; ++k) {
      const LengthStep& step = steps_[k];
      // With a single code-length symbol the length is zero, so this puts nothing and only the
      // extra bits below go out.
      out.Put(code_length_codes_[step.symbol], code_length_lengths_[step.symbol]);
      if (step.symbol == 1) out.Put(step.extra, 4);
      if (step.symbol == 2) out.Put(step.extra, 9);
    }
  }
  if (single_position_ >= 0) {
    out.Put(0, position_count_bits_);
    out.Put(static_cast<uint32_t>(single_position_), position_count_bits_);
  } else {
    WriteAuxLengths(out, position_lengths(), position_count_bits_, false);
  }
}

void BlockCodes::WriteSymbol(BitWriter& out, const Symbol& s) const {
  out.Put(litlen_codes_[s.litlen], litlen_lengths_[s.litlen]);
  if (s.litlen < 256) return;
  const uint32_t p = PositionSymbol(s.position);
  out.Put(position_codes_[p], position_lengths_[p]);
  const uint32_t extra = PositionExtraBits(p);
  // Sends the offset within the position symbol's range: position 20 has symbol 5 and 4 extra
  // bits, so 20 - 16 = 4 is sent. For position 0 the subtraction wraps, but a count of 0 masks it
  // all away.
  out.Put(s.position - (1u << extra), extra);
}

namespace {

Frequencies CountSymbols(std::span<const Symbol> symbols) {
  Frequencies f;
  for (const Symbol& s : symbols) f.Add(s);
  return f;
}

// Where the boundary between the blocks `left` and `right` (adjacent in
// `symbols`, starting at `start`) costs fewest bits, as a signed shift of
// the boundary; 0 unless a move saves bits.
ptrdiff_t BestShift(std::span<const Symbol> symbols, size_t start, size_t left, size_t right,
                    uint32_t position_count_bits) {
  const Frequencies left_counts = CountSymbols(symbols.subspan(start, left));
  const Frequencies right_counts = CountSymbols(symbols.subspan(start + left, right));
  uint64_t best = BlockBits(left_counts, position_count_bits) + BlockBits(right_counts, position_count_bits);
  ptrdiff_t best_shift = 0;
  // Symbols go from one side to the other a step at a time; `shrink` is
  // the side they leave, and it keeps at least one step of its own.
  auto try_direction = [&](Frequencies shrink, Frequencies grow, size_t shrink_size, size_t grow_size,
                           bool to_left) {
    for (uint32_t moved = kBoundaryStep; moved <= kBoundaryReach; moved += kBoundaryStep) {
      // Larger moves would fail the same test, so the direction ends here. A block of 257 symbols
      // can give up 256 and keep one; a block of 256 gives up none.
      if (moved >= shrink_size || grow_size + moved > kMaxBlockSymbols) return;
      const size_t boundary = start + left;
      // Both counts carry over from the previous round, so only the newest 256 symbols change
      // sides, read outward from the original boundary.
      for (uint32_t k = moved - kBoundaryStep; k < moved; ++k) {
        const Symbol& s = to_left ? symbols[boundary + k] : symbols[boundary - 1 - k];
        shrink.Remove(s);
        grow.Add(s);
      }
      const uint64_t bits = BlockBits(shrink, position_count_bits) + BlockBits(grow, position_count_bits);
      // Strictly less, so on a tie the shift found first stays, and the boundary does not move
      // without a gain.
      if (bits < best) {
        best = bits;
        best_shift = to_left ? static_cast<ptrdiff_t>(moved) : -static_cast<ptrdiff_t>(moved);
      }
    }
  };
  // The counts are passed by value, so the second direction starts again from the unmoved
  // boundary.
  try_direction(right_counts, left_counts, right, left, true);
  try_direction(left_counts, right_counts, left, right, false);
  return best_shift;
}

}  // namespace

void MoveBoundaries(std::span<const Symbol> symbols, std::span<size_t> sizes, uint32_t position_count_bits) {
  size_t start = 0;
  for (size_t k = 0; k + 1 < sizes.size(); ++k) {
    // Boundaries are settled left to right in one pass, each seeing the size its left neighbour's
    // move produced. A shift of -512 turns sizes 4000 and 3000 into 3488 and 3512, and the sum
    // stays the same.
    const ptrdiff_t shift = BestShift(symbols, start, sizes[k], sizes[k + 1], position_count_bits);
    sizes[k] = static_cast<size_t>(static_cast<ptrdiff_t>(sizes[k]) + shift);
    sizes[k + 1] = static_cast<size_t>(static_cast<ptrdiff_t>(sizes[k + 1]) - shift);
    start += sizes[k];
  }
}

void WriteBlock(BitWriter& out, std::span<const Symbol> symbols, uint32_t position_count_bits) {
  const Frequencies frequencies = CountSymbols(symbols);
  const BlockCodes codes(frequencies, position_count_bits);
  // The codes depend on the counts of the whole block, so the symbols are read twice: once to
  // count, once to write. The header must go first, since it carries the codes.
  codes.WriteHeader(out, static_cast<uint32_t>(symbols.size()));
  for (const Symbol& s : symbols) codes.WriteSymbol(out, s);
}

}  // namespace baton::compressor
