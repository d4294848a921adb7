// The two published services, the argument tests and the set-up of the
// working record.
#include "decompress/decoder.h"

#include "common/bytes.h"

// Checks a compressed stream's header against the caller's sizes, then decodes it with the working
// state held in the caller's scratch buffer. DecompressFourBit and DecompressFiveBit both go
// through DecompressStream, which clears the scratch, fills the record that ScratchRecord places
// at the first aligned address in it, and runs DecodeBlocks on that record. GetInfo can be called
// first to learn both buffer sizes. If the alignment were 8, an address ending in 3 would get 5
// bytes of padding.
DecompressScratch* ScratchRecord(void* scratch) {
  const uintptr_t address = reinterpret_cast<uintptr_t>(scratch);
  const uintptr_t misalignment = address % alignof(DecompressScratch);
  const uintptr_t padding = misalignment == 0 ? 0 : alignof(DecompressScratch) - misalignment;
  return reinterpret_cast<DecompressScratch*>(static_cast<uint8_t*>(scratch) + padding);
}

EFI_STATUS EFIAPI GetInfo(const DecompressTableLayout*, const void* Source, uint32_t SourceSize,
                          uint32_t* DestinationSize, uint32_t* ScratchSize) {
  *ScratchSize = kDecompressScratchSize;
  if (SourceSize < kStreamHeaderSize) return EFI_INVALID_PARAMETER;
  *DestinationSize = ReadLe32(static_cast<const uint8_t*>(Source) + 4);
  return EFI_SUCCESS;
}

EFI_STATUS DecompressStream(const void* Source, uint32_t SourceSize, void* Destination,
                            uint32_t DestinationSize, void* Scratch, uint32_t ScratchSize,
                            DecompressVariant variant) {
  if (ScratchSize < kDecompressScratchSize) return EFI_INVALID_PARAMETER;
  if (SourceSize < kStreamHeaderSize) return EFI_INVALID_PARAMETER;
  const auto* source = static_cast<const uint8_t*>(Source);
  const uint32_t compressed_size = ReadLe32(source);
  const uint32_t decompressed_size = ReadLe32(source + 4);
  // An empty output is settled before the two remaining tests, so compressed_size and
  // DestinationSize play no part in it.
  if (decompressed_size == 0) return EFI_SUCCESS;
  // In 32 bits, a compressed_size of 0xFFFFFFFF plus 8 would wrap to 7 and let a short source
  // pass.
  if (static_cast<uint64_t>(SourceSize) < static_cast<uint64_t>(compressed_size) + kStreamHeaderSize) {
    return EFI_INVALID_PARAMETER;
  }
  if (DestinationSize != decompressed_size) return EFI_INVALID_PARAMETER;

  // Clearing must come before the fields are set, or it would wipe them; those not set below start
  // as zero bytes.
  FillBytes(Scratch, 0, kDecompressScratchSize);
  DecompressScratch& scratch = *ScratchRecord(Scratch);
  if (variant == kFourBitVariant) {
    scratch.position_count_bits = 4;
  } else if (variant == kFiveBitVariant) {
    scratch.position_count_bits = 5;
  } else {
    return EFI_INVALID_PARAMETER;
  }
  scratch.reader = BitReader::Over(source + kStreamHeaderSize, compressed_size);
  scratch.output = static_cast<uint8_t*>(Destination);
  scratch.output_size = decompressed_size;
  SkipBits(scratch.reader, 32);
  DecodeBlocks(scratch);
  // A refusal is left in the record during decoding, so it is read from there afterwards.
  return scratch.table_error == Verdict::kRefused ? EFI_INVALID_PARAMETER : EFI_SUCCESS;
}

EFI_STATUS EFIAPI DecompressFourBit(const DecompressTableLayout*, const void* Source,
                                    uint32_t SourceSize, void* Destination, uint32_t DestinationSize,
                                    void* Scratch, uint32_t ScratchSize) {
  return DecompressStream(Source, SourceSize, Destination, DestinationSize, Scratch, ScratchSize,
                          kFourBitVariant);
}

EFI_STATUS EFIAPI DecompressFiveBit(const DecompressTableLayout*, const void* Source,
                                    uint32_t SourceSize, void* Destination, uint32_t DestinationSize,
                                    void* Scratch, uint32_t ScratchSize) {
  return DecompressStream(Source, SourceSize, Destination, DestinationSize, Scratch, ScratchSize,
                          kFiveBitVariant);
}
