// Fuzz target: the image loader against LLVM's COFF reader
// (llvm::object::COFFObjectFile), an independent reader of the same PE
// headers.  The input is an image file (the loader target's corpus).
//
// Compared are the PE images that LLVM reads as images (an MS-DOS header
// and a PE32 or PE32+ optional header) and whose optional-header layout the
// loader takes from the same field (the loader reads it by `Machine` first,
// LLVM by `Magic`; where the two disagree, the loader's documented rule
// names other fields and nothing is compared).  From LLVM's view of the
// headers and section table, and the loader's documented rules for placing
// sections, the target works out what the loaded and the relocated image
// must be, and requires:
//  - inspection: the same machine, subsystem, image base, section
//    alignment, header size and stripped flag, and SizeOfImage as the image
//    size (plus the CodeView data that no section holds);
//  - loading, into memory of exactly that size: the headers and every
//    section's bytes at their RVA, zeros up to each VirtualSize, the fill
//    everywhere else, and the entry point at its RVA;
//  - relocation to another address: the new image base in the headers and
//    every field that a base relocation entry names adjusted by the
//    difference, nothing else changed; a block whose page lies outside the
//    image, an unsupported type or a field past the end refuses the walk
//    there (the loader's choices).  Relocations are compared where the
//    directory that LLVM maps is plainly laid out (blocks of 10 or more
//    bytes, of a whole number of entries, that fill it) and the loaded
//    image holds it as the file does.
// Where the loader refuses what LLVM reads, the loader's reason must be one
// its contract lists for that image (an unsupported machine or subsystem, a
// section alignment that is no power of two, a section or headers outside
// the image, a read past the end of the file, an unsupported or misplaced
// relocation); where LLVM refuses, nothing is compared.
#include <llvm/Object/COFF.h>
#include <llvm/Support/MemoryBuffer.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <vector>

#include "common/bytes.h"
#include "fuzz/fuzz_check.h"
#include "host/imagefile/image_file.h"
#include "image/image_loader.h"

