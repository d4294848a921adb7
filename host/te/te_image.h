// PE-to-TE conversion.
//
// A TE (terse executable) image is a PE image whose bytes before the
// section table are replaced by the 40-byte EFI_TE_IMAGE_HEADER.  Its
// `StrippedSize` is the number of bytes removed; every RVA, section
// `VirtualAddress` and `PointerToRawData` keeps its PE value, so PE file
// offset p is TE file offset p - StrippedSize + 40, and in memory the byte
// at RVA r lies at the TE header's address + r + 40 - StrippedSize.  The
// header keeps the machine, subsystem, entry point, base of code and the
// base relocation (0) and debug (1) data directories.  Its image base is
// the address of the TE header when the RVAs lie where the PE image was
// linked: the PE image base (widened to 64 bits) + StrippedSize - 40.  The
// loader relocates a TE image by the distance from that base to the address
// of the TE header in memory, so the converted image's absolute addresses
// come out pointing at its own code and data.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace baton {

struct TeConversion {
  std::vector<uint8_t> image;  // the TE file; empty on failure
  std::string error;           // why the file cannot be converted; empty on success
};

// The TE image of a PE32 or PE32+ file.  Fails when `pe` is no PE file or
// is cut short, or when a value does not fit its TE field (more than 255
// sections, a subsystem above 255, a section table beyond 64 KiB).
TeConversion ConvertPeToTe(const std::vector<uint8_t>& pe);

}  // namespace baton
