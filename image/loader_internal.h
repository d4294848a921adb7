// The image loader's own helpers, shared by its three operations.  Not part
// of the loader's contract (image/image_loader.h) or of the file layouts
// (image/pe_format.h): only image/ and its tests include this header.
#pragma once

#include "common/bytes.h"
#include "common/efi.h"
#include "image/image_loader.h"
#include "image/pe_format.h"

// The one spelling of a refusal: records `error_code` and answers `status`.
inline EFI_STATUS Refuse(ImageContext* context, ImageError error_code, EFI_STATUS status) {
  context->error_code = error_code;
  return status;
}

// Records IMAGE_ERR_ADDRESS where an RVA outside the image does not stop
// the operation: a PE entry point, debug entry or relocation directory.
inline void NoteOutsideImage(ImageContext* context) { context->error_code = IMAGE_ERR_ADDRESS; }

// The caller's memory for the loaded image, `base_address` up to
// `base_address` + `image_size`.
inline ByteRange LoadedImage(const ImageContext* context) {
  return {context->base_address, context->image_size};
}

// The rule that turns an RVA of a loaded PE image into an address: the
// image's bytes from `rva` to its end, whose `base` is that address, or an
// empty range for an RVA at or beyond `image_size`.  The caller records
// IMAGE_ERR_ADDRESS (NoteOutsideImage), or the code of its own refusal.
inline ByteRange RvaToAddress(const ImageContext* context, uint64_t rva) {
  return LoadedImage(context).From(rva);
}

// Reads the MS-DOS header and the 264-byte header window and fills the
// fields that come straight from them (format, machine, subsystem, sizes).
// Both pieces are read with ReadFilePiece, so a short read leaves zeros.
EFI_STATUS ReadImageHeaders(ImageContext* context, uint8_t* window);

// True for the machines this loader takes: i386, AMD64 and EBC.
bool IsSupportedMachine(uint16_t machine);

// Reads one piece of the image file, zeroing the buffer first so that bytes
// a short read leaves alone read as zeros.  `length` is a multiple of 4 (the
// pieces are fixed records: 64, 264, 40 and 28 bytes).  A failed read is
// refused with IMAGE_ERR_READ and the callback's status.
EFI_STATUS ReadFilePiece(ImageContext* context, uint64_t offset, uint64_t length, void* buffer);

// The record at an address the caller has given or the loader has checked.
template <typename Record>
Record* RecordAt(uint64_t address) {
  return reinterpret_cast<Record*>(static_cast<uintptr_t>(address));
}
