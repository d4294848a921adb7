// The driver image, loaded the way the boot phase before the DXE core
// would: by the host build of the image loader, into page memory of its
// own, relocated to that address, then protected section by section so
// that its code is read-execute and its data read-write.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "host/simulator/image_memory.h"
#include "host/simulator/page_memory.h"
#include "image/image_loader.h"

namespace baton::sim {

// The file is no image the loader takes, or cannot be placed; one line.
struct DriverLoadError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

struct LoadedDriver {
  ImageContext context;  // as RelocateImage left it
  PageMemory memory;
  std::vector<LoadedSection> sections;

  uint64_t base() const { return memory.address(); }
  uint64_t size() const { return context.image_size; }
  uint64_t entry_rva() const { return context.entry_point - base(); }
};

LoadedDriver LoadDriver(const std::vector<uint8_t>& file);

}  // namespace baton::sim
