// Hand-built streams for the decoder tests, and a caller of the decoder
// that gives it exactly sized buffers, so that AddressSanitizer sees any
// access outside them.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <map>
#include <vector>

#include "common/efi.h"
#include "host/compressor/bit_writer.h"

namespace baton::test {

using Bytes = std::vector<uint8_t>;

// Writes the fields of a bit stream in the order the decoder reads them.
class StreamBuilder {
 public:
  StreamBuilder& Bits(uint32_t value, uint32_t count) {
    bits_.Put(value, count);
    return *this;
  }
  // A length of an auxiliary code: 3 bits, or 111, (length - 7) ones and a 0.
  StreamBuilder& Unary(uint8_t length);
  // A code-length or position set, count first; `zero_run` after the third.
  StreamBuilder& AuxLengths(std::initializer_list<uint8_t> lengths, uint32_t count_bits,
                            int zero_run = -1);
  // A single-symbol form: a count of 0 and the symbol, each `count_bits` wide.
  StreamBuilder& Single(uint32_t symbol, uint32_t count_bits) {
    return Bits(0, count_bits).Bits(symbol, count_bits);
  }
  // The code-length code of `CodedLitlenLengths`: symbols 0 (one zero),
  // 2 (a run of 20 or more zeros), 3 (length 1) and 4 (length 2), each with
  // a 2-bit code.
  StreamBuilder& FixedCodeLengthCode() { return AuxLengths({2, 0, 2, 2, 2}, 5, 0); }
  // Literal/length lengths (of 1 or 2 only) given as symbol → length,
  // coded with the FixedCodeLengthCode.
  StreamBuilder& CodedLitlenLengths(const std::map<uint16_t, uint8_t>& lengths);

  // The header (`compressed_size` = the bytes written, `decompressed_size`)
  // followed by the bit stream.
  Bytes Build(uint32_t decompressed_size);

 private:
  compressor::BitWriter bits_;
};

struct DecodeResult {
  EFI_STATUS status;
  Bytes output;
};

// Decodes `stream` with the 4-bit (variant 1) or 5-bit (variant 2) service
// into an exactly sized destination of `destination_size` bytes (the
// header's decompressed size when not given) pre-filled with `fill`, with an
// exactly sized 13,376-byte scratch.
DecodeResult Decode(const Bytes& stream, uint8_t variant, int64_t destination_size = -1,
                    uint8_t fill = 0xA5);

Bytes Repeat(uint8_t byte, size_t count);
Bytes Text(const char* text);

}  // namespace baton::test
