// Layouts of the PE/COFF and TE headers the image loader reads, and the rule
// that picks a PE image's optional-header layout.  Used by image/ and by the
// host tools that read or write such headers; the loader's own helpers live
// in image/loader_internal.h.
//
// All records are made of little-endian byte-array fields (alignment 1), so
// they may be laid over any address of a loaded image or a local buffer.
#pragma once

#include "common/bytes.h"
#include "common/efi.h"

inline constexpr uint16_t kDosSignature = 0x5A4D;       // "MZ"
inline constexpr uint32_t kDosPeOffsetField = 0x3C;     // u32: file offset of the PE signature
inline constexpr uint32_t kDosHeaderSize = 64;
inline constexpr uint32_t kPeSignature = 0x00004550;    // "PE\0\0"
inline constexpr uint16_t kTeSignature = 0x5A56;        // "VZ"

inline constexpr uint16_t IMAGE_FILE_MACHINE_I386 = 0x014C;
inline constexpr uint16_t IMAGE_FILE_MACHINE_IA64 = 0x0200;
inline constexpr uint16_t IMAGE_FILE_MACHINE_EBC = 0x0EBC;
inline constexpr uint16_t IMAGE_FILE_MACHINE_AMD64 = 0x8664;
inline constexpr uint16_t IMAGE_NT_OPTIONAL_HDR32_MAGIC = 0x010B;
inline constexpr uint16_t IMAGE_NT_OPTIONAL_HDR64_MAGIC = 0x020B;
inline constexpr uint16_t IMAGE_FILE_RELOCS_STRIPPED = 0x0001;
inline constexpr uint32_t IMAGE_DEBUG_TYPE_CODEVIEW = 2;
inline constexpr uint32_t IMAGE_DIRECTORY_ENTRY_BASERELOC = 5;
inline constexpr uint32_t IMAGE_DIRECTORY_ENTRY_DEBUG = 6;

inline constexpr uint32_t kCodeViewNb10 = 0x3031424E;  // "NB10"
inline constexpr uint32_t kCodeViewRsds = 0x53445352;  // "RSDS"
inline constexpr uint32_t kNb10NameOffset = 16;
inline constexpr uint32_t kRsdsNameOffset = 24;

// A TE image's sections start this far from the image base.
inline constexpr uint32_t kTeHeaderSize = 40;
inline constexpr uint32_t kTeSectionAlignment = 0x1000;

struct EFI_IMAGE_DATA_DIRECTORY {
  Le32 VirtualAddress;
  Le32 Size;
};

// The PE signature and the COFF file header; both optional-header layouts
// start behind them.
struct PeFileHeaders {
  Le32 Signature;
  Le16 Machine;
  Le16 NumberOfSections;
  Le32 TimeDateStamp;
  Le32 PointerToSymbolTable;
  Le32 NumberOfSymbols;
  Le16 SizeOfOptionalHeader;
  Le16 Characteristics;
};

struct PeHeaders32 {
  PeFileHeaders File;
  Le16 Magic;
  uint8_t LinkerVersion[2];
  Le32 SizeOfCode;
  Le32 SizeOfInitializedData;
  Le32 SizeOfUninitializedData;
  Le32 AddressOfEntryPoint;
  Le32 BaseOfCode;
  Le32 BaseOfData;
  Le32 ImageBase;
  Le32 SectionAlignment;
  Le32 FileAlignment;
  uint8_t Versions[12];
  Le32 Win32VersionValue;
  Le32 SizeOfImage;
  Le32 SizeOfHeaders;
  Le32 CheckSum;
  Le16 Subsystem;
  Le16 DllCharacteristics;
  Le32 StackAndHeap[4];
  Le32 LoaderFlags;
  Le32 NumberOfRvaAndSizes;
  EFI_IMAGE_DATA_DIRECTORY DataDirectory[16];
};

