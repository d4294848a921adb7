// Fuzz target: baton.efi's own decoder against the host build's.  The input
// is a compressed stream, header included (the decoder targets' corpus).
//
// For the variant picked by a hash of the input (both when the corpus is
// replayed, EveryCheck), GetInfo and then Decompress run through the
// image's published tables and through the host build, on the same
// buffers, each exactly sized and right before a guard page: the source,
// the 13,376-byte scratch and a destination of the size GetInfo reported
// (none for a stream that promises more than 64 KiB), filled with a pattern
// first.  Both must answer the same statuses, report the same sizes and
// leave the same destination bytes.
#include <cstring>

#include "decompress/decompress.h"
#include "fuzz/shipped_check.h"
#include "host/simulator/page_memory.h"

namespace {

using baton::sim::TailBuffer;
using image_code::Build;
using image_code::Outcome;

constexpr uint32_t kLargestDecode = 1u << 16;
constexpr uint8_t kDestinationFill = 0xA5;
constexpr uint8_t kScratchFill = 0x5A;
constexpr uint32_t kUnwritten = 0xDEADBEEF;

void CompareVariant(int variant, const TailBuffer& source, TailBuffer& scratch) {
  const auto source_size = static_cast<uint32_t>(source.size());
  const std::string what = std::to_string(variant) + "-bit variant";
  uint32_t reported = 0;
  EFI_STATUS info_status = 0;
  shipped::RequireSame(what + ", GetInfo", [&](Build& build) {
    uint32_t destination_size = kUnwritten;
    uint32_t scratch_size = kUnwritten;
    Outcome outcome;
    outcome.status = build.GetInfo(variant, source.data(), source_size, &destination_size, &scratch_size);
    outcome.Add("DestinationSize", &destination_size, sizeof destination_size);
    outcome.Add("ScratchSize", &scratch_size, sizeof scratch_size);
    info_status = outcome.status;
    reported = destination_size;
    return outcome;
  });
  const uint32_t destination_size = !EfiError(info_status) && reported <= kLargestDecode ? reported : 0;
  TailBuffer destination(destination_size);
  shipped::RequireSame(what + ", Decompress into " + std::to_string(destination_size) + " bytes", [&](Build& build) {
    std::memset(destination.data(), kDestinationFill, destination_size);
    std::memset(scratch.data(), kScratchFill, kDecompressScratchSize);
    Outcome outcome;
    outcome.status = build.Decompress(variant, source.data(), source_size, destination.data(), destination_size,
                                      scratch.data(), kDecompressScratchSize);
    outcome.Add("Destination", destination.data(), destination_size);
    return outcome;
  });
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > UINT32_MAX) return 0;
  TailBuffer source(size);
  if (size != 0) std::memcpy(source.data(), data, size);
  static TailBuffer scratch(kDecompressScratchSize);
  uint64_t hash = 0xCBF29CE484222325;  // FNV-1a of the input
  for (size_t i = 0; i < size; ++i) hash = (hash ^ data[i]) * 0x100000001B3;
  if (EveryCheck() || (hash >> 32) % 2 == 0) CompareVariant(4, source, scratch);
  if (EveryCheck() || (hash >> 32) % 2 == 1) CompareVariant(5, source, scratch);
  return 0;
}
