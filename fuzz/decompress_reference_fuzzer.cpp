// Fuzz target: the driver's decoder against the reference decoder
// (fuzz/reference_decoder.h), which reads the same format one bit at a time
// and shares no code with it.  The input is the compressed stream, header
// included.
//
// The driver's `Decompress` gets exactly sized buffers: the source, a
// destination of `decompressed_size` bytes filled with one byte (picked by
// a hash of the input, so that no byte value is always the fill), and a
// 13,376-byte scratch.  Both decoders must answer the same status; on
// success the destination holds exactly the reference's bytes, on a
// refusal it holds the reference's bytes written before the refusal and
// the fill behind them.  Streams that promise more than 64 KiB are left to
// the argument tests of the other decoder target.  While fuzzing one
// variant is compared, picked by the hash; replaying the corpus
// (EveryCheck) compares both.
#include <cstdio>
#include <cstring>
#include <memory>

#include "common/bytes.h"
#include "decompress/decompress.h"
#include "fuzz/fuzz_check.h"
#include "fuzz/reference_decoder.h"

namespace {

constexpr uint32_t kLargestDecode = 1u << 16;

using DecompressFunction = decltype(&DecompressFourBit);

// Where the two destinations first differ, for the report of a finding.
void ReportDifference(const uint8_t* driver, const uint8_t* expected, uint32_t size) {
  for (uint32_t i = 0; i < size; ++i) {
    if (driver[i] != expected[i]) {
      std::fprintf(stderr, "destination byte %u is 0x%02X, the reference gives 0x%02X\n", i, driver[i], expected[i]);
      return;
    }
  }
}

void Compare(DecompressFunction decompress, unsigned position_count_bits, const uint8_t* source,
             uint32_t source_size, uint32_t size, uint8_t fill) {
  std::unique_ptr<uint8_t[]> destination(new uint8_t[size == 0 ? 1 : size]);
  std::memset(destination.get(), fill, size);
  std::unique_ptr<uint8_t[]> scratch(new uint8_t[kDecompressScratchSize]);
  const EFI_STATUS status =
      decompress(nullptr, source, source_size, destination.get(), size, scratch.get(), kDecompressScratchSize);
  const reference::Decoded expected = reference::Decompress(source, source_size, size, position_count_bits);
  if (status != expected.status) {
    std::fprintf(stderr, "%u-bit variant: the driver answers 0x%llX, the reference 0x%llX after %zu bytes\n",
                 position_count_bits, static_cast<unsigned long long>(status),
                 static_cast<unsigned long long>(expected.status), expected.written.size());
  }
  FUZZ_CHECK(status == expected.status);
  FUZZ_CHECK(expected.written.size() <= size);
  // The reference's bytes, then the fill.
  const size_t written = expected.written.size();
  if (written != 0 && std::memcmp(destination.get(), expected.written.data(), written) != 0) {
    ReportDifference(destination.get(), expected.written.data(), static_cast<uint32_t>(written));
    FUZZ_CHECK(!"the destination differs from the reference's");
  }
  FUZZ_CHECK(AllAre(destination.get() + written, size - written, fill));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > UINT32_MAX) return 0;
  std::unique_ptr<uint8_t[]> source(new uint8_t[size == 0 ? 1 : size]);
  if (size != 0) std::memcpy(source.get(), data, size);
  const auto source_size = static_cast<uint32_t>(size);
  // The destination the caller provides: the size the header promises.
  const uint32_t decompressed_size = source_size >= kStreamHeaderSize ? ReadLe32(source.get() + 4) : 0;
  if (decompressed_size > kLargestDecode) return 0;
  const uint64_t hash = InputHash(data, size);
  const auto fill = static_cast<uint8_t>(hash >> 8);
  if (EveryCheck() || (hash >> 32) % 2 == 0) {
    Compare(&DecompressFourBit, 4, source.get(), source_size, decompressed_size, fill);
  }
  if (EveryCheck() || (hash >> 32) % 2 == 1) {
    Compare(&DecompressFiveBit, 5, source.get(), source_size, decompressed_size, fill);
  }
  return 0;
}
