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

void CheckRoundTrip(std::span<const uint8_t> input, const Options& options) {
  const std::vector<uint8_t> stream = baton::compressor::Compress(input, options);
  FUZZ_CHECK(stream.size() >= kStreamHeaderSize);
  FUZZ_CHECK(ReadLe32(stream.data()) == stream.size() - kStreamHeaderSize);
  FUZZ_CHECK(ReadLe32(stream.data() + 4) == input.size());

  std::unique_ptr<uint8_t[]> source(new uint8_t[stream.size()]);
  std::memcpy(source.get(), stream.data(), stream.size());
  std::unique_ptr<uint8_t[]> output(new uint8_t[input.size()]);
  std::unique_ptr<uint8_t[]> scratch(new uint8_t[kDecompressScratchSize]);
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
  if (EveryCheck()) {
    for (size_t k = 0; k < (best_too ? 6 : 3); ++k) CheckRoundTrip(input, settings[k]);
    return 0;
  }
  // A best-level compression of a small input takes about three times as
  // long as a fast one (its passes build a block's codes each): a best
  // setting is picked once where a fast one is picked three times, so that
  // the best level keeps about half the time and the target its speed.
  constexpr uint8_t kPicks[] = {0, 1, 2, 0, 1, 2, 0, 1, 2, 3, 4, 5};
  const uint8_t first = size == 0 ? 0 : data[0];
  CheckRoundTrip(input, settings[best_too ? kPicks[first % std::size(kPicks)] : first % 3]);
  return 0;
}