namespace {

using llvm::object::COFFObjectFile;

constexpr uint64_t kLargestFuzzedImage = uint64_t{1} << 20;
constexpr uint64_t kLargestImage = uint64_t{1} << 24;
constexpr uint64_t kLargestAlignment = uint64_t{1} << 21;
constexpr uint8_t kMemoryFill = 0xA5;
// Far from any linked base; above 4 GiB, so that PE32 image bases and
// HIGHLOW fields are cut to 32 bits.
constexpr uint64_t kRunAddress = 0x0000001234560000;

struct Section {
  uint32_t virtual_size;
  uint32_t virtual_address;
  uint32_t raw_size;
  uint32_t raw_pointer;
};

// What LLVM reads of an image.
struct LlvmView {
  std::unique_ptr<COFFObjectFile> object;
  const std::vector<uint8_t>* file;  // what LLVM was given
  bool pe32_plus;
  uint16_t machine;
  uint16_t characteristics;
  uint16_t subsystem;
  uint64_t image_base;
  uint32_t section_alignment;
  uint32_t size_of_image;
  uint32_t size_of_headers;
  uint32_t entry_point;
  uint32_t rva_count;      // NumberOfRvaAndSizes
  uint32_t header_offset;  // e_lfanew
  uint16_t size_of_optional_header;
  std::vector<Section> sections;
};

// The file as LLVM is given it, or nothing when LLVM 14 cannot be given it
// safely: its reader faults on an MS-DOS header whose e_lfanew points
// outside the file, so the PE signature, the file header and the optional
// header must lie inside; and the COFF symbol table, which images need not
// have and the loader never reads, is cut off (its pointer and count
// zeroed) so that LLVM does not walk it.
std::optional<std::vector<uint8_t>> ForLlvm(const std::vector<uint8_t>& file) {
  if (file.size() < 64 || ReadLe16(file.data()) != 0x5A4D) return std::nullopt;
  const uint64_t header = ReadLe32(&file[0x3C]);
  if (header + 24 > file.size() || header + 24 + ReadLe16(&file[header + 20]) > file.size()) return std::nullopt;
  std::vector<uint8_t> copy = file;
  WriteLe32(&copy[header + 12], 0);  // PointerToSymbolTable
  WriteLe32(&copy[header + 16], 0);  // NumberOfSymbols
  return copy;
}

// The fields of LLVM's pe32_header or pe32plus_header.
template <typename OptionalHeader>
void TakeOptionalHeader(const OptionalHeader& header, LlvmView& view) {
  view.image_base = header.ImageBase;
  view.section_alignment = header.SectionAlignment;
  view.size_of_image = header.SizeOfImage;
  view.size_of_headers = header.SizeOfHeaders;
  view.entry_point = header.AddressOfEntryPoint;
  view.subsystem = header.Subsystem;
  view.rva_count = header.NumberOfRvaAndSize;
}

// `file` must be one ForLlvm gave, and outlive the view.
std::optional<LlvmView> ReadWithLlvm(const std::vector<uint8_t>& file) {
  const llvm::StringRef bytes(reinterpret_cast<const char*>(file.data()), file.size());
  auto created = COFFObjectFile::create(llvm::MemoryBufferRef(bytes, "input"));
  if (!created) {
    llvm::consumeError(created.takeError());
    return std::nullopt;
  }
  LlvmView view{std::move(*created), &file, false, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, {}};
  const COFFObjectFile& object = *view.object;
  if (object.getDOSHeader() == nullptr) return std::nullopt;
  if (const auto* pe = object.getPE32Header()) {
    TakeOptionalHeader(*pe, view);
  } else if (const auto* plus = object.getPE32PlusHeader()) {
    view.pe32_plus = true;
    TakeOptionalHeader(*plus, view);
  } else {
    return std::nullopt;
  }
  view.machine = object.getMachine();
  view.characteristics = object.getCharacteristics();
  view.header_offset = object.getDOSHeader()->AddressOfNewExeHeader;
  view.size_of_optional_header = object.getSizeOfOptionalHeader();
  for (const llvm::object::SectionRef& ref : object.sections()) {
    const llvm::object::coff_section* section = object.getCOFFSection(ref);
    view.sections.push_back(
        {section->VirtualSize, section->VirtualAddress, section->SizeOfRawData, section->PointerToRawData});
  }
  return view;
}

// The loader's rule: `Machine` first, `Magic` second.
bool LoaderReadsPe32Plus(const LlvmView& view) {
  if (view.machine == 0x014C) return false;
  if (view.machine == 0x0200 || view.machine == 0x8664) return true;
  return view.pe32_plus;
}

bool IsPowerOfTwo(uint64_t value) { return value != 0 && (value & (value - 1)) == 0; }

[[noreturn]] void Disagree(const char* what) {
  std::fprintf(stderr, "the loader and LLVM disagree: %s\n", what);
  FUZZ_CHECK(!"the loader and LLVM disagree");
  std::abort();
}

// Whether the `size` bytes LLVM hands out at `bytes` lie in the file it
// was given: LLVM 14 maps an RVA through a section's SizeOfRawData without
// testing that the file holds those bytes.
bool InsideFile(const LlvmView& view, const void* bytes, uint64_t size) {
  const auto* first = static_cast<const uint8_t*>(bytes);
  const uint8_t* file = view.file->data();
  return first >= file && size <= view.file->size() &&
         static_cast<uint64_t>(first - file) <= view.file->size() - size;
}

// The first CodeView debug entry LLVM finds; `known` is false when LLVM
// cannot tell (its debug directory runs past the file's end, where the
// loader takes short reads as read, or lies at RVA 0).
struct CodeView {
  bool known = true;
  const llvm::object::debug_directory* entry = nullptr;
  // CodeView data in the file but in no section, which the loader places
  // behind the last section and counts into the image size.
  bool outside() const { return entry != nullptr && entry->AddressOfRawData == 0 && entry->PointerToRawData != 0; }
};

CodeView FindCodeView(const LlvmView& view) {
  // LLVM takes a debug directory at RVA 0 for none; the loader looks for
  // it in the section that holds RVA 0.
  const llvm::object::data_directory* directory = view.object->getDataDirectory(6);
  if (directory != nullptr && directory->RelativeVirtualAddress == 0 &&
      directory->Size >= sizeof(llvm::object::debug_directory)) {
    return {false, nullptr};
  }
  const auto entries = view.object->debug_directories();
  const auto count = static_cast<uint64_t>(entries.end() - entries.begin());
  if (count == 0) return {};
  if (!InsideFile(view, entries.begin(), count * sizeof(llvm::object::debug_directory))) return {false, nullptr};
  for (const llvm::object::debug_directory& entry : entries) {
    if (entry.Type == 2) return {true, &entry};
  }
  return {};
}

// An inspection refusal of an image LLVM reads must be one of the
// contract's.
void CheckInspectRefusal(const LlvmView& view, const ImageContext& context, EFI_STATUS status) {
  const bool machine_taken = view.machine == 0x014C || view.machine == 0x8664 || view.machine == 0x0EBC;
  switch (context.error_code) {
    case IMAGE_ERR_NONE:
      if (status != EFI_UNSUPPORTED || machine_taken) Disagree("inspection refused a machine it takes");
      return;
    case IMAGE_ERR_HEADER:
      // LLVM read a PE32 or PE32+ Magic, so only the alignment is left.
      if (status != EFI_UNSUPPORTED || IsPowerOfTwo(view.section_alignment)) {
        Disagree("inspection refused the headers of an image LLVM reads");
      }
      return;
    case IMAGE_ERR_SUBSYSTEM:
      if (status != EFI_UNSUPPORTED || (view.subsystem >= 10 && view.subsystem <= 13)) {
        Disagree("inspection refused a subsystem it takes");
      }
      return;
    case IMAGE_ERR_READ:
      // Only the debug directory's reads can start past the file's end of
      // an image whose headers LLVM found in it.
      if (status != baton::EFI_END_OF_FILE) Disagree("inspection failed a read the file holds");
      return;
    default: Disagree("inspection failed with a code its contract does not give");
  }
}

void CheckInspected(const LlvmView& view, const ImageContext& context) {
  if (context.machine != view.machine) Disagree("Machine");
  if (context.subsystem != view.subsystem) Disagree("Subsystem");
  if (context.base_address != view.image_base) Disagree("ImageBase");
  if (context.section_alignment != view.section_alignment) Disagree("SectionAlignment");
  if (context.header_size != view.size_of_headers) Disagree("SizeOfHeaders");
  if (context.relocs_stripped != ((view.characteristics & 1) != 0 ? 1 : 0)) Disagree("IMAGE_FILE_RELOCS_STRIPPED");
  if (context.is_te != 0 || context.pe_header_offset != view.header_offset) Disagree("the PE header's offset");
  const CodeView codeview = FindCodeView(view);
  if (!codeview.known) {
    if (context.image_size < view.size_of_image) Disagree("SizeOfImage");
    return;
  }
  const uint64_t extra = codeview.outside() ? static_cast<uint32_t>(codeview.entry->SizeOfData) : 0;
  if (context.image_size != view.size_of_image + extra) Disagree("SizeOfImage");
}

// The bytes `LoadImage` reads for section `s` (its count n) and where.
uint32_t LoadedCount(const Section& s) {
  return s.virtual_size == 0 || s.virtual_size > s.raw_size ? s.raw_size : s.virtual_size;
}

// Whether the contract refuses to load the image into `size` bytes: its
// headers (the optional header up to NumberOfRvaAndSizes, and the base
// relocation directory's entry where there is one) or a section table
// beyond the header bytes read, or a section whose first, last or any
// loaded byte lies outside.
bool SomePieceOutside(const LlvmView& view, uint64_t size, uint64_t header_bytes) {
  if (view.size_of_headers > size) return true;
  const uint64_t fixed_end = uint64_t{view.header_offset} + (view.pe32_plus ? 0x88 : 0x78);
  const uint64_t relocation_entry_end = uint64_t{view.header_offset} + (view.pe32_plus ? 0xB8 : 0xA8);
  if (fixed_end > header_bytes || (view.rva_count > 5 && relocation_entry_end > header_bytes)) return true;
  const uint64_t table_end = uint64_t{view.header_offset} + 24 + view.size_of_optional_header + 40 * view.sections.size();
  if (table_end > header_bytes) return true;
  for (const Section& s : view.sections) {
    const uint64_t last = uint64_t{s.virtual_address} + s.virtual_size;  // one past the last byte
    if (s.virtual_address >= size || last == 0 || last - 1 >= size || last - 1 > 0xFFFFFFFF) return true;
    if (uint64_t{s.virtual_address} + LoadedCount(s) > size) return true;
  }
  return false;
}

// Whether a section lands on the header bytes: the loader reads the header
// fields and the section table from the loaded copy, which such a section
// has changed after LLVM read them from the file.
bool SectionOverHeaders(const LlvmView& view, uint64_t header_bytes) {
  for (const Section& s : view.sections) {
    const uint64_t extent = std::max<uint64_t>(s.virtual_size, LoadedCount(s));
    if (extent != 0 && s.virtual_address < header_bytes) return true;
  }
  return false;
}

void CheckLoadRefusal(const LlvmView& view, const std::vector<uint8_t>& file, const ImageContext& inspected,
                      const ImageContext& loaded, EFI_STATUS status, uint64_t alignment) {
  // A section that lands on the headers changes the section table that the
  // loader goes on reading; any section or read refusal may follow from it.
  const uint64_t header_bytes = std::min<uint64_t>(inspected.header_size, file.size());
  const bool section_refusal = loaded.error_code == IMAGE_ERR_SECTION || loaded.error_code == IMAGE_ERR_READ;
  if (section_refusal && SectionOverHeaders(view, header_bytes)) return;
  switch (loaded.error_code) {
    case IMAGE_ERR_SUBSYSTEM:
      if (!(inspected.relocs_stripped && inspected.subsystem == 12)) Disagree("loading refused a subsystem");
      return;
    case IMAGE_ERR_ADDRESS:
      if (!inspected.relocs_stripped || status != EFI_INVALID_PARAMETER) Disagree("loading refused the address");
      return;
    case IMAGE_ERR_ALIGNMENT:
      if (alignment >= view.section_alignment) Disagree("loading refused an aligned address");
      return;
    case IMAGE_ERR_SECTION:
      if (status != EFI_LOAD_ERROR || !SomePieceOutside(view, inspected.image_size, header_bytes)) {
        Disagree("loading refused sections that fit the image");
      }
      return;
    case IMAGE_ERR_READ: {
      // A section read that starts at or past the file's end, or the
      // CodeView data's.
      bool past_end = loaded.debug_dir_rva != 0;
      for (const Section& s : view.sections) past_end = past_end || (s.raw_size != 0 && s.raw_pointer >= file.size());
      if (!past_end) Disagree("loading failed a read the file holds");
      return;
    }
    default: Disagree("loading failed with a code its contract does not give");
  }
}

// The memory `LoadImage` must leave: the fill, the headers, each section's
// bytes from the file and zeros up to its VirtualSize, in table order.
std::vector<uint8_t> ExpectedMemory(const LlvmView& view, const std::vector<uint8_t>& file, uint64_t size,
                                    uint64_t header_bytes) {
  std::vector<uint8_t> memory(size, kMemoryFill);
  std::memcpy(memory.data(), file.data(), header_bytes);
  for (const Section& s : view.sections) {
    uint64_t copied = 0;
    if (s.raw_size != 0 && s.raw_pointer < file.size()) {
      copied = std::min<uint64_t>(LoadedCount(s), file.size() - s.raw_pointer);
      std::memcpy(&memory[s.virtual_address], &file[s.raw_pointer], copied);
    }
    if (copied < s.virtual_size) std::memset(&memory[s.virtual_address + copied], 0, s.virtual_size - copied);
  }
  return memory;
}

void CompareMemory(const std::vector<uint8_t>& expected, const uint8_t* memory, const char* what) {
  if (expected.empty() || std::memcmp(expected.data(), memory, expected.size()) == 0) return;
  for (size_t i = 0; i < expected.size(); ++i) {
    if (memory[i] != expected[i]) {
      std::fprintf(stderr, "byte at RVA 0x%zX is 0x%02X, expected 0x%02X\n", i, memory[i], expected[i]);
      break;
    }
  }
  Disagree(what);
}

struct Block {
  uint32_t page;
  llvm::ArrayRef<uint8_t> entries;  // 2 bytes each
};

// The directory's blocks when they are plainly laid out: each at least one
// entry long, a whole number of entries, together exactly the directory.
// (LLVM 14's own walk of the blocks reads through a pointer it mapped when
// it opened the file, with no bound, so the entries are read here from the
// directory bytes LLVM maps, which are checked to lie in the file.)
std::optional<std::vector<Block>> PlainBlocks(llvm::ArrayRef<uint8_t> directory) {
  std::vector<Block> blocks;
  for (size_t at = 0; at < directory.size();) {
    if (directory.size() - at < 10) return std::nullopt;
    const uint32_t page = ReadLe32(&directory[at]);
    const uint32_t size = ReadLe32(&directory[at + 4]);
    if (size < 10 || size % 2 != 0 || size > directory.size() - at) return std::nullopt;
    blocks.push_back({page, directory.slice(at + 8, size - 8)});
    at += size;
  }
  return blocks;
}

// Relocates the loaded image and compares it with the fixups LLVM names.
void CheckRelocated(const LlvmView& view, const ImageContext& loaded, uint8_t* memory) {
  const COFFObjectFile& object = *view.object;
  const bool plus = view.pe32_plus;
  const uint64_t size = loaded.image_size;
  std::vector<uint8_t> expected(memory, memory + size);
  const uint64_t base_field = uint64_t{view.header_offset} + (plus ? 0x30 : 0x34);
  const uint64_t delta = kRunAddress - view.image_base;

  ImageContext context = loaded;
  context.relocate_to = kRunAddress;
  const EFI_STATUS status = RelocateImage(nullptr, &context);
  if (plus) {
    WriteLe64(&expected[base_field], kRunAddress);
  } else {
    WriteLe32(&expected[base_field], static_cast<uint32_t>(kRunAddress));
  }

  // What relocation must answer: its status and code, and the memory.
  const auto require = [&](bool refuse, uint32_t code) {
    if (EfiError(status) != refuse || (!refuse && context.error_code != code)) {
      std::fprintf(stderr, "RelocateImage answered 0x%llX with error_code %u\n",
                   static_cast<unsigned long long>(status), context.error_code);
    }
    if (refuse) {
      if (!EfiError(status) || context.error_code != IMAGE_ERR_RELOC) Disagree("relocation applied an entry it refuses");
    } else {
      if (EfiError(status)) Disagree("relocation refused entries LLVM reads");
      if (context.error_code != code) Disagree("relocation's error_code");
    }
    CompareMemory(expected, memory, "the relocated image");
  };
  const llvm::object::data_directory* entry = object.getDataDirectory(5);
  if (entry == nullptr || entry->Size == 0) {
    // No directory: only the image base changes (a directory entry of RVA
    // 0 and size 0 counts as one outside the image).
    require(false, entry != nullptr && entry->RelativeVirtualAddress == 0 ? IMAGE_ERR_ADDRESS : IMAGE_ERR_NONE);
    return;
  }
  if (uint64_t{entry->RelativeVirtualAddress} + entry->Size > size) {
    require(false, IMAGE_ERR_ADDRESS);  // a directory outside the image is not walked
    return;
  }
  llvm::ArrayRef<uint8_t> directory;
  if (llvm::Error error = object.getRvaAndSizeAsBytes(entry->RelativeVirtualAddress, entry->Size, directory)) {
    llvm::consumeError(std::move(error));
    return;  // LLVM finds no file bytes for it
  }
  if (!InsideFile(view, directory.data(), directory.size())) return;
  if (std::memcmp(&expected[entry->RelativeVirtualAddress], directory.data(), directory.size()) != 0) {
    return;  // the loaded image does not hold the file's directory
  }
  const std::optional<std::vector<Block>> blocks = PlainBlocks(directory);
  if (!blocks) return;

  for (const Block& block : *blocks) {
    if (block.page >= size) {
      require(true, IMAGE_ERR_RELOC);  // the loader's choice: a page outside ends the walk
      return;
    }
    for (size_t k = 0; k < block.entries.size(); k += 2) {
      const uint16_t word = ReadLe16(&block.entries[k]);
      const unsigned type = word >> 12;
      const uint64_t rva = uint64_t{block.page} + (word & 0x0FFF);
      if (type == 0) continue;
      const uint32_t width = type == 1 || type == 2 ? 2 : type == 3 ? 4 : type == 10 ? 8 : 0;
      if (width == 0 || rva + width > size) {
        require(true, IMAGE_ERR_RELOC);  // an unsupported type, or a field past the end
        return;
      }
      // A fixup of the directory's own bytes changes entries the loader
      // reads after it from the image, which were read here from the file.
      const uint64_t directory_rva = entry->RelativeVirtualAddress;
      if (rva < directory_rva + directory.size() && directory_rva < rva + width) return;
      uint8_t* field = &expected[rva];
      if (type == 1) WriteLe16(field, static_cast<uint16_t>(ReadLe16(field) + (delta >> 16)));
      if (type == 2) WriteLe16(field, static_cast<uint16_t>(ReadLe16(field) + delta));
      if (type == 3) WriteLe32(field, static_cast<uint32_t>(ReadLe32(field) + delta));
      if (type == 10) WriteLe64(field, ReadLe64(field) + delta);
    }
  }
  require(false, IMAGE_ERR_NONE);
}

void CheckImage(const std::vector<uint8_t>& file) {
  const std::optional<std::vector<uint8_t>> for_llvm = ForLlvm(file);
  if (!for_llvm) return;
  const std::optional<LlvmView> view = ReadWithLlvm(*for_llvm);
  if (!view || view->pe32_plus != LoaderReadsPe32Plus(*view)) return;

  ImageContext inspected = baton::ContextForFile(file);
  const EFI_STATUS inspect_status = InspectImage(nullptr, &inspected);
  if (EfiError(inspect_status)) {
    CheckInspectRefusal(*view, inspected, inspect_status);
    return;
  }
  CheckInspected(*view, inspected);
  const uint64_t size = inspected.image_size;
  if (size == 0 || size > (EveryCheck() ? kLargestImage : kLargestFuzzedImage)) return;

  const uint64_t alignment = inspected.section_alignment <= kLargestAlignment ? inspected.section_alignment : 4096;
  baton::ImageBuffer memory(size, alignment < 16 ? 16 : alignment);
  std::memset(memory.data(), kMemoryFill, size);
  ImageContext loaded = inspected;
  loaded.base_address = memory.address();
  const EFI_STATUS load_status = LoadImage(nullptr, &loaded);
  if (EfiError(load_status)) {
    CheckLoadRefusal(*view, file, inspected, loaded, load_status, alignment);
    return;
  }
  const uint64_t header_bytes = std::min<uint64_t>(inspected.header_size, file.size());
  // The loaded headers must hold what LLVM read, up to the data directory
  // of the base relocations.
  const uint64_t headers_read = uint64_t{view->header_offset} + (view->pe32_plus ? 0xB8 : 0xA8);
  if (SectionOverHeaders(*view, header_bytes) || headers_read > header_bytes) return;
  if (SomePieceOutside(*view, size, header_bytes)) Disagree("loading took a section outside the image");
  const uint64_t entry = view->entry_point < size ? memory.address() + view->entry_point : 0;
  if (loaded.entry_point != entry) Disagree("the entry point");
  // CodeView data in no section is read behind the last one by rules of
  // the loader's own; such images are compared up to inspection.
  const CodeView codeview = FindCodeView(*view);
  if (!codeview.known || codeview.outside()) return;
  const std::vector<uint8_t> expected = ExpectedMemory(*view, file, size, header_bytes);
  // The loader reads the CodeView entry from the loaded image; a section
  // placed over it after its own has changed what LLVM read from the file
  // (and where sections overlap, the two may take the entry from different
  // sections).
  const uint64_t debug_rva = inspected.debug_dir_rva;
  const uint64_t entry_size = sizeof(llvm::object::debug_directory);
  if (debug_rva != 0 && (codeview.entry == nullptr || debug_rva + entry_size > size ||
                         std::memcmp(&expected[debug_rva], codeview.entry, entry_size) != 0)) {
    return;
  }
  CompareMemory(expected, memory.data(), "the loaded image");
  if (!inspected.relocs_stripped) CheckRelocated(*view, loaded, memory.data());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  CheckImage(std::vector<uint8_t>(data, data + size));
  return 0;
}
