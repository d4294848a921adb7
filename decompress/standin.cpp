// Stand-ins until the decoder lands: every service answers EFI_UNSUPPORTED.
#include "decompress/decompress.h"

// Defines the three services without touching their arguments, so the caller's sizes and buffers
// keep their contents; decompress.cpp defines the same functions, so one program can link only one
// of the two.
EFI_STATUS EFIAPI GetInfo(const DecompressTableLayout*, const void*, uint32_t, uint32_t*, uint32_t*) {
  return EFI_UNSUPPORTED;
}
EFI_STATUS EFIAPI DecompressFourBit(const DecompressTableLayout*, const void*, uint32_t, void*, uint32_t,
                                    void*, uint32_t) {
  return EFI_UNSUPPORTED;
}
EFI_STATUS EFIAPI DecompressFiveBit(const DecompressTableLayout*, const void*, uint32_t, void*, uint32_t,
                                    void*, uint32_t) {
  return EFI_UNSUPPORTED;
}
