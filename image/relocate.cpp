// RelocateImage: rebases a loaded image through its base relocation
// directory, and the machine-specific relocation hook.
#include "image/loader_internal.h"

namespace {

inline constexpr uint16_t IMAGE_REL_BASED_ABSOLUTE = 0;
inline constexpr uint16_t IMAGE_REL_BASED_HIGH = 1;
inline constexpr uint16_t IMAGE_REL_BASED_LOW = 2;
inline constexpr uint16_t IMAGE_REL_BASED_HIGHLOW = 3;
inline constexpr uint16_t IMAGE_REL_BASED_HIGHADJ = 4;
inline constexpr uint16_t IMAGE_REL_BASED_DIR64 = 10;

inline constexpr uint32_t kBlockHeaderSize = 8;  // Page RVA, Block Size
inline constexpr uint32_t kEntryOffsetMask = 0x0FFF;
// Widest field an entry names, so a page whose last offset fits this many
// bytes needs no per-field bound test.
inline constexpr uint64_t kPageSpan = kEntryOffsetMask + sizeof(uint64_t);

// The caller's fixup log: records go at `cursor`, never past `end`.
struct FixupLog {
  uint8_t* cursor;  // null: no log
  uintptr_t end;

  // Appends `width` bytes of `value` at the cursor rounded up to `alignment`
  // (a power of two).  False when the record would pass the log's end.
  bool Append(uint64_t value, uint32_t width, uint32_t alignment) {
    if (cursor == nullptr) return true;
    const uintptr_t at = reinterpret_cast<uintptr_t>(cursor);
    const uintptr_t padding = (0 - at) & (alignment - 1);
    if (end - at < padding + width) return false;
    uint8_t* record = cursor + padding;
    switch (width) {
      case 2: WriteLe16(record, static_cast<uint16_t>(value)); break;
      case 4: WriteLe32(record, static_cast<uint32_t>(value)); break;
      default: WriteLe64(record, value); break;
    }
    cursor = record + width;
    return true;
  }
};

// The relocation directory in the loaded image, as offsets from the base.
struct RelocationWalk {
  ImageContext* context;
  ByteRange memory;
  uint64_t directory;      // first byte
  uint64_t directory_end;  // one past the last byte
  bool is_te;
  uint64_t te_shift;  // TE: a page at RVA P lies at P + te_shift
  uint64_t adjustment;
  FixupLog log;
};

EFI_STATUS RefuseRelocation(ImageContext* context, EFI_STATUS status) {
  context->error_code = IMAGE_ERR_RELOC;
  return status;
}

// Adds the adjustment to one field of `Width` bytes at `field`; wraps at the
// field's width and carries nothing into its neighbours.
template <uint32_t Width>
uint64_t AddToField(uint8_t* field, uint64_t addend) {
  if constexpr (Width == 2) {
    const uint16_t value = static_cast<uint16_t>(ReadLe16(field) + addend);
    WriteLe16(field, value);
    return value;
  } else if constexpr (Width == 4) {
    const uint32_t value = static_cast<uint32_t>(ReadLe32(field) + addend);
    WriteLe32(field, value);
    return value;
  } else {
    const uint64_t value = ReadLe64(field) + addend;
    WriteLe64(field, value);
    return value;
  }
}

template <uint32_t Width>
bool FixField(RelocationWalk* walk, uint64_t field_offset, bool page_fits, uint64_t addend) {
  if (!page_fits && !walk->memory.Fits(field_offset, Width)) return false;
  const uint64_t value = AddToField<Width>(walk->memory.At(field_offset), addend);
  return walk->log.Append(value, Width, Width == 2 ? 1 : Width);
}

// Applies the entries of one block.  `page` is the offset of its page in
// memory (modulo 2^64 for a TE page below the base); `page_fits` says that
// every field of the page lies inside the image.
EFI_STATUS ApplyEntries(RelocationWalk* walk, uint64_t first, uint64_t end, uint64_t page,
                        bool page_fits) {
  const uint64_t adjustment = walk->adjustment;
  for (uint64_t at = first; at < end; at += sizeof(uint16_t)) {
    const uint16_t entry = ReadLe16(walk->memory.At(at));
    const uint64_t field = page + (entry & kEntryOffsetMask);
    bool fixed = true;
    switch (entry >> 12) {
      case IMAGE_REL_BASED_ABSOLUTE: break;
      case IMAGE_REL_BASED_HIGH: fixed = FixField<2>(walk, field, page_fits, adjustment >> 16); break;
      case IMAGE_REL_BASED_LOW: fixed = FixField<2>(walk, field, page_fits, adjustment); break;
      case IMAGE_REL_BASED_HIGHLOW: fixed = FixField<4>(walk, field, page_fits, adjustment); break;
      case IMAGE_REL_BASED_DIR64: fixed = FixField<8>(walk, field, page_fits, adjustment); break;
      case IMAGE_REL_BASED_HIGHADJ: return RefuseRelocation(walk->context, EFI_UNSUPPORTED);
      default: {
        const EFI_STATUS status =
            MachineRelocate(RecordAt<const uint16_t>(walk->memory.base + at),
                            RecordAt<uint8_t>(walk->memory.base + field), &walk->log.cursor, adjustment);
        if (EfiError(status)) return RefuseRelocation(walk->context, status);
        break;
      }
    }
    if (!fixed) return RefuseRelocation(walk->context, EFI_LOAD_ERROR);
  }
  return EFI_SUCCESS;
}

// Walks the blocks from the directory's first byte while a block starts
// before its last byte.
//
// At this point of every iteration: directory <= block < directory_end - 1,
// and directory_end <= memory.size, so every byte tested against
// directory_end lies inside the image.
EFI_STATUS WalkBlocks(RelocationWalk* walk) {
  ImageContext* context = walk->context;
  uint64_t block = walk->directory;
  while (block + 1 < walk->directory_end) {
    const uint64_t left = walk->directory_end - block;
    if (left < kBlockHeaderSize) return RefuseRelocation(context, EFI_LOAD_ERROR);
    const uint32_t page_rva = ReadLe32(walk->memory.At(block));
    const uint64_t block_size = ReadLe32(walk->memory.At(block + 4));
    // A Block Size of 0 would never move the walk; a block, its last entry
    // included (an odd size ends inside an entry), stays in the directory.
    if (block_size == 0 || block_size + (block_size & 1) > left) {
      return RefuseRelocation(context, EFI_LOAD_ERROR);
    }
    uint64_t page = 0;
    if (walk->is_te) {
      page = page_rva + walk->te_shift;
    } else {
      // A page outside the image cannot be fixed; leaving it unfixed would
      // report a half-relocated image as a success.
      if (RvaToAddress(context, page_rva) == 0) return RefuseRelocation(context, EFI_LOAD_ERROR);
      page = page_rva;
    }
    const bool page_fits = walk->memory.Fits(page, kPageSpan);
    const EFI_STATUS status =
        ApplyEntries(walk, block + kBlockHeaderSize, block + block_size, page, page_fits);
    if (EfiError(status)) return status;
    block += block_size;
  }
  return EFI_SUCCESS;
}

// TE: rewrites the image base and finds the directory.  False when the
// directory does not lie inside the image; `*empty` when it has no bytes.
bool PrepareTe(RelocationWalk* walk, uint64_t target, bool* empty) {
  auto* te = RecordAt<EFI_TE_IMAGE_HEADER>(walk->memory.base);
  walk->adjustment = target - te->ImageBase.get();
  te->ImageBase.set(target);
  walk->te_shift = uint64_t{kTeHeaderSize} - te->StrippedSize.get();
  const uint32_t size = te->DataDirectory[0].Size.get();
  *empty = size == 0;
  walk->directory = te->DataDirectory[0].VirtualAddress.get() + walk->te_shift;
  walk->directory_end = walk->directory + size;
  return *empty || walk->memory.Fits(walk->directory, size);
}

}  // namespace

