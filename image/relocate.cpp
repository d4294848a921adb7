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

inline constexpr uint32_t kEntryOffsetMask = 0x0FFF;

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

// The head of a base relocation block: the RVA its entries' offsets count
// from, and the length of the whole block, these 8 bytes included.
struct BaseRelocationBlock {
  Le32 PageRva;
  Le32 BlockSize;
};
static_assert(sizeof(BaseRelocationBlock) == 8);

// The relocation directory in the loaded image.
struct RelocationWalk {
  ImageContext* context;
  ByteRange memory;
  ByteRange directory;  // empty when it has no bytes
  bool is_te;
  uint64_t shift;  // a page at RVA P lies at offset P + shift: 0 for PE
  uint64_t adjustment;
  FixupLog log;
};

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

// False when the field's bytes do not all lie inside the image, or its log
// record would pass the log's end.
template <uint32_t Width>
bool FixField(RelocationWalk* walk, uint64_t field_offset, uint64_t addend) {
  uint8_t* field = walk->memory.Sub(field_offset, Width).data();
  if (field == nullptr) return false;
  const uint64_t value = AddToField<Width>(field, addend);
  return walk->log.Append(value, Width, Width == 2 ? 1 : Width);
}

// Applies the entries of one block, as many whole 16-bit entries as
// `entries` holds.  `page` is the offset of its page in memory; for TE it
// is a sum modulo 2^64, and so is each field's offset behind it, which
// places the field where the TE shift puts its RVA; the field is then
// tested against the memory like any other.
EFI_STATUS ApplyEntries(RelocationWalk* walk, const ByteRange& entries, uint64_t page) {
  const uint64_t adjustment = walk->adjustment;
  for (uint64_t at = 0; const Le16* entry_field = entries.Get<Le16>(at); at += sizeof(Le16)) {
    const uint16_t entry = entry_field->get();
    const uint64_t field = page + (entry & kEntryOffsetMask);
    bool fixed = true;
    switch (entry >> 12) {
      case IMAGE_REL_BASED_ABSOLUTE: break;
      case IMAGE_REL_BASED_HIGH: fixed = FixField<2>(walk, field, adjustment >> 16); break;
      case IMAGE_REL_BASED_LOW: fixed = FixField<2>(walk, field, adjustment); break;
      case IMAGE_REL_BASED_HIGHLOW: fixed = FixField<4>(walk, field, adjustment); break;
      case IMAGE_REL_BASED_DIR64: fixed = FixField<8>(walk, field, adjustment); break;
      case IMAGE_REL_BASED_HIGHADJ: return Refuse(walk->context, IMAGE_ERR_RELOC, EFI_UNSUPPORTED);
      default: {
        // The hook is handed the field's address as the format names it,
        // whether or not it lies inside the image: it reads nothing.
        const EFI_STATUS status =
            MachineRelocate(reinterpret_cast<const uint16_t*>(entry_field),
                            RecordAt<uint8_t>(walk->memory.base + field), &walk->log.cursor, adjustment);
        if (EfiError(status)) return Refuse(walk->context, IMAGE_ERR_RELOC, status);
        break;
      }
    }
    if (!fixed) return Refuse(walk->context, IMAGE_ERR_RELOC, EFI_LOAD_ERROR);
  }
  return EFI_SUCCESS;
}

