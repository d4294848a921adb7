/*
 * Decodes the headers, section table, base relocations and debug entries of a PE or TE file into
 * an ImageLayout, and puts names to the numeric codes found there. ReadImageLayout picks the PE or
 * TE reader by signature; the reader fills in the format and sections first, because directory
 * addresses are turned into file offsets through them. Damage past the signature is noted in the
 * layout's `problems` and whatever could be read is kept; only a file without a recognised
 * signature gives no layout at all.
 */
#include "host/imagefile/image_layout.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "image/pe_format.h"

namespace baton {

namespace {

// The longest result is "0x", 16 digits and the terminator, 19 bytes, so the buffer cannot cut it
// short.
std::string Hex(uint64_t value) {
  char text[24];
  std::snprintf(text, sizeof text, "0x%llX", static_cast<unsigned long long>(value));
  return text;
}

// The file's bytes, reached only through checked offsets.
class FileBytes {
 public:
  explicit FileBytes(std::span<const uint8_t> file) : file_(file) {}

  // Written as a subtraction because `offset + length` could overflow; the first test keeps the
  // subtraction from wrapping. In a file of 100 bytes, 4 bytes at 96 fit and 5 do not.
  bool Fits(uint64_t offset, uint64_t length) const {
    return offset <= file_.size() && file_.size() - offset >= length;
  }
  // A record laid over the file at `offset`, or null when it does not fit.
  // The layouts are byte arrays, so any offset is aligned for them.
  template <typename T>
  const T* At(uint64_t offset) const {
    return Fits(offset, sizeof(T)) ? reinterpret_cast<const T*>(file_.data() + offset) : nullptr;
  }
  // An empty result means either that the range does not fit or that no bytes were asked for.
  std::span<const uint8_t> Piece(uint64_t offset, uint64_t length) const {
    return Fits(offset, length) ? file_.subspan(offset, length) : std::span<const uint8_t>();
  }
  uint64_t size() const { return file_.size(); }

 private:
  // A view, not a copy: the caller's bytes must outlive this object and the records and pieces
  // taken from it.
  std::span<const uint8_t> file_;
};

// Where an RVA's bytes lie in the file.  `length` bytes from `rva` must lie
// in one place: the headers, or the raw data of the section that holds
// `rva`; a TE file is shifted by what its header replaced.
class RvaMap {
 public:
  RvaMap(const ImageLayout& layout) : layout_(layout) {}

  // The answer rests on the headers alone and may lie past the end of the file, so callers still
  // check it against the file's real size.
  std::optional<uint64_t> FileOffset(uint32_t rva, uint64_t length) const {
    // Raw pointers in a TE file still count from the start of the original PE file, of which
    // `stripped_size` bytes gave way to a 40-byte header. With 440 bytes stripped the shift is
    // -400, and raw pointer 1024 means file offset 624. It is signed because it is usually
    // negative.
    const int64_t shift =
        layout_.format == ImageFormat::kTe ? int64_t{kTeHeaderSize} - layout_.stripped_size : 0;
    for (const SectionLayout& section : layout_.sections) {
      // A virtual size of 0 would make the section hold no address at all, so the raw size stands
      // in for it.
      const uint64_t span = section.virtual_size != 0 ? section.virtual_size : section.raw_size;
      // The first section in table order that holds `rva` decides, even if a later one overlaps
      // it. The comparison comes first so that the unsigned subtraction cannot wrap.
      if (rva < section.virtual_address || rva - section.virtual_address >= span) continue;
      const uint64_t into = rva - section.virtual_address;
      // Memory beyond the raw data has no bytes in the file. With a raw size of 512, a range
      // starting 500 bytes in may be 12 bytes long but not 13.
      if (into > section.raw_size || section.raw_size - into < length) return std::nullopt;
      const int64_t offset = int64_t{section.raw_pointer} + static_cast<int64_t>(into) + shift;
      // A stripped size larger than the position it is taken from would point before the start of
      // the file.
      if (offset < 0) return std::nullopt;
      return static_cast<uint64_t>(offset);
    }
    // Below the first section the image holds the headers, as in the file.
    uint64_t first = UINT32_MAX;
    // With no sections `first` stays at its maximum, and practically any RVA is then treated as
    // lying in the headers.
    for (const SectionLayout& section : layout_.sections) first = std::min<uint64_t>(first, section.virtual_address);
    // The range must end at or before the first section, not merely start before it.
    if (rva < first && first - rva >= length && int64_t{rva} + shift >= 0) {
      return static_cast<uint64_t>(int64_t{rva} + shift);
    }
    return std::nullopt;
  }

