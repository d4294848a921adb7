// Fuzz target: baton.efi's own image loader against the host build's.  The
// input is an image file (the loader target's corpus).
//
// InspectImage, LoadImage and RelocateImage run through the image's
// published tables and through the host build on the same memory
// (image_code::CompareImage): images of at most 1 MiB are loaded while
// fuzzing, and relocated with a fixup log of exactly `fixup_log_size` bytes
// before a guard page; replaying the corpus (EveryCheck) loads images up to
// 16 MiB and relocates them without a log as well.
#include "fuzz/shipped_check.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  image_code::Image image;
  image.name = "the input";
  image.bytes.assign(data, data + size);
  const image_code::ImageSteps steps{EveryCheck() ? uint64_t{1} << 24 : uint64_t{1} << 20, EveryCheck()};
  shipped::RequireSame([&](image_code::Survey& survey) { image_code::CompareImage(image, survey, steps); });
  return 0;
}
