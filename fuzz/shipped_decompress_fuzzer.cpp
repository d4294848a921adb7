// Fuzz target: baton.efi's own decoder against the host build's.  The input
// is a compressed stream, header included (the decoder targets' corpus).
//
// GetInfo and then Decompress run through the image's published tables and
// through the host build on the same exactly sized buffers before guard
// pages (image_code::CompareStream), for the variant picked by a hash of
// the input (both when the corpus is replayed, EveryCheck), with a
// destination of the size GetInfo reported (none above 64 KiB).
#include "fuzz/shipped_check.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > UINT32_MAX) return 0;
  constexpr uint32_t kLargestDecode = 1u << 16;
  const uint64_t hash = InputHash(data, size);
  const std::vector<int> variants = EveryCheck() ? std::vector<int>{4, 5} : std::vector<int>{(hash >> 32) % 2 == 0 ? 4 : 5};
  const image_code::Input stream{"the input", std::vector<uint8_t>(data, data + size)};
  shipped::RequireSame([&](image_code::Survey& survey) {
    image_code::CompareStream(stream, survey, variants, kLargestDecode);
  });
  return 0;
}
