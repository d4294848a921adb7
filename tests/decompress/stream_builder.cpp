/*
 * Turns hand-chosen fields into a compressed stream and runs the decoder on it. Each builder step
 * appends to one shared bit writer and returns the builder, so the order of chained calls is the
 * order of the fields. Build comes last, because the header needs the finished byte count.
 */
#include "tests/decompress/stream_builder.h"

#include <cstring>

#include "decompress/decoder.h"

namespace baton::test {

StreamBuilder& StreamBuilder::Unary(uint8_t length) {
  if (length < 7) return Bits(length, 3);
  // Three ones alone mean 7, and each further one adds 1 until the 0 ends it: 9 is written as 111,
  // 11, 0.
  Bits(7, 3);
  for (uint32_t k = 7; k < length; ++k) Bits(1, 1);
  return Bits(0, 1);
}

StreamBuilder& StreamBuilder::AuxLengths(std::initializer_list<uint8_t> lengths,
                                         uint32_t count_bits, int zero_run) {
  Bits(static_cast<uint32_t>(lengths.size()), count_bits);
  uint32_t i = 0;
  for (uint8_t length : lengths) {
    Unary(length);
    // The 2-bit run field exists only once a third length has been written, so shorter lists never
    // get one.
    if (++i == 3 && zero_run >= 0) Bits(static_cast<uint32_t>(zero_run), 2);
  }
  return *this;
}

StreamBuilder& StreamBuilder::CodedLitlenLengths(const std::map<uint16_t, uint8_t>& lengths) {
  const uint32_t n = lengths.empty() ? 0 : lengths.rbegin()->first + 1u;
  Bits(n, 9);
  uint32_t i = 0;
  for (const auto& [symbol, length] : lengths) {
    uint32_t zeros = symbol - i;
    // Nine bits hold 0 to 511, so one run covers 20 to 531 zeros. A gap of 540 becomes a run of
    // 531 and nine single zeros.
    while (zeros >= 20) {
      const uint32_t run = zeros < 531 ? zeros : 531;
      Bits(0b01, 2).Bits(run - 20, 9);
      zeros -= run;
    }
    for (; zeros > 0; --zeros) Bits(0b00, 2);
    Bits(length == 1 ? 0b10 : 0b11, 2);
    i = symbol + 1u;
  }
  return *this;
}

Bytes StreamBuilder::Build(uint32_t decompressed_size) {
  const Bytes body = bits_.Finish();
  Bytes stream(8);
  const uint32_t sizes[2] = {static_cast<uint32_t>(body.size()), decompressed_size};
  for (int f = 0; f < 2; ++f) {
    for (int b = 0; b < 4; ++b) stream[4 * f + b] = static_cast<uint8_t>(sizes[f] >> (8 * b));
  }
  stream.insert(stream.end(), body.begin(), body.end());
  return stream;
}

DecodeResult Decode(const Bytes& stream, uint8_t variant, int64_t destination_size, uint8_t fill) {
  uint32_t size = 0;
  uint32_t scratch_size = 0;
  GetInfo(nullptr, stream.data(), static_cast<uint32_t>(stream.size()), &size, &scratch_size);
  // An explicit size, including 0, replaces the header's.
  if (destination_size >= 0) size = static_cast<uint32_t>(destination_size);
  DecodeResult result{0, Bytes(size, fill)};
  // Exactly sized heap copies: any read or write past them is reported.
  Bytes source = stream;
  Bytes scratch(kDecompressScratchSize);
  auto* const service = variant == kFourBitVariant ? DecompressFourBit : DecompressFiveBit;
  result.status = service(nullptr, source.data(), static_cast<uint32_t>(source.size()),
                          result.output.data(), size, scratch.data(), kDecompressScratchSize);
  return result;
}

Bytes Repeat(uint8_t byte, size_t count) { return Bytes(count, byte); }

Bytes Text(const char* text) { return Bytes(text, text + std::strlen(text)); }

}  // namespace baton::test
