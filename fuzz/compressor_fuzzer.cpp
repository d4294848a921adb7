// Fuzz target: the host compressor, checked by the driver's decoder.  The
// input is the data to compress.
//
// The settings: the 4-bit variant, the 4-bit variant with the 8,192-byte
// reach that LHA's -lh5- decoders take, and the 5-bit variant, each at the
// fast level and, for inputs of up to 1 KiB, at the best level too.  While
// fuzzing, the input's first byte picks one of them, a best-level one a
// third as often as a fast one (a best-level compression of a small input
// takes about three times as long, so the two levels get about the same
// share of the time, and one compression per execution keeps the target
// fast); replaying the corpus runs every one of them on every input.
//
// The long form of an input: copies of it laid end to end up to 16 KiB,
// the first and the last as they are, those between with their bytes
// XORed by a key of their own.  Its symbols fill more than one of the
// 8,192-symbol pieces that block splitting merges, and the last copy
// repeats the first from more than 8 KiB back (for inputs below 4 KiB), at
// the far end of the 4-bit window; the copies keep the input's own
// matches.  Compressing it costs what compressing 16 KiB costs, so while
// fuzzing only one input in 64 (by a hash of all its bytes, which the
// fuzzer does not trace, so mutations cannot gather in it) takes its long
// form, at the fast setting its first byte picks; scripts/fuzz keeps the
// inputs themselves to 1 KiB.  Replaying the corpus compresses the long
// form of every input at every fast setting as well.
//
// Checks: the stream's header holds the bit stream's length and the
// input's length, and the decoder of the same variant, given exactly sized
// buffers, answers EFI_SUCCESS and gives back the input byte for byte.
#include <cstring>
#include <iterator>
#include <memory>
#include <span>
#include <vector>

#include "common/bytes.h"
#include "decompress/decompress.h"
#include "fuzz/fuzz_check.h"
#include "host/compressor/compressor.h"

namespace {

using baton::compressor::Level;
using baton::compressor::Options;
using baton::compressor::Variant;

constexpr size_t kLargestBestInput = 1024;
// The 4-bit variant's window: the long form's length.
constexpr size_t kLongFormSize = 16384;
// One input in this many takes its long form while fuzzing.
constexpr uint32_t kLongFormShare = 64;

// The long form of `input` (see above): kLongFormSize / size copies, of
// which those between the first and the last are XORed by 1 to 255 in
// turn, so that no two neighbours match each other.
std::vector<uint8_t> LongForm(std::span<const uint8_t> input) {
  const size_t copies = kLongFormSize / input.size();
  std::vector<uint8_t> long_form(copies * input.size());
  for (size_t c = 0; c < copies; ++c) {
    const uint8_t key = c == 0 || c + 1 == copies ? 0 : static_cast<uint8_t>(1 + (c - 1) % 255);
    for (size_t i = 0; i < input.size(); ++i) long_form[c * input.size() + i] = input[i] ^ key;
  }
  return long_form;
}

void CheckRoundTrip(std::span<const uint8_t> input, const Options& options) {
  const std::vector<uint8_t> stream = baton::compressor::Compress(input, options);
  FUZZ_CHECK(stream.size() >= kStreamHeaderSize);
  FUZZ_CHECK(ReadLe32(stream.data()) == stream.size() - kStreamHeaderSize);
  FUZZ_CHECK(ReadLe32(stream.data() + 4) == input.size());

  std::unique_ptr<uint8_t[]> source(new uint8_t[stream.size()]);
  std::memcpy(source.get(), stream.data(), stream.size());
  std::unique_ptr<uint8_t[]> output(new uint8_t[input.size()]);
  // Exactly sized too, and kept: the decoder clears it before use, and 13
  // KiB of fresh memory each execution (the address sanitizer's quarantine
  // hands out new pages) cost a tenth of the time of a 1 KiB input and a
  // third of that of a few bytes.
  static const std::unique_ptr<uint8_t[]> scratch(new uint8_t[kDecompressScratchSize]);
  const auto decompress =
      options.variant == Variant::kFourBit ? &DecompressFourBit : &DecompressFiveBit;
  FUZZ_CHECK(decompress(nullptr, source.get(), static_cast<uint32_t>(stream.size()), output.get(),
                        static_cast<uint32_t>(input.size()), scratch.get(),
                        kDecompressScratchSize) == EFI_SUCCESS);
  FUZZ_CHECK(input.empty() || std::memcmp(output.get(), input.data(), input.size()) == 0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::span<const uint8_t> input(data, size);
  const Options settings[] = {{Variant::kFourBit, Level::kFast, 0},
                              {Variant::kFourBit, Level::kFast, 8192},
                              {Variant::kFiveBit, Level::kFast, 0},
                              {Variant::kFourBit, Level::kBest, 0},
                              {Variant::kFourBit, Level::kBest, 8192},
                              {Variant::kFiveBit, Level::kBest, 0}};
  // The best level's passes are slow; small inputs reach all its paths.
  const bool best_too = size <= kLargestBestInput;
  // Inputs past half the long form's size are long enough themselves.
  const bool long_form = size != 0 && size <= kLongFormSize / 2;
  if (EveryCheck()) {
    for (size_t k = 0; k < (best_too ? 6 : 3); ++k) CheckRoundTrip(input, settings[k]);
    if (long_form) {
      const std::vector<uint8_t> long_input = LongForm(input);
      for (size_t k = 0; k < 3; ++k) CheckRoundTrip(long_input, settings[k]);
    }
    return 0;
  }
  // A best-level compression of a small input takes about three times as
  // long as a fast one (its passes build a block's codes each): a best
  // setting is picked once where a fast one is picked three times, so that
  // the best level keeps about half the time and the target its speed.
  constexpr uint8_t kPicks[] = {0, 1, 2, 0, 1, 2, 0, 1, 2, 3, 4, 5};
  const uint8_t first = size == 0 ? 0 : data[0];
  if (long_form && (InputHash(data, size) >> 32) % kLongFormShare == 0) {
    CheckRoundTrip(LongForm(input), settings[first % 3]);
    return 0;
  }
  CheckRoundTrip(input, settings[best_too ? kPicks[first % std::size(kPicks)] : first % 3]);
  return 0;
}