struct PeHeaders64 {
  PeFileHeaders File;
  Le16 Magic;
  uint8_t LinkerVersion[2];
  Le32 SizeOfCode;
  Le32 SizeOfInitializedData;
  Le32 SizeOfUninitializedData;
  Le32 AddressOfEntryPoint;
  Le32 BaseOfCode;
  Le64 ImageBase;
  Le32 SectionAlignment;
  Le32 FileAlignment;
  uint8_t Versions[12];
  Le32 Win32VersionValue;
  Le32 SizeOfImage;
  Le32 SizeOfHeaders;
  Le32 CheckSum;
  Le16 Subsystem;
  Le16 DllCharacteristics;
  Le64 StackAndHeap[4];
  Le32 LoaderFlags;
  Le32 NumberOfRvaAndSizes;
  EFI_IMAGE_DATA_DIRECTORY DataDirectory[16];
};

struct EFI_TE_IMAGE_HEADER {
  Le16 Signature;
  Le16 Machine;
  uint8_t NumberOfSections;
  uint8_t Subsystem;
  Le16 StrippedSize;
  Le32 AddressOfEntryPoint;
  Le32 BaseOfCode;
  Le64 ImageBase;
  EFI_IMAGE_DATA_DIRECTORY DataDirectory[2];  // 0: base relocation, 1: debug
};

struct EFI_IMAGE_SECTION_HEADER {
  uint8_t Name[8];
  Le32 VirtualSize;
  Le32 VirtualAddress;
  Le32 SizeOfRawData;
  Le32 PointerToRawData;
  Le32 PointerToRelocations;
  Le32 PointerToLinenumbers;
  Le16 NumberOfRelocations;
  Le16 NumberOfLinenumbers;
  Le32 Characteristics;
};

struct EFI_IMAGE_DEBUG_DIRECTORY_ENTRY {
  Le32 Characteristics;
  Le32 TimeDateStamp;
  Le16 MajorVersion;
  Le16 MinorVersion;
  Le32 Type;
  Le32 SizeOfData;
  Le32 AddressOfRawData;
  Le32 PointerToRawData;
};

// The header window: the PE signature, the file header and a whole PE32+
// optional header with 16 data directories.
inline constexpr uint32_t kHeaderWindowSize = 264;

static_assert(sizeof(PeFileHeaders) == 24);
static_assert(offsetof(PeFileHeaders, Machine) == 0x04);
static_assert(offsetof(PeFileHeaders, NumberOfSections) == 0x06);
static_assert(offsetof(PeFileHeaders, SizeOfOptionalHeader) == 0x14);
static_assert(offsetof(PeFileHeaders, Characteristics) == 0x16);
static_assert(offsetof(PeHeaders32, Magic) == 0x18);
static_assert(offsetof(PeHeaders32, AddressOfEntryPoint) == 0x28);
static_assert(offsetof(PeHeaders32, ImageBase) == 0x34);
static_assert(offsetof(PeHeaders32, SectionAlignment) == 0x38);
static_assert(offsetof(PeHeaders32, SizeOfImage) == 0x50);
static_assert(offsetof(PeHeaders32, SizeOfHeaders) == 0x54);
static_assert(offsetof(PeHeaders32, Subsystem) == 0x5C);
static_assert(offsetof(PeHeaders32, NumberOfRvaAndSizes) == 0x74);
static_assert(offsetof(PeHeaders32, DataDirectory[5]) == 0xA0);
static_assert(offsetof(PeHeaders32, DataDirectory[6]) == 0xA8);
static_assert(sizeof(PeHeaders32) == 248);
static_assert(offsetof(PeHeaders64, Magic) == 0x18);
static_assert(offsetof(PeHeaders64, AddressOfEntryPoint) == 0x28);
static_assert(offsetof(PeHeaders64, ImageBase) == 0x30);
static_assert(offsetof(PeHeaders64, SectionAlignment) == 0x38);
static_assert(offsetof(PeHeaders64, SizeOfImage) == 0x50);
static_assert(offsetof(PeHeaders64, SizeOfHeaders) == 0x54);
static_assert(offsetof(PeHeaders64, Subsystem) == 0x5C);
static_assert(offsetof(PeHeaders64, NumberOfRvaAndSizes) == 0x84);
static_assert(offsetof(PeHeaders64, DataDirectory[5]) == 0xB0);
static_assert(offsetof(PeHeaders64, DataDirectory[6]) == 0xB8);
static_assert(sizeof(PeHeaders64) == kHeaderWindowSize);
static_assert(sizeof(EFI_TE_IMAGE_HEADER) == kTeHeaderSize);
static_assert(offsetof(EFI_TE_IMAGE_HEADER, StrippedSize) == 6);
static_assert(offsetof(EFI_TE_IMAGE_HEADER, AddressOfEntryPoint) == 8);
static_assert(offsetof(EFI_TE_IMAGE_HEADER, BaseOfCode) == 12);
static_assert(offsetof(EFI_TE_IMAGE_HEADER, ImageBase) == 16);
static_assert(offsetof(EFI_TE_IMAGE_HEADER, DataDirectory[0]) == 24);
static_assert(offsetof(EFI_TE_IMAGE_HEADER, DataDirectory[1]) == 32);
static_assert(sizeof(EFI_IMAGE_SECTION_HEADER) == 40);
static_assert(offsetof(EFI_IMAGE_SECTION_HEADER, VirtualSize) == 8);
static_assert(offsetof(EFI_IMAGE_SECTION_HEADER, VirtualAddress) == 12);
static_assert(offsetof(EFI_IMAGE_SECTION_HEADER, SizeOfRawData) == 16);
static_assert(offsetof(EFI_IMAGE_SECTION_HEADER, PointerToRawData) == 20);
static_assert(sizeof(EFI_IMAGE_DEBUG_DIRECTORY_ENTRY) == 28);
static_assert(offsetof(EFI_IMAGE_DEBUG_DIRECTORY_ENTRY, Type) == 12);
static_assert(offsetof(EFI_IMAGE_DEBUG_DIRECTORY_ENTRY, SizeOfData) == 16);
static_assert(offsetof(EFI_IMAGE_DEBUG_DIRECTORY_ENTRY, AddressOfRawData) == 20);
static_assert(offsetof(EFI_IMAGE_DEBUG_DIRECTORY_ENTRY, PointerToRawData) == 24);

