// Stand-ins until the image loader lands: every service answers EFI_UNSUPPORTED.
#include "image/image_loader.h"

EFI_STATUS EFIAPI InspectImage(const ImageLoaderTableLayout*, ImageContext*) { return EFI_UNSUPPORTED; }
EFI_STATUS EFIAPI LoadImage(const ImageLoaderTableLayout*, ImageContext*) { return EFI_UNSUPPORTED; }
EFI_STATUS EFIAPI RelocateImage(const ImageLoaderTableLayout*, ImageContext*) { return EFI_UNSUPPORTED; }
EFI_STATUS EFIAPI MachineRelocate(const uint16_t*, uint8_t*, uint8_t**, uint64_t) { return EFI_UNSUPPORTED; }
