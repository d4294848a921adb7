// LoadImage: copies an inspected image into the caller's memory.
#include "image/loader_internal.h"

namespace {

inline constexpr uint16_t IMAGE_SUBSYSTEM_EFI_RUNTIME_DRIVER = 12;

// The fields LoadImage reads from the PE headers behind the file header sit
// in the part both optional-header layouts share, which every PE piece
// taken below holds.
inline constexpr uint32_t kPeSharedPart = offsetof(PeHeaders32, AddressOfEntryPoint) + sizeof(Le32);
static_assert(offsetof(PeHeaders64, AddressOfEntryPoint) == offsetof(PeHeaders32, AddressOfEntryPoint));
static_assert(kPeSharedPart <= kPe32Layout.FixedPartSize() && kPeSharedPart <= kPe32PlusLayout.FixedPartSize());

// The loaded image as this operation sees it.  `memory` is the caller's
// buffer; `headers` the part of it that the header read filled, the bound of
// every header and section-table field.  The byte at RVA r lies at offset
// r + `shift` of the memory, and a PE file offset p is file offset
// p + `shift`: 0 for PE; for TE 40 - StrippedSize, modulo 2^64 (for a
// StrippedSize above 40 the sum wraps back, and the offset it gives is
// tested against the memory like any other).
struct LoadView {
  ImageContext* context;
  ByteRange memory;
  ByteRange headers;
  bool is_te;
  uint64_t shift;
  const EFI_TE_IMAGE_HEADER* te;  // TE only
  ByteRange pe;                   // PE only: the signature up to NumberOfRvaAndSizes
  const PeLayout* layout;         // PE only
  ByteRange sections;             // the section table; empty when it has none
  uint32_t section_count;

  const EFI_IMAGE_SECTION_HEADER* Section(uint32_t index) const {
    return sections.Get<EFI_IMAGE_SECTION_HEADER>(uint64_t{index} * sizeof(EFI_IMAGE_SECTION_HEADER));
  }
  const PeHeaders32* PeShared() const { return reinterpret_cast<const PeHeaders32*>(pe.data()); }

  // A PE file offset as the TE file holds it.
  uint64_t FileOffset(uint32_t pe_file_offset) const { return pe_file_offset + shift; }