// Where the fields that differ between the two optional-header layouts lie,
// counted from the PE signature.  Every other field the loader uses sits at
// the same offset in both.
struct PeLayout {
  uint32_t image_base;
  bool wide_image_base;  // u64 (PE32+) rather than u32 (PE32)
  uint32_t number_of_rva_and_sizes;
  uint32_t data_directories;

  // Bytes from the PE signature up to the end of `NumberOfRvaAndSizes`,
  // and up to the end of data directory `index`.
  constexpr uint32_t FixedPartSize() const { return number_of_rva_and_sizes + 4; }
  constexpr uint32_t DirectoryEnd(uint32_t index) const {
    return data_directories + (index + 1) * sizeof(EFI_IMAGE_DATA_DIRECTORY);
  }
  uint64_t ImageBase(const uint8_t* pe) const {
    return wide_image_base ? ReadLe64(pe + image_base) : ReadLe32(pe + image_base);
  }
  const EFI_IMAGE_DATA_DIRECTORY* Directory(const uint8_t* pe, uint32_t index) const {
    return reinterpret_cast<const EFI_IMAGE_DATA_DIRECTORY*>(
        pe + data_directories + index * sizeof(EFI_IMAGE_DATA_DIRECTORY));
  }
};

inline constexpr PeLayout kPe32Layout = {offsetof(PeHeaders32, ImageBase), false,
                                         offsetof(PeHeaders32, NumberOfRvaAndSizes),
                                         offsetof(PeHeaders32, DataDirectory)};
inline constexpr PeLayout kPe32PlusLayout = {offsetof(PeHeaders64, ImageBase), true,
                                             offsetof(PeHeaders64, NumberOfRvaAndSizes),
                                             offsetof(PeHeaders64, DataDirectory)};
static_assert(kPe32PlusLayout.DirectoryEnd(15) == kHeaderWindowSize);

// The optional-header layout of a PE image, decided by `Machine` first and
// `Magic` second: i386 is PE32, IA64 and AMD64 are PE32+ whatever `Magic`
// says, any other machine follows `Magic` (PE32 for 0x10B, else PE32+).
const PeLayout& ChooseLayout(uint16_t machine, uint16_t magic);

// The layout of the PE headers at `pe` (the signature), which must hold at
// least the file header and `Magic`.
const PeLayout& LayoutOf(const uint8_t* pe);
