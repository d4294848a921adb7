// baton.efi itself, loaded and relocated into executable memory as the
// hand-off simulator loads it, and the published tables inside it, so that
// a benchmark can call the code as shipped (optimised for size) through the
// same tables a consumer uses.  The tables are found through the linker's
// map, which names their addresses at the image's preferred base.
#pragma once

#include <string>

#include "entry/entry.h"
#include "host/simulator/driver.h"

namespace baton::bench {

class ShippedImage {
 public:
  ShippedImage();

  // The loaded table whose symbol carries `name`, e.g. "ImageLoaderTable";
  // ends the run when the map names no such table inside the image.
  template <typename Layout>
  const Layout& Table(const std::string& name) const {
    return *reinterpret_cast<const Layout*>(TableAddress(name));
  }
  const DecompressTableLayout& Decompress(int variant) const {
    return Table<DecompressTableLayout>(variant == 4 ? "DecompressProtocol" : "ExtendedDecompressTable");
  }
  const ImageLoaderTableLayout& Loader() const { return Table<ImageLoaderTableLayout>("ImageLoaderTable"); }

 private:
  uint64_t TableAddress(const std::string& name) const;

  std::string map_;
  uint64_t preferred_base_;
  sim::LoadedDriver driver_;
};

// Loaded once, on first use, from the image and map of this build; ends the
// run when either cannot be read.
const ShippedImage& LoadShippedImage();

}  // namespace baton::bench
