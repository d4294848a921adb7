// InspectImage and the rules shared by the loader's operations.
#include "image/loader_internal.h"

namespace {

// The caller's UEFI memory types, chosen by subsystem.
inline constexpr uint32_t EfiLoaderCode = 1;
inline constexpr uint32_t EfiLoaderData = 2;
inline constexpr uint32_t EfiBootServicesCode = 3;
inline constexpr uint32_t EfiBootServicesData = 4;
inline constexpr uint32_t EfiRuntimeServicesCode = 5;
inline constexpr uint32_t EfiRuntimeServicesData = 6;

inline constexpr uint16_t IMAGE_SUBSYSTEM_EFI_APPLICATION = 10;
inline constexpr uint16_t IMAGE_SUBSYSTEM_EFI_BOOT_SERVICE_DRIVER = 11;
inline constexpr uint16_t IMAGE_SUBSYSTEM_EFI_RUNTIME_DRIVER = 12;
inline constexpr uint16_t kSubsystemTreatedAsRuntime = 13;

bool ChooseMemoryTypes(ImageContext* context) {
  switch (context->subsystem) {
    case IMAGE_SUBSYSTEM_EFI_APPLICATION:
      context->code_memory_type = EfiLoaderCode;
      context->data_memory_type = EfiLoaderData;
      return true;
    case IMAGE_SUBSYSTEM_EFI_BOOT_SERVICE_DRIVER:
      context->code_memory_type = EfiBootServicesCode;
      context->data_memory_type = EfiBootServicesData;
      return true;
    case IMAGE_SUBSYSTEM_EFI_RUNTIME_DRIVER:
    case kSubsystemTreatedAsRuntime:
      context->code_memory_type = EfiRuntimeServicesCode;
      context->data_memory_type = EfiRuntimeServicesData;
      return true;
    default:
      return false;
  }
}

constexpr bool IsPowerOfTwo(uint32_t value) { return value != 0 && (value & (value - 1)) == 0; }

// BaseOfCode - StrippedSize + 40, modulo 2^64.  A difference below 0 wraps
// far above any image, and LoadImage refuses a header_size above image_size.
uint64_t TeHeaderSize(const EFI_TE_IMAGE_HEADER* te) {
  return static_cast<uint64_t>(te->BaseOfCode.get()) - te->StrippedSize.get() + kTeHeaderSize;
}

// Where the debug directory search starts, in file terms.
struct DebugSearch {
  uint32_t directory_rva;    // R
  uint32_t directory_size;   // N
  uint64_t section_table;    // file offset of the first section header
  uint32_t section_count;
  uint64_t file_shift;       // subtracted from PointerToRawData: StrippedSize - 40 for TE, 0 for PE
};

// Walks the section table for the section holding the directory's RVA and
// then the directory's entries for the first CodeView entry, which it
// copies to `found` (setting `has_entry` and `debug_dir_rva`).  A directory
// in no section, at file offset 0 or without a CodeView entry is no
// failure; only a failed read ends the search with an error.
EFI_STATUS FindCodeViewEntry(ImageContext* context, const DebugSearch& search,
                             EFI_IMAGE_DEBUG_DIRECTORY_ENTRY* found, bool* has_entry) {
  *has_entry = false;
  EFI_IMAGE_SECTION_HEADER section;
  uint32_t index = 0;
  for (; index < search.section_count; ++index) {
    const EFI_STATUS status =
        ReadFilePiece(context, search.section_table + uint64_t{index} * sizeof(section),
                      sizeof(section), &section);
    if (EfiError(status)) return status;
    const uint32_t start = section.VirtualAddress.get();
    // The section's end is a 32-bit sum, as the format's tools form it.  A
    // sum that wraps cannot matter: it is only compared, and an end below
    // the start makes the section hold no RVA at all.
    const uint32_t end = start + section.VirtualSize.get();
    if (start <= search.directory_rva && search.directory_rva < end) break;
  }
  if (index == search.section_count) return EFI_SUCCESS;

  // Modulo 2^64, like the TE shift: an offset beyond the file is the read
  // callback's to refuse, and no memory is reached through it.
  const uint64_t directory_file_offset = uint64_t{search.directory_rva} -
                                         section.VirtualAddress.get() +
                                         section.PointerToRawData.get() - search.file_shift;
  if (directory_file_offset == 0) return EFI_SUCCESS;

  const uint32_t entry_count = search.directory_size / sizeof(EFI_IMAGE_DEBUG_DIRECTORY_ENTRY);
  for (uint32_t j = 0; j < entry_count; ++j) {
    const uint64_t offset = uint64_t{j} * sizeof(EFI_IMAGE_DEBUG_DIRECTORY_ENTRY);
    const EFI_STATUS status =
        ReadFilePiece(context, directory_file_offset + offset, sizeof(*found), found);
    if (EfiError(status)) return status;
    if (found->Type.get() == IMAGE_DEBUG_TYPE_CODEVIEW) {
      // A u32, as the record holds RVAs.  A sum that wraps cannot matter:
      // LoadImage tests this RVA against the image like any other.
      context->debug_dir_rva = static_cast<uint32_t>(search.directory_rva + offset);
      *has_entry = true;
      return EFI_SUCCESS;
    }
  }
  return EFI_SUCCESS;
}

EFI_STATUS SearchPeDebugDirectory(ImageContext* context, const uint8_t* window) {
  const PeLayout& layout = LayoutOf(window);
  if (ReadLe32(window + layout.number_of_rva_and_sizes) <= IMAGE_DIRECTORY_ENTRY_DEBUG) {
    return EFI_SUCCESS;
  }
  const auto* file = reinterpret_cast<const PeFileHeaders*>(window);
  const EFI_IMAGE_DATA_DIRECTORY* debug = layout.Directory(window, IMAGE_DIRECTORY_ENTRY_DEBUG);
  const DebugSearch search = {
      debug->VirtualAddress.get(), debug->Size.get(),
      uint64_t{context->pe_header_offset} + sizeof(PeFileHeaders) + file->SizeOfOptionalHeader.get(),
      file->NumberOfSections.get(), 0};
  EFI_IMAGE_DEBUG_DIRECTORY_ENTRY entry;
  bool has_entry = false;
  const EFI_STATUS status = FindCodeViewEntry(context, search, &entry, &has_entry);
  // CodeView data that is in the file but in no section: LoadImage places it
  // behind the last section, so the image needs room for it.
  if (has_entry && entry.AddressOfRawData.get() == 0 && entry.PointerToRawData.get() != 0) {
    context->image_size += entry.SizeOfData.get();
  }
  return status;
}

EFI_STATUS SearchTeDebugDirectory(ImageContext* context, const EFI_TE_IMAGE_HEADER* te) {
  const DebugSearch search = {te->DataDirectory[1].VirtualAddress.get(),
                              te->DataDirectory[1].Size.get(), kTeHeaderSize,
                              te->NumberOfSections,
                              uint64_t{te->StrippedSize.get()} - kTeHeaderSize};
  EFI_IMAGE_DEBUG_DIRECTORY_ENTRY entry;
  bool has_entry = false;
  return FindCodeViewEntry(context, search, &entry, &has_entry);
}

}  // namespace

