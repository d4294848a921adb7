// baton.efi itself, loaded and relocated into executable memory as the
// hand-off simulator loads it, and the published tables inside it, so that
// a benchmark can call the code as shipped (optimised for size) through the
// same tables a consumer uses.  The tables are found through the linker's
// map, which names their addresses at the image's preferred base.
#pragma once

#include "entry/entry.h"
#include "host/simulator/driver.h"

namespace baton::bench {

struct ShippedImage {
  sim::LoadedDriver driver;
  const DecompressTableLayout* decompress[2];  // 4-bit, 5-bit variant
  const ImageLoaderTableLayout* loader;

  const DecompressTableLayout& Decompress(int variant) const { return *decompress[variant == 4 ? 0 : 1]; }
};

// Loaded once, on first use, from the image and map of this build; ends the
// run when either cannot be read or a table is missing.
const ShippedImage& LoadShippedImage();

}  // namespace baton::bench
