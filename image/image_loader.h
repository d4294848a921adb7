// PLACEHOLDER header, to be replaced by the image loader's contract.
#pragma once

#include "common/efi.h"

struct ImageLoaderTableLayout;
struct ImageContext;

EFI_STATUS EFIAPI InspectImage(const ImageLoaderTableLayout* loader, ImageContext* context);
EFI_STATUS EFIAPI LoadImage(const ImageLoaderTableLayout* loader, ImageContext* context);
EFI_STATUS EFIAPI RelocateImage(const ImageLoaderTableLayout* loader, ImageContext* context);

// Machine-specific relocation hook: `entry` is the u16 relocation entry,
// `field` the address it names, `cursor` the fixup log cursor (holding null
// when there is no log), `adjustment` the new base minus the old.
EFI_STATUS EFIAPI MachineRelocate(const uint16_t* entry, uint8_t* field, uint8_t** cursor,
                                  uint64_t adjustment);