const PeLayout& ChooseLayout(uint16_t machine, uint16_t magic) {
  if (machine == IMAGE_FILE_MACHINE_I386) return kPe32Layout;
  if (machine == IMAGE_FILE_MACHINE_IA64 || machine == IMAGE_FILE_MACHINE_AMD64) {
    return kPe32PlusLayout;
  }
  return magic == IMAGE_NT_OPTIONAL_HDR32_MAGIC ? kPe32Layout : kPe32PlusLayout;
}

const PeLayout& LayoutOf(const uint8_t* pe) {
  const auto* headers = reinterpret_cast<const PeHeaders32*>(pe);
  return ChooseLayout(headers->File.Machine.get(), headers->Magic.get());
}

bool IsSupportedMachine(uint16_t machine) {
  return machine == IMAGE_FILE_MACHINE_I386 || machine == IMAGE_FILE_MACHINE_AMD64 ||
         machine == IMAGE_FILE_MACHINE_EBC;
}

// Zeroes a header piece (a multiple of 4 bytes) with plain stores, 16 bytes
// at a time and then 4.  At these sizes, a few dozen bytes, the start-up
// cost of the image's memset (one string instruction) exceeds the stores
// themselves, and the pieces are read on every inspection; the empty asm
// keeps the compiler from turning the loops back into a memset call.
void ZeroPiece(uint8_t* buffer, uint64_t length) {
  BATON_ASSERT(length % 4 == 0);
  uint64_t i = 0;
  for (; length - i >= 16; i += 16) {
    WriteLe64(buffer + i, 0);
    WriteLe64(buffer + i + 8, 0);
    __asm__ volatile("" : : : "memory");
  }
  for (; i < length; i += 4) {
    WriteLe32(buffer + i, 0);
    __asm__ volatile("" : : : "memory");
  }
}

EFI_STATUS ReadFilePiece(ImageContext* context, uint64_t offset, uint64_t length, void* buffer) {
  ZeroPiece(static_cast<uint8_t*>(buffer), length);
  uint64_t count = length;
  const EFI_STATUS status = context->read_image(context->read_handle, offset, &count, buffer);
  return EfiError(status) ? Refuse(context, IMAGE_ERR_READ, status) : status;
}

