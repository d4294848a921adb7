// The bootstrap copy of the driver: the one image the harness places
// itself, before any loader exists.  A minimal PE32+ placement: headers and
// section bytes at their RVAs in zeroed memory of SizeOfImage bytes, the
// new ImageBase in the placed headers, and the DIR64 base relocations when
// the memory is not at the linked base.  The same placement, done into
// memory of the harness for a chosen base, is what a loaded copy is
// compared with.
//
// The file comes from outside (a module may replace the built-in driver),
// so every offset and length in it is checked against the file and the
// image before use; anything but a PE32+ image whose relocations are all
// DIR64 (or padding) is refused with a reason.
#pragma once

#include <stdint.h>

namespace metal {

struct PeHeaders {
  const char* refusal = nullptr;  // set when the file is not taken
  uint64_t image_size = 0;
  uint64_t linked_base = 0;
  uint64_t entry_rva = 0;
  uint64_t section_alignment = 0;
  uint16_t subsystem = 0;
};

PeHeaders ReadHeaders(const uint8_t* file, uint64_t file_size);

struct Placement {
  const char* refusal = nullptr;  // set when the file could not be placed
  uint64_t fixups = 0;            // relocation fields adjusted
};

// Places the file into `memory` (`headers.image_size` bytes, read by
// ReadHeaders from the same file) with its relocations applied for `base`.
Placement PlaceImage(const uint8_t* file, uint64_t file_size, const PeHeaders& headers, uint8_t* memory,
                     uint64_t base);

}  // namespace metal
