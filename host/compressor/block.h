// One block of the stream: its symbols, the three codes made for them, and
// the header that sends those codes.
//
// Header, as the decoder reads it: a 16-bit symbol count; the code-length
// code (5-bit count, lengths in the 3-bit/unary form, a 2-bit zero run
// after the third); the literal/length lengths (9-bit count, each coded
// with the code-length code: 0 one zero, 1 + 4 bits 3-18 zeros, 2 + 9 bits
// 20-531 zeros, 3-18 the lengths 1-16); the position lengths (4- or 5-bit
// count, 3-bit/unary form, no run).  A code with a single used symbol goes
// in its single-symbol form (count 0, then the symbol), and then costs no
// bits per symbol.
#pragma once

#include <array>
#include <bit>
#include <cstdint>
#include <span>

#include "host/compressor/bit_writer.h"

namespace baton::compressor {

inline constexpr uint32_t kMinMatch = 3;
inline constexpr uint32_t kMaxMatch = 256;
inline constexpr uint32_t kLitlenSymbols = 510;
inline constexpr uint32_t kCodeLengthSymbols = 19;
inline constexpr uint32_t kMaxPositionSymbols = 31;
inline constexpr uint32_t kMaxBlockSymbols = 65535;

// A literal (`litlen` < 256) or a match of `litlen` - 253 bytes that
// copies from `position` + 1 bytes back, in 32 bits: the parsers hold one
// per symbol of the whole input.
struct Symbol {
  uint32_t litlen : 9;
  uint32_t position : 23;
};
static_assert(sizeof(Symbol) == 4);

// The farthest distance a Symbol holds.
inline constexpr uint32_t kMaxSymbolDistance = 1u << 23;

inline Symbol Literal(uint8_t byte) { return {byte, 0}; }
inline Symbol Match(uint32_t length, uint32_t distance) { return {length + 253, distance - 1}; }

// The position symbol of position value d: 0 and 1 stand for themselves,
// p ≥ 2 for 2^(p-1) .. 2^p - 1 with p - 1 extra bits.
inline uint32_t PositionSymbol(uint32_t d) { return static_cast<uint32_t>(std::bit_width(d)); }
inline uint32_t PositionExtraBits(uint32_t p) { return p < 2 ? 0 : p - 1; }

struct Frequencies {
  std::array<uint32_t, kLitlenSymbols> litlen{};
  std::array<uint32_t, kMaxPositionSymbols> position{};
  uint64_t extra_bits = 0;

  void Add(const Symbol& s);
  void Add(const Frequencies& other);
  // Takes back one Add(s).
  void Remove(const Symbol& s);
};

// The codes of one block and the header that sends them, in arrays of
// the alphabets' sizes: the parsers and block splitting weigh thousands of
// blocks, and none of them allocates.
class BlockCodes {
 public:
  // `position_count_bits` is 4 or 5.
  BlockCodes(const Frequencies& frequencies, uint32_t position_count_bits);

  // Bits of the header (without the 16-bit count) and of the symbols.
  uint64_t HeaderBits() const;
  uint64_t TotalBits(const Frequencies& frequencies) const;

  void WriteHeader(BitWriter& out, uint32_t symbol_count) const;
  void WriteSymbol(BitWriter& out, const Symbol& s) const;

 private:
  // One step of the literal/length lengths as sent with the code-length
  // code: a code-length symbol and the value of its extra bits.
  struct LengthStep {
    uint8_t symbol;
    uint16_t extra;
  };

  std::span<const uint8_t> position_lengths() const { return {position_lengths_.data(), position_symbols_}; }
  void WriteAuxLengths(BitWriter& out, std::span<const uint8_t> lengths, uint32_t count_bits,
                       bool zero_run) const;
  static uint64_t AuxLengthsBits(std::span<const uint8_t> lengths, uint32_t count_bits, bool zero_run);

  uint32_t position_count_bits_;
  uint32_t position_symbols_;  // of the variant: 2^position_count_bits - 1
  std::array<uint8_t, kLitlenSymbols> litlen_lengths_{};
  std::array<uint16_t, kLitlenSymbols> litlen_codes_{};
  std::array<uint8_t, kMaxPositionSymbols> position_lengths_{};
  std::array<uint16_t, kMaxPositionSymbols> position_codes_{};
  // The literal/length lengths, run-length coded: a step takes one length
  // or more.
  std::array<LengthStep, kLitlenSymbols> steps_;
  uint32_t step_count_ = 0;
  std::array<uint8_t, kCodeLengthSymbols> code_length_lengths_{};
  std::array<uint16_t, kCodeLengthSymbols> code_length_codes_{};
  int32_t single_litlen_ = -1;      // the symbol of a single-symbol code, else -1
  int32_t single_position_ = -1;
  int32_t single_code_length_ = -1;
};

// The bits of one block of symbols counted in `frequencies`, under its own
// codes, header included.
uint64_t BlockBits(const Frequencies& frequencies, uint32_t position_count_bits);

// Moves each boundary between the blocks of `sizes` symbols that make up
// `symbols`, one after the other, to where the two blocks beside it cost
// fewest bits: up to kBoundaryReach symbols either way in steps of
// kBoundaryStep.  Splitting chooses among pieces of a few thousand
// symbols, and the content seldom changes on a piece's edge.  The number of
// blocks stays, none empties, none grows past kMaxBlockSymbols.
inline constexpr uint32_t kBoundaryStep = 256;
inline constexpr uint32_t kBoundaryReach = 2048;
void MoveBoundaries(std::span<const Symbol> symbols, std::span<size_t> sizes, uint32_t position_count_bits);

// Writes `symbols` as one block (at most kMaxBlockSymbols of them).
void WriteBlock(BitWriter& out, std::span<const Symbol> symbols, uint32_t position_count_bits);

}  // namespace baton::compressor