EFI_STATUS ReadImageHeaders(ImageContext* context, uint8_t* window) {
  uint8_t dos[kDosHeaderSize];
  EFI_STATUS status = ReadFilePiece(context, 0, sizeof(dos), dos);
  if (EfiError(status)) return status;
  context->pe_header_offset = 0;
  if (ReadLe16(dos) == kDosSignature) context->pe_header_offset = ReadLe32(dos + kDosPeOffsetField);

  status = ReadFilePiece(context, context->pe_header_offset, kHeaderWindowSize, window);
  if (EfiError(status)) return status;

  if (ReadLe16(window) == kTeSignature) {
    const auto* te = reinterpret_cast<const EFI_TE_IMAGE_HEADER*>(window);
    context->is_te = 1;
    context->machine = te->Machine.get();
    context->subsystem = te->Subsystem;
    context->image_size = 0;
    context->section_alignment = kTeSectionAlignment;
    context->header_size = TeHeaderSize(te);
  } else if (ReadLe32(window) == kPeSignature) {
    const auto* pe = reinterpret_cast<const PeHeaders32*>(window);
    context->is_te = 0;
    context->machine = pe->File.Machine.get();
    const uint16_t magic = pe->Magic.get();
    const bool known_machine = context->machine == IMAGE_FILE_MACHINE_I386 ||
                               context->machine == IMAGE_FILE_MACHINE_IA64 ||
                               context->machine == IMAGE_FILE_MACHINE_AMD64;
    if (!known_machine && magic != IMAGE_NT_OPTIONAL_HDR32_MAGIC &&
        magic != IMAGE_NT_OPTIONAL_HDR64_MAGIC) {
      return Refuse(context, IMAGE_ERR_HEADER, EFI_UNSUPPORTED);
    }
    context->subsystem = pe->Subsystem.get();
    context->image_size = pe->SizeOfImage.get();
    context->section_alignment = pe->SectionAlignment.get();
    context->header_size = pe->SizeOfHeaders.get();
  } else {
    return Refuse(context, IMAGE_ERR_HEADER, EFI_UNSUPPORTED);
  }
  // An unsupported machine is no header fault: error_code stays as it is.
  return IsSupportedMachine(context->machine) ? EFI_SUCCESS : EFI_UNSUPPORTED;
}

EFI_STATUS EFIAPI InspectImage(const ImageLoaderTableLayout*, ImageContext* context) {
  if (context == nullptr) return EFI_INVALID_PARAMETER;
  context->error_code = IMAGE_ERR_NONE;

  uint8_t window[kHeaderWindowSize];
  const EFI_STATUS status = ReadImageHeaders(context, window);
  if (EfiError(status)) return status;

  if (!ChooseMemoryTypes(context)) return Refuse(context, IMAGE_ERR_SUBSYSTEM, EFI_UNSUPPORTED);
  // PE section alignment is a power of two.  Any other value would make
  // LoadImage's mask test answer by where the caller's memory happens to
  // lie, so such headers are refused here.
  if (!context->is_te && !IsPowerOfTwo(context->section_alignment)) {
    return Refuse(context, IMAGE_ERR_HEADER, EFI_UNSUPPORTED);
  }

  const auto* te = reinterpret_cast<const EFI_TE_IMAGE_HEADER*>(window);
  const auto* pe = reinterpret_cast<const PeHeaders32*>(window);
  context->base_address = context->is_te ? te->ImageBase.get() : LayoutOf(window).ImageBase(window);
  context->relocate_to = 0;
  context->codeview_record = nullptr;
  context->pdb_name = nullptr;
  context->relocs_stripped =
      !context->is_te && (pe->File.Characteristics.get() & IMAGE_FILE_RELOCS_STRIPPED) != 0;

  if (context->is_te) {
    const EFI_IMAGE_DATA_DIRECTORY& relocations = te->DataDirectory[0];
    // A 32-bit sum, widened: the relocation directory ends a TE image.  A
    // sum that wraps cannot matter: it only makes the image smaller, and
    // LoadImage tests every piece it places against the caller's memory.
    context->image_size = static_cast<uint32_t>(relocations.VirtualAddress.get() + relocations.Size.get());
    context->section_alignment = kTeSectionAlignment;
    context->header_size = TeHeaderSize(te);
    return SearchTeDebugDirectory(context, te);
  }
  context->image_size = pe->SizeOfImage.get();
  context->section_alignment = pe->SectionAlignment.get();
  context->header_size = pe->SizeOfHeaders.get();
  return SearchPeDebugDirectory(context, window);
}
