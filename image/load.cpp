// LoadImage: copies an inspected image into the caller's memory.
#include "image/loader_internal.h"

namespace {

inline constexpr uint16_t IMAGE_SUBSYSTEM_EFI_RUNTIME_DRIVER = 12;

// The loaded image as this operation sees it.  `memory` is the caller's
// buffer; `headers` the part of it that the header read filled, the bound of
// every header and section-table field.  For a TE image the byte at RVA r
// lies at offset r + `te_shift` (40 - StrippedSize, modulo 2^64).
struct LoadView {
  ImageContext* context;
  ByteRange memory;
  ByteRange headers;
  bool is_te;
  uint64_t te_shift;
  uint64_t pe;             // offset of the PE signature (PE only)
  uint64_t section_table;  // offset of the first section header
  uint32_t section_count;

  const EFI_IMAGE_SECTION_HEADER* Section(uint32_t index) const {
    return RecordAt<EFI_IMAGE_SECTION_HEADER>(headers.base + section_table +
                                              uint64_t{index} * sizeof(EFI_IMAGE_SECTION_HEADER));
  }
  const EFI_TE_IMAGE_HEADER* Te() const { return RecordAt<EFI_TE_IMAGE_HEADER>(memory.base); }
  const uint8_t* Pe() const { return memory.At(pe); }

  // A PE file offset as the TE file holds it.
  uint64_t FileOffset(uint32_t pe_file_offset) const { return pe_file_offset + te_shift; }