 private:
  // Held by reference, so the layout must outlive the map, and its format, stripped size and
  // sections must be filled in before FileOffset is called.
  const ImageLayout& layout_;
};

void ReadSections(const FileBytes& file, uint64_t table, uint64_t count, ImageLayout& layout) {
  for (uint64_t k = 0; k < count; ++k) {
    const uint64_t at = table + k * sizeof(EFI_IMAGE_SECTION_HEADER);
    const auto* header = file.At<EFI_IMAGE_SECTION_HEADER>(at);
    // A cut table ends the reading, but the sections before the cut stay in the layout. `k + 1`
    // counts headers from 1 for the message.
    if (header == nullptr) {
      layout.problems.push_back("the file ends at byte " + std::to_string(file.size()) + ", inside section header " +
                                std::to_string(k + 1) + " of " + std::to_string(count) + " (at " + Hex(at) + ")");
      return;
    }
    SectionLayout section;
    // A name of exactly 8 bytes has no terminator, so the length is bounded by the field.
    section.name.assign(reinterpret_cast<const char*>(header->Name), strnlen(reinterpret_cast<const char*>(header->Name), 8));
    section.virtual_address = header->VirtualAddress.get();
    section.virtual_size = header->VirtualSize.get();
    section.raw_pointer = header->PointerToRawData.get();
    section.raw_size = header->SizeOfRawData.get();
    section.characteristics = header->Characteristics.get();
    layout.sections.push_back(std::move(section));
  }
}

// A section name longer than 8 bytes is "/" and the decimal offset of the
// name in the COFF string table, which follows the symbol table.
constexpr uint64_t kSymbolSize = 18;

// `strings` is the file offset of the string table. A section named "/4" takes the text starting 4
// bytes into that table. A name that does not resolve is left as it stands.
void ResolveLongNames(const FileBytes& file, uint64_t strings, bool has_strings, ImageLayout& layout) {
  if (!has_strings) return;
  for (SectionLayout& section : layout.sections) {
    if (section.name.size() < 2 || section.name[0] != '/') continue;
    uint64_t offset = 0;
    bool digits = true;
    for (size_t k = 1; k < section.name.size(); ++k) {
      digits = digits && section.name[k] >= '0' && section.name[k] <= '9';
      // At most 7 digits follow the slash, so a decimal offset cannot overflow. For a name with
      // other characters this value is meaningless, but `digits` is false by then and it is never
      // used.
      offset = offset * 10 + static_cast<uint64_t>(section.name[k] - '0');
    }
    // The first test shows that `strings + offset` lies within the file and so did not wrap; the
    // second asks for at least one byte there.
    if (!digits || !file.Fits(strings, offset) || !file.Fits(strings + offset, 1)) continue;
    const std::span<const uint8_t> rest = file.Piece(strings + offset, file.size() - strings - offset);
    const auto* text = reinterpret_cast<const char*>(rest.data());
    // The text ends at its terminator or, lacking one, at the end of the file.
    section.name.assign(text, strnlen(text, rest.size()));
  }
}

// The directory's bytes in the file, or an empty span with the reason noted.
std::span<const uint8_t> DirectoryBytes(const FileBytes& file, const ImageLayout& layout, DataDirectoryLayout directory,
                                        const char* what, std::vector<std::string>& problems) {
  const std::optional<uint64_t> offset = RvaMap(layout).FileOffset(directory.rva, directory.size);
  // FileOffset trusts the section headers, so a file cut short inside a section's raw data is
  // caught only here.
  if (!offset || !file.Fits(*offset, directory.size)) {
    problems.push_back(std::string("the ") + what + " directory (" + std::to_string(directory.size) + " bytes at RVA " +
                       Hex(directory.rva) + ") does not lie whole in the file's headers or in one section's bytes");
    return {};
  }
  return file.Piece(*offset, directory.size);
}

// Each block is an 8-byte header, holding the page's RVA and the block's whole size, followed by
// 2-byte entries with the type in the top 4 bits. The walk stops at the first block that makes no
// sense, since the next one can be found only through its size; the blocks before it are kept.
RelocationDirectoryLayout WalkRelocations(std::span<const uint8_t> bytes, DataDirectoryLayout directory,
                                          std::vector<std::string>& problems) {
  RelocationDirectoryLayout relocations;
  relocations.directory = directory;
  uint64_t at = 0;
  while (at < bytes.size()) {
    const uint64_t left = bytes.size() - at;
    if (left < 8) {
      problems.push_back("the base relocation directory ends with " + std::to_string(left) +
                         " bytes that hold no block header");
      break;
    }
    RelocationBlock block;
    block.page_rva = ReadLe32(bytes.data() + at);
    block.size = ReadLe32(bytes.data() + at + 4);
    // A size below 8 would not cover the header, and 0 would keep the walk in place forever; one
    // above `left` would read past the directory.
    if (block.size < 8 || block.size > left) {
      problems.push_back("the base relocation block at offset " + std::to_string(at) + " of its directory says it is " +
                         std::to_string(block.size) + " bytes long, with " + std::to_string(left) + " left");
      break;
    }
    // A last odd byte is no entry: a block of 12 bytes holds two entries, one of 11 bytes only
    // one.
    for (uint64_t entry = at + 8; entry + 2 <= at + block.size; entry += 2) {
      // The shift leaves 0 to 15, so entry 0xA123 counts as type 10. The low 12 bits, the offset
      // in the page, are not kept.
      const unsigned type = ReadLe16(bytes.data() + entry) >> 12;
      ++block.entries_by_type[type];
      ++relocations.entries_by_type[type];
    }
    relocations.blocks.push_back(block);
    at += block.size;
  }
  return relocations;
}

// The PDB path of a CodeView record, bounded by the record and the file.
std::optional<std::string> PdbPath(const FileBytes& file, const ImageLayout& layout, const DebugEntryLayout& entry) {
  if (entry.type != IMAGE_DEBUG_TYPE_CODEVIEW) return std::nullopt;
  std::optional<uint64_t> offset;
  // The file pointer is preferred, being direct; the RVA is mapped through the sections only when
  // that pointer is 0.
  if (entry.pointer_to_raw_data != 0) {
    // The pointer counts from the start of the original PE file, so a TE file needs the same shift
    // here as RvaMap applies to sections.
    const int64_t shift = layout.format == ImageFormat::kTe ? int64_t{kTeHeaderSize} - layout.stripped_size : 0;
    if (int64_t{entry.pointer_to_raw_data} + shift >= 0) offset = entry.pointer_to_raw_data + shift;
  } else {
    offset = RvaMap(layout).FileOffset(entry.address_of_raw_data, entry.size_of_data);
  }
  // The whole record must lie in the file. An unmapped address and a cut record both become an
  // empty span, which the size test below turns away.
  const std::span<const uint8_t> record = offset ? file.Piece(*offset, entry.size_of_data) : std::span<const uint8_t>();
  if (record.size() < 4) return std::nullopt;
  const uint32_t signature = ReadLe32(record.data());
  // 0 marks an unknown signature; it cannot be a real name offset, because the signature itself
  // sits there.
  const uint64_t name = signature == kCodeViewRsds ? kRsdsNameOffset : signature == kCodeViewNb10 ? kNb10NameOffset : 0;
  if (name == 0 || name >= record.size()) return std::nullopt;
  const auto* text = reinterpret_cast<const char*>(record.data() + name);
  // The path may lack its terminator, in which case it ends with the record.
  return std::string(text, strnlen(text, record.size() - name));
}

DebugDirectoryLayout ReadDebugEntries(const FileBytes& file, const ImageLayout& layout, std::span<const uint8_t> bytes,
                                      DataDirectoryLayout directory) {
  DebugDirectoryLayout debug;
  debug.directory = directory;
  // `at` grows only by entries that fitted, so the subtraction cannot wrap. A tail shorter than
  // one entry is passed over without a note.
  for (uint64_t at = 0; bytes.size() - at >= sizeof(EFI_IMAGE_DEBUG_DIRECTORY_ENTRY); at += sizeof(EFI_IMAGE_DEBUG_DIRECTORY_ENTRY)) {
    const auto* raw = reinterpret_cast<const EFI_IMAGE_DEBUG_DIRECTORY_ENTRY*>(bytes.data() + at);
    DebugEntryLayout entry;
    entry.type = raw->Type.get();
    entry.size_of_data = raw->SizeOfData.get();
    entry.address_of_raw_data = raw->AddressOfRawData.get();
    entry.pointer_to_raw_data = raw->PointerToRawData.get();
    // PdbPath reads the type, size and both addresses from `entry`, so they must be set before
    // this call.
    entry.pdb_path = PdbPath(file, layout, entry);
    debug.entries.push_back(std::move(entry));
  }
  return debug;
}

// A directory of size 0 counts as absent and is no problem. One that cannot be found in the file
// has its reason noted by DirectoryBytes, and the other is still read.
void ReadDirectories(const FileBytes& file, DataDirectoryLayout relocations, DataDirectoryLayout debug,
                     ImageLayout& layout) {
  if (relocations.size != 0) {
    const std::span<const uint8_t> bytes = DirectoryBytes(file, layout, relocations, "base relocation", layout.problems);
    if (!bytes.empty()) layout.relocations = WalkRelocations(bytes, relocations, layout.problems);
  }
  if (debug.size != 0) {
    const std::span<const uint8_t> bytes = DirectoryBytes(file, layout, debug, "debug", layout.problems);
    if (!bytes.empty()) layout.debug = ReadDebugEntries(file, layout, bytes, debug);
  }
}

DataDirectoryLayout Directory(const EFI_IMAGE_DATA_DIRECTORY& entry) {
  return {entry.VirtualAddress.get(), entry.Size.get()};
}

void ReadTe(const FileBytes& file, ImageLayout& layout) {
  const auto* te = file.At<EFI_TE_IMAGE_HEADER>(layout.header_offset);
  if (te == nullptr) {
    layout.problems.push_back("the file ends at byte " + std::to_string(file.size()) + ", inside the 40-byte TE header");
    return;
  }
  // The format and stripped size must be set before the directories are read, because RvaMap and
  // PdbPath work out the TE shift from them.
  layout.format = ImageFormat::kTe;
  layout.machine = te->Machine.get();
  layout.subsystem = te->Subsystem;
  layout.stripped_size = te->StrippedSize.get();
  layout.image_base = te->ImageBase.get();
  layout.entry_point_rva = te->AddressOfEntryPoint.get();
  // A TE header has no field for the section alignment, so a constant takes its place.
  layout.section_alignment = kTeSectionAlignment;
  // The section table follows the TE header directly, with no optional header between them.
  ReadSections(file, uint64_t{layout.header_offset} + kTeHeaderSize, te->NumberOfSections, layout);
  // A TE header carries just two directories: base relocations first, then debug.
  ReadDirectories(file, Directory(te->DataDirectory[0]), Directory(te->DataDirectory[1]), layout);
}

// The optional-header fields the layout shows, read in the layout that
// Magic names, as the PE/COFF format has it.
template <typename Headers>
void ReadOptionalHeader(const FileBytes& file, const Headers& headers, uint64_t optional_size, ImageLayout& layout) {
  layout.image_base = headers.ImageBase.get();
  layout.entry_point_rva = headers.AddressOfEntryPoint.get();
  layout.size_of_image = headers.SizeOfImage.get();
  layout.size_of_headers = headers.SizeOfHeaders.get();
  layout.section_alignment = headers.SectionAlignment.get();
  layout.subsystem = headers.Subsystem.get();
  // Directories count only where both NumberOfRvaAndSizes and the optional
  // header's size hold them.
  constexpr uint64_t kDirectoriesAt = offsetof(Headers, DataDirectory) - sizeof(PeFileHeaders);
  // The directories start 112 bytes into a PE32+ optional header. A size of 160 leaves room for
  // (160 - 112) / 8 = 6 of them: base relocations, at index 5, are read, and debug, at index 6, is
  // not. The comparison keeps a shorter header from wrapping the subtraction.
  const uint64_t room = optional_size > kDirectoriesAt ? (optional_size - kDirectoriesAt) / 8 : 0;
  // NumberOfRvaAndSizes comes from the file and may be any 32-bit number; 16 is the most the PE
  // format defines.
  const uint64_t count = std::min<uint64_t>({headers.NumberOfRvaAndSizes.get(), room, 16});
  DataDirectoryLayout relocations;
  DataDirectoryLayout debug;
  if (count > IMAGE_DIRECTORY_ENTRY_BASERELOC) relocations = Directory(headers.DataDirectory[IMAGE_DIRECTORY_ENTRY_BASERELOC]);
  if (count > IMAGE_DIRECTORY_ENTRY_DEBUG) debug = Directory(headers.DataDirectory[IMAGE_DIRECTORY_ENTRY_DEBUG]);
  ReadDirectories(file, relocations, debug, layout);
}

void ReadPe(const FileBytes& file, ImageLayout& layout) {
  const uint64_t at = layout.header_offset;
  const auto* pe = file.At<PeFileHeaders>(at);
  if (pe == nullptr) {
    layout.problems.push_back("the file ends at byte " + std::to_string(file.size()) + ", inside the PE file header");
    return;
  }
  layout.machine = pe->Machine.get();
  layout.characteristics = pe->Characteristics.get();
  const uint64_t optional_size = pe->SizeOfOptionalHeader.get();
  const std::span<const uint8_t> magic = file.Piece(at + sizeof(PeFileHeaders), 2);
  // A file that ends before Magic gives 0, which falls through to kPeOtherMagic below.
  layout.magic = magic.empty() ? 0 : ReadLe16(magic.data());
  layout.format = layout.magic == IMAGE_NT_OPTIONAL_HDR32_MAGIC   ? ImageFormat::kPe32
                  : layout.magic == IMAGE_NT_OPTIONAL_HDR64_MAGIC ? ImageFormat::kPe32Plus
                                                                  : ImageFormat::kPeOtherMagic;
  // The sections first: the directories are found through them.
  ReadSections(file, at + sizeof(PeFileHeaders) + optional_size, pe->NumberOfSections.get(), layout);
  // The string table's offset is worked out in 64 bits, since the product can exceed 32: a symbol
  // table at 4096 with 10 symbols puts it at 4096 + 180 = 4276. This must follow ReadSections,
  // whose names it replaces in place.
  ResolveLongNames(file, uint64_t{pe->PointerToSymbolTable.get()} + uint64_t{pe->NumberOfSymbols.get()} * kSymbolSize,
                   pe->PointerToSymbolTable.get() != 0, layout);
  const char* cut = "the file ends inside the optional header";
  if (layout.format == ImageFormat::kPe32) {
    // The whole header record must fit in the file before any field of it is read; otherwise the
    // layout keeps its sections and gains a problem.
    if (const auto* headers = file.At<PeHeaders32>(at)) ReadOptionalHeader(file, *headers, optional_size, layout);
    else layout.problems.push_back(cut);
  } else if (layout.format == ImageFormat::kPe32Plus) {
    if (const auto* headers = file.At<PeHeaders64>(at)) ReadOptionalHeader(file, *headers, optional_size, layout);
    else layout.problems.push_back(cut);
  } else {
    // Without a known Magic the place of the later fields is unknown, so no directories are read,
    // but the sections above are kept.
    layout.problems.push_back("the optional header's Magic is " + Hex(layout.magic) +
                              ", neither PE32 (0x10B) nor PE32+ (0x20B)");
  }
}

// Only single bits are listed. The section alignment in bits 20 to 23 is a number rather than a
// set of flags, so it has no row.
constexpr FlagName kSectionFlags[] = {
    {0x00000008, "IMAGE_SCN_TYPE_NO_PAD", "no padding"},
    {0x00000020, "IMAGE_SCN_CNT_CODE", "code"},
    {0x00000040, "IMAGE_SCN_CNT_INITIALIZED_DATA", "initialized data"},
    {0x00000080, "IMAGE_SCN_CNT_UNINITIALIZED_DATA", "uninitialized data"},
    {0x00000200, "IMAGE_SCN_LNK_INFO", "linker information"},
    {0x00000800, "IMAGE_SCN_LNK_REMOVE", "removed at link time"},
    {0x00001000, "IMAGE_SCN_LNK_COMDAT", "COMDAT"},
    {0x00008000, "IMAGE_SCN_GPREL", "global-pointer relative"},
    {0x01000000, "IMAGE_SCN_LNK_NRELOC_OVFL", "extended relocations"},
    {0x02000000, "IMAGE_SCN_MEM_DISCARDABLE", "discardable"},
    {0x04000000, "IMAGE_SCN_MEM_NOT_CACHED", "not cached"},
    {0x08000000, "IMAGE_SCN_MEM_NOT_PAGED", "not paged"},
    {0x10000000, "IMAGE_SCN_MEM_SHARED", "shared"},
    {0x20000000, "IMAGE_SCN_MEM_EXECUTE", "execute"},
    {0x40000000, "IMAGE_SCN_MEM_READ", "read"},
    {0x80000000, "IMAGE_SCN_MEM_WRITE", "write"},
};

constexpr FlagName kFileFlags[] = {
    {0x0001, "IMAGE_FILE_RELOCS_STRIPPED", "relocations stripped"},
    {0x0002, "IMAGE_FILE_EXECUTABLE_IMAGE", "executable"},
    {0x0004, "IMAGE_FILE_LINE_NUMS_STRIPPED", "line numbers stripped"},
    {0x0008, "IMAGE_FILE_LOCAL_SYMS_STRIPPED", "local symbols stripped"},
    {0x0020, "IMAGE_FILE_LARGE_ADDRESS_AWARE", "large address aware"},
    {0x0100, "IMAGE_FILE_32BIT_MACHINE", "32-bit machine"},
    {0x0200, "IMAGE_FILE_DEBUG_STRIPPED", "debug information stripped"},
    {0x1000, "IMAGE_FILE_SYSTEM", "system file"},
    {0x2000, "IMAGE_FILE_DLL", "DLL"},
};

}  // namespace

// `why` is written only when no layout is given. A layout that is returned may still be
// incomplete, so callers should look at its `problems` too.
std::optional<ImageLayout> ReadImageLayout(std::span<const uint8_t> file_bytes, std::string& why) {
  const FileBytes file(file_bytes);
  ImageLayout layout;
  // The PE offset field is read only behind a DOS signature and a whole DOS header. A TE file has
  // neither and keeps the layout's initial header offset.
  if (file.Fits(0, kDosHeaderSize) && ReadLe16(file_bytes.data()) == kDosSignature) {
    layout.header_offset = ReadLe32(file_bytes.data() + kDosPeOffsetField);
  }
  // Four bytes are asked for at once, so a file with fewer left gives an empty span, and neither
  // signature test can then match.
  const std::span<const uint8_t> signature = file.Piece(layout.header_offset, 4);
  if (signature.size() >= 2 && ReadLe16(signature.data()) == kTeSignature) {
    ReadTe(file, layout);
    return layout;
  }
  if (signature.size() == 4 && ReadLe32(signature.data()) == kPeSignature) {
    ReadPe(file, layout);
    return layout;
  }
  why = signature.empty() ? "the headers would start at byte " + std::to_string(layout.header_offset) +
                                ", but the file ends at byte " + std::to_string(file.size())
                          : "neither a PE signature nor a TE header at byte " + std::to_string(layout.header_offset);
  return std::nullopt;
}

// Applies the same TE shift as RvaMap. The result is not checked against the file and can be
// negative: with 440 bytes stripped, raw pointer 300 gives 300 - 400 = -100.
int64_t SectionFileOffset(const ImageLayout& layout, const SectionLayout& section) {
  const int64_t shift = layout.format == ImageFormat::kTe ? int64_t{kTeHeaderSize} - layout.stripped_size : 0;
  return int64_t{section.raw_pointer} + shift;
}

const char* FormatName(ImageFormat format) {
  switch (format) {
    case ImageFormat::kPe32: return "PE32";
    case ImageFormat::kPe32Plus: return "PE32+";
    case ImageFormat::kPeOtherMagic: return "PE";
    case ImageFormat::kTe: return "TE";
  }
  // Reached only by a value outside the enumeration. The switch has no default, so a compiler can
  // warn when a new format is not handled.
  return "PE";
}

// An unknown machine gives an empty string, unlike RelocationTypeName and DebugTypeName, which
// spell out the number; callers must allow for that.
std::string MachineName(uint16_t machine) {
  switch (machine) {
    case 0x014C: return "i386";
    case 0x0200: return "IA64";
    case 0x0EBC: return "EBC";
    case 0x8664: return "x64";
    case 0x01C0: return "ARM";
    case 0x01C4: return "ARM Thumb-2";
    case 0xAA64: return "ARM64";
    case 0x5032: return "RISC-V 32";
    case 0x5064: return "RISC-V 64";
    case 0x6232: return "LoongArch 32";
    case 0x6264: return "LoongArch 64";
    default: return "";
  }
}

std::string SubsystemName(uint16_t subsystem) {
  switch (subsystem) {
    case 1: return "native";
    case 2: return "Windows GUI";
    case 3: return "Windows console";
    case 9: return "Windows CE";
    case 10: return "EFI application";
    case 11: return "EFI boot service driver";
    case 12: return "EFI runtime driver";
    case 13: return "EFI ROM";
    case 14: return "Xbox";
    case 16: return "Windows boot application";
    default: return "";
  }
}

std::string RelocationTypeName(unsigned type) {
  static constexpr const char* kNames[] = {"ABSOLUTE", "HIGH", "LOW", "HIGHLOW", "HIGHADJ"};
  // The test also bounds the array index. Types such as 5, 7 and 8 mean different things on
  // different machines, so they are given by number, as in "type 7".
  if (type < 5) return kNames[type];
  if (type == 10) return "DIR64";
  return "type " + std::to_string(type);
}

std::string DebugTypeName(uint32_t type) {
  switch (type) {
    case 1: return "COFF";
    case 2: return "CodeView";
    case 3: return "FPO";
    case 4: return "Misc";
    case 5: return "Exception";
    case 6: return "Fixup";
    case 7: return "OmapToSrc";
    case 8: return "OmapFromSrc";
    case 9: return "Borland";
    case 11: return "CLSID";
    case 12: return "VCFeature";
    case 13: return "POGO";
    case 14: return "ILTCG";
    case 15: return "MPX";
    case 16: return "Repro";
    case 20: return "ExtendedDLLCharacteristics";
    default: return "type " + std::to_string(type);
  }
}

// The spans view constant tables that last as long as the program, so callers may keep them.
std::span<const FlagName> SectionFlags() { return kSectionFlags; }
std::span<const FlagName> FileFlags() { return kFileFlags; }

}  // namespace baton