// Walks the blocks from the directory's first byte while a block starts
// before its last byte.  Each block is taken from what is left of the
// directory, so none is read past its end, and each moves the walk on by
// at least one byte, so the walk ends.
EFI_STATUS WalkBlocks(RelocationWalk* walk) {
  ImageContext* context = walk->context;
  ByteRange rest = walk->directory;
  while (rest.size > 1) {
    const auto* header = rest.Get<BaseRelocationBlock>(0);
    if (header == nullptr) return Refuse(context, IMAGE_ERR_RELOC, EFI_LOAD_ERROR);
    const uint64_t block_size = header->BlockSize.get();
    // A Block Size of 0 would never move the walk (and asks for no bytes);
    // a block, its last entry included (an odd size ends inside an entry),
    // stays in the directory.
    const ByteRange block = rest.Sub(0, block_size + (block_size & 1));
    if (block.empty()) return Refuse(context, IMAGE_ERR_RELOC, EFI_LOAD_ERROR);
    const uint32_t page_rva = header->PageRva.get();
    // A PE page outside the image cannot be fixed; leaving it unfixed would
    // report a half-relocated image as a success.  (A TE page has no test of
    // its own: each of its fields is tested.)
    if (!walk->is_te && RvaToAddress(context, page_rva).empty()) {
      return Refuse(context, IMAGE_ERR_RELOC, EFI_LOAD_ERROR);
    }
    const EFI_STATUS status =
        ApplyEntries(walk, block.From(sizeof(BaseRelocationBlock)), page_rva + walk->shift);
    if (EfiError(status)) return status;
    rest = rest.From(block_size);
  }
  return EFI_SUCCESS;
}

// TE: rewrites the image base and finds the directory.  False when the
// directory does not lie inside the image.
bool PrepareTe(RelocationWalk* walk, uint64_t target) {
  auto* te = walk->memory.Get<EFI_TE_IMAGE_HEADER>(0);
  if (te == nullptr) return false;
  walk->adjustment = target - te->ImageBase.get();
  te->ImageBase.set(target);
  walk->shift = uint64_t{kTeHeaderSize} - te->StrippedSize.get();
  const uint32_t size = te->DataDirectory[0].Size.get();
  // An offset modulo 2^64, as for the TE pages.
  walk->directory = walk->memory.Sub(te->DataDirectory[0].VirtualAddress.get() + walk->shift, size);
  return size == 0 || !walk->directory.empty();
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
  walk.memory = LoadedImage(context);
  walk.is_te = context->is_te != 0;
  walk.log = {context->fixup_log,
              reinterpret_cast<uintptr_t>(context->fixup_log) + context->fixup_log_size};

  if (walk.is_te) {
    if (!PrepareTe(&walk, target)) return Refuse(context, IMAGE_ERR_RELOC, EFI_LOAD_ERROR);
    return WalkBlocks(&walk);
  }

  const uint64_t pe_offset = context->pe_header_offset;
  const ByteRange magic = walk.memory.Sub(pe_offset, offsetof(PeHeaders32, Magic) + sizeof(Le16));
  if (magic.empty()) return Refuse(context, IMAGE_ERR_RELOC, EFI_LOAD_ERROR);
  const PeLayout& layout = LayoutOf(magic.data());
  const ByteRange fixed_part = walk.memory.Sub(pe_offset, layout.FixedPartSize());
  if (fixed_part.empty()) return Refuse(context, IMAGE_ERR_RELOC, EFI_LOAD_ERROR);
  uint8_t* pe = fixed_part.data();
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
  const ByteRange with_directory =
      walk.memory.Sub(pe_offset, layout.DirectoryEnd(IMAGE_DIRECTORY_ENTRY_BASERELOC));
  if (with_directory.empty()) return Refuse(context, IMAGE_ERR_RELOC, EFI_LOAD_ERROR);
  const EFI_IMAGE_DATA_DIRECTORY* directory =
      layout.Directory(with_directory.data(), IMAGE_DIRECTORY_ENTRY_BASERELOC);
  const uint32_t rva = directory->VirtualAddress.get();
  const uint32_t size = directory->Size.get();
  // The last byte; below 0 (size 0 at RVA 0) wraps far above 0xFFFFFFFF.
  const uint64_t last = uint64_t{rva} + size - 1;
  const bool first_inside = !RvaToAddress(context, rva).empty();
  const bool last_inside = last <= 0xFFFFFFFF && !RvaToAddress(context, last).empty();
  // A directory outside the image is recorded, and nothing is walked.
  if (!first_inside || !last_inside) {
    NoteOutsideImage(context);
    return EFI_SUCCESS;
  }
  // Empty for a Size of 0: nothing to walk.
  walk.directory = walk.memory.Sub(rva, size);
  return WalkBlocks(&walk);
}
