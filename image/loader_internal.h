// The image loader's own helpers, shared by its three operations.  Not part
// of the loader's contract (image/image_loader.h) or of the file layouts
// (image/pe_format.h): only image/ and its tests include this header.
#pragma once

#include "common/bytes.h"
#include "common/efi.h"
#include "image/image_loader.h"
#include "image/pe_format.h"

// `base_address` + `rva` for an RVA below `image_size`; otherwise records
// IMAGE_ERR_ADDRESS and answers 0.
uint64_t RvaToAddress(ImageContext* context, uint64_t rva);

// Reads the MS-DOS header and the 264-byte header window and fills the
// fields that come straight from them (format, machine, subsystem, sizes).
// Both pieces are read with ReadFilePiece, so a short read leaves zeros.
EFI_STATUS ReadImageHeaders(ImageContext* context, uint8_t* window);

// True for the machines this loader takes: i386, AMD64 and EBC.
bool IsSupportedMachine(uint16_t machine);

// Reads one piece of the image file, zeroing the buffer first so that bytes
// a short read leaves alone read as zeros.  `length` is a multiple of 4 (the
// pieces are fixed records: 64, 264, 40 and 28 bytes).  On failure records
// IMAGE_ERR_READ.
EFI_STATUS ReadFilePiece(ImageContext* context, uint64_t offset, uint64_t length, void* buffer);

template <typename Record>
Record* RecordAt(uint64_t address) {
  return reinterpret_cast<Record*>(static_cast<uintptr_t>(address));
}
