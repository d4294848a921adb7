// The consumer's steps, run on both builds and compared step by step: the
// image-code tests run them over files, the shipped-image fuzz targets over
// fuzzed inputs.  Each step goes through `Survey::Compare`, which records a
// difference; a fault of baton.efi throws `ImageFault`.
#pragma once

#include <cstdint>
#include <vector>

#include "two_builds.h"

namespace image_code {

// For each variant (4 or 5): GetInfo and then Decompress on the same
// buffers, each exactly sized and right before a guard page: the source,
// the 13,376-byte scratch and a destination of the size GetInfo reported
// (none above `largest_decode`), filled with a pattern first, so that the
// bytes a refused stream wrote show as well as those a decoded one did.
// Both builds must answer the same statuses, report the same sizes and
// leave the same destination bytes.
void CompareStream(const Input& stream, Survey& survey, const std::vector<int>& variants,
                   uint32_t largest_decode);

struct Image : Input {
  // Memory to provide at least: for a TE form, the PE form's image size,
  // since its sections may lie behind the end that its header gives.
  uint64_t minimum_size = 0;
};

// Both builds read the file through the same memory-backed callback and
// run the consumer's steps on the same memory: InspectImage; then, when
// that succeeded for an image of at most `largest_image` bytes, LoadImage
// into memory filled with a pattern at one address (a fixed one where it
// is free, so that runs are alike; at least `minimum_size` bytes, as a
// caller may raise `image_size`); then, from the loaded bytes,
// RelocateImage to another address without a fixup log (when
// `relocate_without_log`) and with a log of exactly `fixup_log_size` bytes
// right before a guard page.  Each step must give the same status, the
// same record (every field, `error_code` and the gaps included), the same
// bytes in every page of the memory and the same log.
struct ImageSteps {
  uint64_t largest_image = uint64_t{1} << 24;
  bool relocate_without_log = true;
};
void CompareImage(const Image& image, Survey& survey, const ImageSteps& steps);

}  // namespace image_code