EFI_STATUS EFIAPI MachineRelocate(const uint16_t*, uint8_t*, uint8_t**, uint64_t) {
  return EFI_UNSUPPORTED;
}

EFI_STATUS EFIAPI RelocateImage(const ImageLoaderTableLayout*, ImageContext* context) {
  if (context == nullptr) return EFI_INVALID_PARAMETER;
  context->error_code = IMAGE_ERR_NONE;
  if (context->relocs_stripped) return EFI_SUCCESS;

  const uint64_t target = context->relocate_to != 0 ? context->relocate_to : context->base_address;
  RelocationWalk walk = {};
  walk.context = context;
  walk.memory = {context->base_address, context->image_size};
  walk.is_te = context->is_te != 0;
  walk.log = {context->fixup_log,
              reinterpret_cast<uintptr_t>(context->fixup_log) + context->fixup_log_size};

  if (walk.is_te) {
    if (!walk.memory.Fits(0, sizeof(EFI_TE_IMAGE_HEADER))) {
      return RefuseRelocation(context, EFI_LOAD_ERROR);
    }
    bool empty = false;
    if (!PrepareTe(&walk, target, &empty)) return RefuseRelocation(context, EFI_LOAD_ERROR);
    if (empty) return EFI_SUCCESS;
    return WalkBlocks(&walk);
  }

  const uint64_t pe_offset = context->pe_header_offset;
  if (!walk.memory.Fits(pe_offset, offsetof(PeHeaders32, Magic) + sizeof(Le16))) {
    return RefuseRelocation(context, EFI_LOAD_ERROR);
  }
  uint8_t* pe = walk.memory.At(pe_offset);
  const PeLayout& layout = LayoutOf(pe);
  if (!walk.memory.Fits(pe_offset, layout.FixedPartSize())) {
    return RefuseRelocation(context, EFI_LOAD_ERROR);
  }
  // PE32 keeps only the low 32 bits of the target.
  walk.adjustment = target - layout.ImageBase(pe);
  if (layout.wide_image_base) {
    WriteLe64(pe + layout.image_base, target);
  } else {
    WriteLe32(pe + layout.image_base, static_cast<uint32_t>(target));
  }

  if (ReadLe32(pe + layout.number_of_rva_and_sizes) <= IMAGE_DIRECTORY_ENTRY_BASERELOC) {
    return EFI_SUCCESS;
  }
  if (!walk.memory.Fits(pe_offset, layout.DirectoryEnd(IMAGE_DIRECTORY_ENTRY_BASERELOC))) {
    return RefuseRelocation(context, EFI_LOAD_ERROR);
  }
  const EFI_IMAGE_DATA_DIRECTORY* directory = layout.Directory(pe, IMAGE_DIRECTORY_ENTRY_BASERELOC);
  const uint32_t rva = directory->VirtualAddress.get();
  // The last byte; below 0 (size 0 at RVA 0) wraps far above 0xFFFFFFFF.
  const uint64_t last = uint64_t{rva} + directory->Size.get() - 1;
  const bool first_inside = RvaToAddress(context, rva) != 0;
  bool last_inside = false;
  if (last > 0xFFFFFFFF) {
    context->error_code = IMAGE_ERR_ADDRESS;
  } else {
    last_inside = RvaToAddress(context, last) != 0;
  }
  // A directory outside the image is recorded, and nothing is walked.
  if (!first_inside || !last_inside) return EFI_SUCCESS;
  walk.directory = rva;
  walk.directory_end = last + 1;
  return WalkBlocks(&walk);
}