  // The address of a section byte at `rva`: RvaToAddress for PE; for TE the
  // same RVA test, and the shifted offset must lie inside the memory too.
  // 0 (IMAGE_ERR_ADDRESS) when there is none.
  uint64_t SectionAddress(uint64_t rva) const {
    const uint64_t address = RvaToAddress(context, rva);
    if (address == 0 || !is_te) return address;
    const uint64_t offset = rva + te_shift;
    if (offset >= memory.size) {
      context->error_code = IMAGE_ERR_ADDRESS;
      return 0;
    }
    return memory.base + offset;
  }
};

// Finds the headers and the section table in the header bytes read.  False
// when any of them lies beyond those bytes.
bool LocateHeaders(LoadView* view) {
  const ByteRange& headers = view->headers;
  if (view->is_te) {
    if (!headers.Fits(0, sizeof(EFI_TE_IMAGE_HEADER))) return false;
    const EFI_TE_IMAGE_HEADER* te = view->Te();
    view->te_shift = uint64_t{kTeHeaderSize} - te->StrippedSize.get();
    view->section_table = kTeHeaderSize;
    view->section_count = te->NumberOfSections;
  } else {
    view->pe = view->context->pe_header_offset;
    if (!headers.Fits(view->pe, offsetof(PeHeaders32, Magic) + sizeof(Le16))) return false;
    const PeLayout& layout = LayoutOf(view->Pe());
    if (!headers.Fits(view->pe, layout.FixedPartSize())) return false;
    if (ReadLe32(view->Pe() + layout.number_of_rva_and_sizes) > IMAGE_DIRECTORY_ENTRY_BASERELOC &&
        !headers.Fits(view->pe, layout.DirectoryEnd(IMAGE_DIRECTORY_ENTRY_BASERELOC))) {
      return false;
    }
    const auto* file = RecordAt<PeFileHeaders>(headers.base + view->pe);
    view->section_table = view->pe + sizeof(PeFileHeaders) + file->SizeOfOptionalHeader.get();
    view->section_count = file->NumberOfSections.get();
  }
  return headers.Fits(view->section_table,
                      uint64_t{view->section_count} * sizeof(EFI_IMAGE_SECTION_HEADER));
}

// Copies one section to its RVA and clears the part the file does not
// supply.  `last_status` receives the status of the read, if one is made.
EFI_STATUS LoadSection(const LoadView& view, const EFI_IMAGE_SECTION_HEADER* section,
                       EFI_STATUS* last_status) {
  ImageContext* context = view.context;
  const uint32_t virtual_address = section->VirtualAddress.get();
  const uint32_t virtual_size = section->VirtualSize.get();
  const uint32_t raw_size = section->SizeOfRawData.get();

  const uint64_t start = view.SectionAddress(virtual_address);
  // The last byte; below 0 (size 0 at RVA 0) wraps far above 0xFFFFFFFF.
  const uint64_t last_rva = uint64_t{virtual_address} + virtual_size - 1;
  const uint64_t last = last_rva > 0xFFFFFFFF ? 0 : view.SectionAddress(last_rva);
  uint64_t count = (virtual_size == 0 || virtual_size > raw_size) ? raw_size : virtual_size;
  // A section of VirtualSize 0 is read with SizeOfRawData bytes, which its
  // last-byte test does not cover.
  if (start == 0 || last == 0 || !view.memory.Fits(start - view.memory.base, count)) {
    context->error_code = IMAGE_ERR_SECTION;
    return EFI_LOAD_ERROR;
  }

  if (raw_size == 0) {
    count = 0;
  } else {
    const EFI_STATUS status = context->read_image(
        context->read_handle, view.FileOffset(section->PointerToRawData.get()), &count,
        RecordAt<void>(start));
    *last_status = status;
    if (EfiError(status)) {
      context->error_code = IMAGE_ERR_READ;
      return status;
    }
  }
  // From the count the read reports: the cleared bytes end at the section's
  // last byte, which lies inside the image whatever that count is.
  if (count < virtual_size) ZeroBytes(RecordAt<uint8_t>(start + count), virtual_size - count);
  return EFI_SUCCESS;
}

void RecordEntryPoint(const LoadView& view) {
  ImageContext* context = view.context;
  if (view.is_te) {
    context->entry_point = view.memory.base + view.Te()->AddressOfEntryPoint.get() + view.te_shift;
    return;
  }
  // An entry point outside the image is recorded (IMAGE_ERR_ADDRESS) but
  // does not stop loading.
  const auto* pe = reinterpret_cast<const PeHeaders32*>(view.Pe());
  context->entry_point = RvaToAddress(context, pe->AddressOfEntryPoint.get());
}

// One 8-byte log slot for every 16-bit word of the relocation directory.
// The PE layout and directory count are read again, after the sections: one
// that overlaps the headers may have rewritten them, and RelocateImage
// walks the directory those headers name.
void RecordFixupLogSize(const LoadView& view) {
  uint32_t directory_size = 0;
  if (view.is_te) {
    directory_size = view.Te()->DataDirectory[0].Size.get();
  } else {
    const PeLayout& layout = LayoutOf(view.Pe());
    if (view.headers.Fits(view.pe, layout.DirectoryEnd(IMAGE_DIRECTORY_ENTRY_BASERELOC)) &&
        ReadLe32(view.Pe() + layout.number_of_rva_and_sizes) > IMAGE_DIRECTORY_ENTRY_BASERELOC) {
      directory_size = layout.Directory(view.Pe(), IMAGE_DIRECTORY_ENTRY_BASERELOC)->Size.get();
    }
  }
  view.context->fixup_log_size = 8 * uint64_t{directory_size / 2};
}

// The offset in memory of the debug entry `debug_dir_rva` names, or false
// (IMAGE_ERR_ADDRESS) when the whole entry does not lie inside the image.
bool LocateDebugEntry(const LoadView& view, uint64_t* offset) {
  ImageContext* context = view.context;
  const uint32_t rva = context->debug_dir_rva;
  if (!view.is_te && RvaToAddress(context, rva) == 0) return false;
  *offset = view.is_te ? rva + view.te_shift : rva;
  if (!view.memory.Fits(*offset, sizeof(EFI_IMAGE_DEBUG_DIRECTORY_ENTRY))) {
    context->error_code = IMAGE_ERR_ADDRESS;
    return false;
  }
  return true;
}

// Places the CodeView record and its debug-symbols file name, reading the
// record from the file when no section holds it.
EFI_STATUS LocateCodeView(const LoadView& view, EFI_STATUS* last_status) {
  ImageContext* context = view.context;
  uint64_t entry_offset = 0;
  if (!LocateDebugEntry(view, &entry_offset)) return EFI_SUCCESS;
  auto* entry = RecordAt<EFI_IMAGE_DEBUG_DIRECTORY_ENTRY>(view.memory.base + entry_offset);

  uint32_t rva = entry->AddressOfRawData.get();
  const bool in_no_section = rva == 0 && entry->PointerToRawData.get() != 0;
  if (in_no_section && view.section_count != 0) {
    // The first byte behind the last section (a 32-bit sum).
    const EFI_IMAGE_SECTION_HEADER* last = view.Section(view.section_count - 1);
    const uint32_t virtual_size = last->VirtualSize.get();
    const uint32_t raw_size = last->SizeOfRawData.get();
    rva = last->VirtualAddress.get() + (virtual_size > raw_size ? virtual_size : raw_size);
  }
  if (rva == 0) return EFI_SUCCESS;

  // The record is SizeOfData bytes at its RVA; all of them must lie inside
  // the image, as must the first, for a record of size 0.
  const uint32_t size = entry->SizeOfData.get();
  uint64_t offset = rva;
  if (view.is_te) {
    offset = rva + view.te_shift;
  } else if (RvaToAddress(context, rva) == 0) {
    offset = view.memory.size;
  }
  if (offset >= view.memory.size || !view.memory.Fits(offset, size)) {
    context->error_code = IMAGE_ERR_READ;
    return EFI_LOAD_ERROR;
  }
  auto* record = view.memory.At(offset);
  context->codeview_record = record;

  if (in_no_section) {
    uint64_t count = size;
    const EFI_STATUS status = context->read_image(
        context->read_handle, view.FileOffset(entry->PointerToRawData.get()), &count, record);
    *last_status = status;
    if (EfiError(status)) {
      context->error_code = IMAGE_ERR_READ;
      return EFI_LOAD_ERROR;
    }
    entry->AddressOfRawData.set(rva);
  }

  // The signature is read, and the name given, only inside the image.
  if (!view.memory.Fits(offset, sizeof(uint32_t))) return EFI_SUCCESS;
  const uint32_t signature = ReadLe32(record);
  uint32_t name_offset = 0;
  if (signature == kCodeViewNb10) name_offset = kNb10NameOffset;
  if (signature == kCodeViewRsds) name_offset = kRsdsNameOffset;
  if (name_offset != 0 && view.memory.Fits(offset, uint64_t{name_offset} + 1)) {
    context->pdb_name = reinterpret_cast<char*>(record + name_offset);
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
    context->error_code = IMAGE_ERR_SIZE;
    return EFI_BUFFER_TOO_SMALL;
  }
  if (context->base_address == 0) {
    context->error_code = IMAGE_ERR_ADDRESS;
    return EFI_INVALID_PARAMETER;
  }
  if (described.relocs_stripped) {
    if (described.subsystem == IMAGE_SUBSYSTEM_EFI_RUNTIME_DRIVER) {
      context->error_code = IMAGE_ERR_SUBSYSTEM;
      return EFI_LOAD_ERROR;
    }
    // Without relocations the image runs only at its linked base.
    if (described.base_address != context->base_address) {
      context->error_code = IMAGE_ERR_ADDRESS;
      return EFI_INVALID_PARAMETER;
    }
  }
  const uint32_t alignment_mask = described.section_alignment - 1;
  if (!context->is_te && (context->base_address & alignment_mask) != 0) {
    context->error_code = IMAGE_ERR_ALIGNMENT;
    return EFI_INVALID_PARAMETER;
  }
  // The header read goes straight into the caller's memory.
  if (context->header_size > context->image_size) {
    context->error_code = IMAGE_ERR_SECTION;
    return EFI_LOAD_ERROR;
  }
  return EFI_SUCCESS;
}

}  // namespace

EFI_STATUS EFIAPI LoadImage(const ImageLoaderTableLayout* loader, ImageContext* context) {
  if (context == nullptr) return EFI_INVALID_PARAMETER;
  context->error_code = IMAGE_ERR_NONE;
  EFI_STATUS status = CheckLoadTarget(loader, context);
  if (EfiError(status)) return status;

  const uint64_t wanted = context->header_size;
  status = context->read_image(context->read_handle, 0, &context->header_size,
                               RecordAt<void>(context->base_address));
  if (EfiError(status)) {
    context->error_code = IMAGE_ERR_READ;
    return EFI_LOAD_ERROR;
  }
  EFI_STATUS last_status = status;

  // From here on every header field comes from the loaded headers.
  LoadView view = {};
  view.context = context;
  view.memory = {context->base_address, context->image_size};
  view.headers = {context->base_address,
                  context->header_size < wanted ? context->header_size : wanted};
  view.is_te = context->is_te != 0;
  if (!LocateHeaders(&view)) {
    context->error_code = IMAGE_ERR_SECTION;
    return EFI_LOAD_ERROR;
  }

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
