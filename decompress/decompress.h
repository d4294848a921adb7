// PLACEHOLDER header, to be replaced by the decoder's contract.
#pragma once

#include "common/efi.h"

struct DecompressTableLayout;

EFI_STATUS EFIAPI GetInfo(const DecompressTableLayout* This, const void* Source, uint32_t SourceSize,
                          uint32_t* DestinationSize, uint32_t* ScratchSize);
// The 4-bit variant (EFI_DECOMPRESS_PROTOCOL) and the 5-bit variant
// (ExtendedDecompressTable).
EFI_STATUS EFIAPI DecompressFourBit(const DecompressTableLayout* This, const void* Source,
                                    uint32_t SourceSize, void* Destination, uint32_t DestinationSize,
                                    void* Scratch, uint32_t ScratchSize);
EFI_STATUS EFIAPI DecompressFiveBit(const DecompressTableLayout* This, const void* Source,
                                    uint32_t SourceSize, void* Destination, uint32_t DestinationSize,
                                    void* Scratch, uint32_t ScratchSize);