  // The memory from the section byte at `rva` on: RvaToAddress for PE; for
  // TE the same RVA test, and the shifted offset must lie inside the memory
  // too.  Empty when there is none.
  ByteRange SectionFrom(uint64_t rva) const {
    return RvaToAddress(context, rva).empty() ? ByteRange{0, 0} : memory.From(rva + shift);
  }
};

// Finds the headers and the section table in the header bytes read.  False
// when any of them lies beyond those bytes.
bool LocateHeaders(LoadView* view) {
  const ByteRange& headers = view->headers;
  uint64_t section_table = kTeHeaderSize;
  if (view->is_te) {
    view->te = headers.Get<EFI_TE_IMAGE_HEADER>(0);
    if (view->te == nullptr) return false;
    view->shift = uint64_t{kTeHeaderSize} - view->te->StrippedSize.get();
    view->section_count = view->te->NumberOfSections;
  } else {
    const uint64_t pe_offset = view->context->pe_header_offset;
    const ByteRange magic = headers.Sub(pe_offset, offsetof(PeHeaders32, Magic) + sizeof(Le16));
    if (magic.empty()) return false;
    view->layout = &LayoutOf(magic.data());
    view->pe = headers.Sub(pe_offset, view->layout->FixedPartSize());
    if (view->pe.empty()) return false;
    // The relocation directory's entry, which RecordFixupLogSize reads.
    if (ReadLe32(view->pe.data() + view->layout->number_of_rva_and_sizes) > IMAGE_DIRECTORY_ENTRY_BASERELOC &&
        !headers.Fits(pe_offset, view->layout->DirectoryEnd(IMAGE_DIRECTORY_ENTRY_BASERELOC))) {
      return false;
    }
    const auto* file = view->pe.Get<PeFileHeaders>(0);
    section_table = pe_offset + sizeof(PeFileHeaders) + file->SizeOfOptionalHeader.get();
    view->section_count = file->NumberOfSections.get();
  }
  const uint64_t table_size = uint64_t{view->section_count} * sizeof(EFI_IMAGE_SECTION_HEADER);
  view->sections = headers.Sub(section_table, table_size);
  // A table of no sections holds nothing to read, but still starts inside
  // the header bytes.
  return table_size == 0 ? headers.Fits(section_table, 0) : !view->sections.empty();
}

// Copies one section to its RVA and clears the part the file does not
// supply.  `last_status` receives the status of the read, if one is made.
EFI_STATUS LoadSection(const LoadView& view, const EFI_IMAGE_SECTION_HEADER* section,
                       EFI_STATUS* last_status) {
  ImageContext* context = view.context;
  const uint32_t virtual_address = section->VirtualAddress.get();
  const uint32_t virtual_size = section->VirtualSize.get();
  const uint32_t raw_size = section->SizeOfRawData.get();

  // From the section's first byte to the end of the memory.
  const ByteRange from = view.SectionFrom(virtual_address);
  // The last byte; below 0 (size 0 at RVA 0) wraps far above 0xFFFFFFFF.
  const uint64_t last_rva = uint64_t{virtual_address} + virtual_size - 1;
  const bool last_inside = last_rva <= 0xFFFFFFFF && !view.SectionFrom(last_rva).empty();
  uint64_t count = (virtual_size == 0 || virtual_size > raw_size) ? raw_size : virtual_size;
  // A section of VirtualSize 0 is read with SizeOfRawData bytes, which its
  // last-byte test does not cover.
  if (from.empty() || !last_inside || !from.Fits(0, count)) {
    return Refuse(context, IMAGE_ERR_SECTION, EFI_LOAD_ERROR);
  }

  if (raw_size == 0) {
    count = 0;
  } else {
    const EFI_STATUS status = context->read_image(
        context->read_handle, view.FileOffset(section->PointerToRawData.get()), &count, from.data());
    *last_status = status;
    if (EfiError(status)) return Refuse(context, IMAGE_ERR_READ, status);
  }
  // From the count the read reports: the cleared bytes end at the section's
  // last byte, which lies inside the image whatever that count is.
  if (count < virtual_size) ZeroBytes(from.data() + count, virtual_size - count);
  return EFI_SUCCESS;
}

void RecordEntryPoint(const LoadView& view) {
  ImageContext* context = view.context;
  if (view.is_te) {
    // The format gives a TE entry point no range test; the address is only
    // recorded, never read through.
    context->entry_point = view.memory.base + view.te->AddressOfEntryPoint.get() + view.shift;
    return;
  }
  // An entry point outside the image is recorded (IMAGE_ERR_ADDRESS) but
  // does not stop loading.
  const ByteRange entry = RvaToAddress(context, view.PeShared()->AddressOfEntryPoint.get());
  if (entry.empty()) NoteOutsideImage(context);
  context->entry_point = entry.empty() ? 0 : entry.base;
}

// One 8-byte log slot for every 16-bit word of the relocation directory.
// The PE layout and directory count are read again, after the sections: one
// that overlaps the headers may have rewritten them, and RelocateImage
// walks the directory those headers name.
void RecordFixupLogSize(const LoadView& view) {
  uint32_t directory_size = 0;
  if (view.is_te) {
    directory_size = view.te->DataDirectory[0].Size.get();
  } else {
    const PeLayout& layout = LayoutOf(view.pe.data());
    const ByteRange pe =
        view.headers.Sub(view.context->pe_header_offset, layout.DirectoryEnd(IMAGE_DIRECTORY_ENTRY_BASERELOC));
    if (!pe.empty() && ReadLe32(pe.data() + layout.number_of_rva_and_sizes) > IMAGE_DIRECTORY_ENTRY_BASERELOC) {
      directory_size = layout.Directory(pe.data(), IMAGE_DIRECTORY_ENTRY_BASERELOC)->Size.get();
    }
  }
  view.context->fixup_log_size = 8 * uint64_t{directory_size / 2};
}

// The debug entry `debug_dir_rva` names, or null (IMAGE_ERR_ADDRESS) when
// the whole entry does not lie inside the image.
EFI_IMAGE_DEBUG_DIRECTORY_ENTRY* LocateDebugEntry(const LoadView& view) {
  ImageContext* context = view.context;
  const uint32_t rva = context->debug_dir_rva;
  // For PE the whole entry inside the memory holds RvaToAddress's test too.
  auto* entry = view.memory.Get<EFI_IMAGE_DEBUG_DIRECTORY_ENTRY>(rva + view.shift);
  if (entry == nullptr) NoteOutsideImage(context);
  return entry;
}

// Places the CodeView record and its debug-symbols file name, reading the
// record from the file when no section holds it.
EFI_STATUS LocateCodeView(const LoadView& view, EFI_STATUS* last_status) {
  ImageContext* context = view.context;
  EFI_IMAGE_DEBUG_DIRECTORY_ENTRY* entry = LocateDebugEntry(view);
  if (entry == nullptr) return EFI_SUCCESS;

  uint32_t rva = entry->AddressOfRawData.get();
  const bool in_no_section = rva == 0 && entry->PointerToRawData.get() != 0;
  if (in_no_section && view.section_count != 0) {
    // The first byte behind the last section, a 32-bit sum as the format
    // forms RVAs.  A sum that wraps cannot matter: the record's place is
    // tested against the memory below like any other.
    const EFI_IMAGE_SECTION_HEADER* last = view.Section(view.section_count - 1);
    const uint32_t virtual_size = last->VirtualSize.get();
    const uint32_t raw_size = last->SizeOfRawData.get();
    rva = last->VirtualAddress.get() + (virtual_size > raw_size ? virtual_size : raw_size);
  }
  if (rva == 0) return EFI_SUCCESS;

  // The record is SizeOfData bytes at its RVA; all of them must lie inside
  // the image, as must the first, for a record of size 0.  `record` runs on
  // to the image's end (for PE these are RvaToAddress's bytes).
  const uint32_t size = entry->SizeOfData.get();
  const ByteRange record = view.memory.From(rva + view.shift);
  const ByteRange data = record.Sub(0, size == 0 ? 1 : size);
  if (data.empty()) return Refuse(context, IMAGE_ERR_READ, EFI_LOAD_ERROR);
  context->codeview_record = data.data();

  if (in_no_section) {
    uint64_t count = size;
    const EFI_STATUS status = context->read_image(
        context->read_handle, view.FileOffset(entry->PointerToRawData.get()), &count, data.data());
    *last_status = status;
    if (EfiError(status)) return Refuse(context, IMAGE_ERR_READ, EFI_LOAD_ERROR);
    entry->AddressOfRawData.set(rva);
  }

  // The signature is read, and the name given, only inside the image.
  const Le32* signature = record.Get<Le32>(0);
  if (signature == nullptr) return EFI_SUCCESS;
  uint32_t name_offset = 0;
  if (signature->get() == kCodeViewNb10) name_offset = kNb10NameOffset;
  if (signature->get() == kCodeViewRsds) name_offset = kRsdsNameOffset;
  if (name_offset != 0) {
    uint8_t* name = record.Sub(name_offset, 1).data();
    if (name != nullptr) context->pdb_name = reinterpret_cast<char*>(name);
  }
  return EFI_SUCCESS;
}

// The checks made before anything is written to the caller's memory.
EFI_STATUS CheckLoadTarget(const ImageLoaderTableLayout* loader, ImageContext* context) {
  ImageContext described;
  MoveBytes(&described, context, sizeof(described));
  // Its failure's code stays in the private copy.
  const EFI_STATUS status = InspectImage(loader, &described);
  if (EfiError(status)) return status;

  if (context->image_size < described.image_size) {
    return Refuse(context, IMAGE_ERR_SIZE, EFI_BUFFER_TOO_SMALL);
  }
  if (context->base_address == 0) return Refuse(context, IMAGE_ERR_ADDRESS, EFI_INVALID_PARAMETER);
  if (described.relocs_stripped) {
    if (described.subsystem == IMAGE_SUBSYSTEM_EFI_RUNTIME_DRIVER) {
      return Refuse(context, IMAGE_ERR_SUBSYSTEM, EFI_LOAD_ERROR);
    }
    // Without relocations the image runs only at its linked base.
    if (described.base_address != context->base_address) {
      return Refuse(context, IMAGE_ERR_ADDRESS, EFI_INVALID_PARAMETER);
    }
  }
  // Inspection took only a power of two, so the mask test answers whether
  // the address is a multiple of the alignment, wherever the memory lies.
  const uint32_t alignment_mask = described.section_alignment - 1;
  if (!context->is_te && (context->base_address & alignment_mask) != 0) {
    return Refuse(context, IMAGE_ERR_ALIGNMENT, EFI_INVALID_PARAMETER);
  }
  // The header read goes straight into the caller's memory.
  if (context->header_size > context->image_size) {
    return Refuse(context, IMAGE_ERR_SECTION, EFI_LOAD_ERROR);
  }
  return EFI_SUCCESS;
}

}  // namespace

