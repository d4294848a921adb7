// The decoder's bit reader: most significant bit first, zero bits past the
// end, never a byte read beyond the compressed bytes.
//
// `bits` is left-aligned: bit 63 is the next unread bit of the stream.  Its
// top `count` bits are buffered stream bits; the bits below them are either
// 0 or the stream bits that follow (a refill may load a byte whose bits are
// only partly counted; the next refill loads it again onto the same
// positions, so OR-ing it twice changes nothing).  `next` is the first byte
// not yet wholly counted and `remaining` the number of bytes from `next` to
// the end of the compressed bytes.
//
// Once the last byte is loaded, everything below the counted bits is zero,
// which is exactly what the stream reads as from there on; `count` then
// becomes 64 and stays there, so the end of the stream is no special case
// for the callers.
//
// Between the operations below `count` is at least 32: the top 32 bits are
// the next 32 bits of the stream.
#pragma once

#include "common/efi.h"

// The image is built for size, which would leave the small functions of the
// decoding loop as calls; those are forced inline.
#define DECODER_INLINE inline __attribute__((always_inline))

// Eight stream bytes as one number, the first byte most significant: one
// load and a byte swap, as both builds run on little-endian x86-64.
DECODER_INLINE uint64_t ReadBe64(const uint8_t* p) {
  uint64_t word;
  __builtin_memcpy(&word, p, 8);
  return __builtin_bswap64(word);
}

struct BitReader {
  const uint8_t* next;
  uint64_t bits;
  uint32_t remaining;
  uint32_t count;

  // The reader of `size` bytes at `stream` before priming: 32 placeholder
  // zero bits that the priming `SkipBits(32)` discards.
  static BitReader Over(const uint8_t* stream, uint32_t size) { return {stream, 0, size, 32}; }

  // The top `n` (0 to 32) buffered bits as a number.
  DECODER_INLINE uint32_t Peek(uint32_t n) const { return static_cast<uint32_t>((bits >> 32) >> (32 - n)); }

  // Drops `n` buffered bits (n ≤ count) without refilling.
  DECODER_INLINE void Consume(uint32_t n) {
    BATON_ASSERT(n <= count);
    bits <<= n;
    count -= n;
  }

  // Loads whole bytes until at least 56 bits are buffered (or the stream is
  // exhausted, and then counts 64).  With 8 bytes left it loads them in one
  // read and counts as many whole bytes as fit.
  void Refill() {
    BATON_ASSERT(count <= 64);
    if (remaining >= 8) {
      RefillFast();
      return;
    }
    while (count <= 56) {
      if (remaining == 0) {
        count = 64;
        return;
      }
      bits |= static_cast<uint64_t>(*next) << (56 - count);
      ++next;
      --remaining;
      count += 8;
    }
  }

  // Refill for callers that know at least 8 bytes remain.
  DECODER_INLINE void RefillFast() {
    BATON_ASSERT(remaining >= 8 && count < 64);
    bits |= ReadBe64(next) >> count;
    const uint32_t taken = (63 - count) >> 3;
    next += taken;
    remaining -= taken;
    count |= 56;
  }
};

// Discards the next `n` (0 to 32) bits and keeps 32 or more buffered.
inline void SkipBits(BitReader& reader, uint32_t n) {
  BATON_ASSERT(n <= 32);
  reader.Consume(n);
  if (reader.count < 32) reader.Refill();
}

// The next `n` (0 to 32) bits as a number, first bit most significant.
inline uint32_t TakeBits(BitReader& reader, uint32_t n) {
  const uint32_t value = reader.Peek(n);
  SkipBits(reader, n);
  return value;
}