EFI_STATUS EFIAPI LoadImage(const ImageLoaderTableLayout* loader, ImageContext* context) {
  if (context == nullptr) return EFI_INVALID_PARAMETER;
  context->error_code = IMAGE_ERR_NONE;
  EFI_STATUS status = CheckLoadTarget(loader, context);
  if (EfiError(status)) return status;

  // header_size <= image_size: the read goes into the caller's memory.
  const uint64_t wanted = context->header_size;
  status = context->read_image(context->read_handle, 0, &context->header_size,
                               RecordAt<void>(context->base_address));
  if (EfiError(status)) return Refuse(context, IMAGE_ERR_READ, EFI_LOAD_ERROR);
  EFI_STATUS last_status = status;

  // From here on every header field comes from the loaded headers.
  LoadView view = {};
  view.context = context;
  view.memory = LoadedImage(context);
  view.headers = view.memory.Sub(0, context->header_size < wanted ? context->header_size : wanted);
  view.is_te = context->is_te != 0;
  if (!LocateHeaders(&view)) return Refuse(context, IMAGE_ERR_SECTION, EFI_LOAD_ERROR);

  for (uint32_t index = 0; index < view.section_count; ++index) {
    status = LoadSection(view, view.Section(index), &last_status);
    if (EfiError(status)) return status;
  }

  RecordEntryPoint(view);
  RecordFixupLogSize(view);
  context->fixup_log = nullptr;

  if (context->debug_dir_rva != 0) {
    status = LocateCodeView(view, &last_status);
    if (EfiError(status)) return status;
  }
  return last_status;
}
