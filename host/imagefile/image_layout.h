// The headers of a PE32, PE32+ or TE file as an engineer reads them: the
// format, machine and subsystem, the linked image base and entry point,
// the section table, the base relocation directory walked block by block,
// and the debug directory with its CodeView PDB path.
//
// Read from the file's bytes alone, apart from the image loader, so that a
// tool can show the two side by side.  Every offset and length from the
// file is checked against the file before it is used; what cannot be read
// is said in `problems`, and everything before it is kept.  An RVA is
// found in the file through the section that holds it in its raw data (or
// in the headers, below the first section); in a TE file a PE file offset
// p lies at p - StrippedSize + 40.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace baton {

enum class ImageFormat { kPe32, kPe32Plus, kPeOtherMagic, kTe };

struct SectionLayout {
  std::string name;  // the 8-byte field up to its first NUL, or the long name it refers to
  uint32_t virtual_address = 0;
  uint32_t virtual_size = 0;
  uint32_t raw_pointer = 0;  // PointerToRawData as the header holds it
  uint32_t raw_size = 0;
  uint32_t characteristics = 0;
};

// Base relocation types 0 to 15, as the top 4 bits of an entry give them.
using RelocationCounts = std::array<uint64_t, 16>;

struct RelocationBlock {
  uint32_t page_rva = 0;
  uint32_t size = 0;  // SizeOfBlock, header included
  RelocationCounts entries_by_type{};
};

struct DataDirectoryLayout {
  uint32_t rva = 0;
  uint32_t size = 0;
};

struct RelocationDirectoryLayout {
  DataDirectoryLayout directory;
  std::vector<RelocationBlock> blocks;
  RelocationCounts entries_by_type{};
};

struct DebugEntryLayout {
  uint32_t type = 0;
  uint32_t size_of_data = 0;
  uint32_t address_of_raw_data = 0;
  uint32_t pointer_to_raw_data = 0;
  std::optional<std::string> pdb_path;  // a CodeView record's (RSDS or NB10)
};

struct DebugDirectoryLayout {
  DataDirectoryLayout directory;
  std::vector<DebugEntryLayout> entries;
};

struct ImageLayout {
  ImageFormat format = ImageFormat::kPe32Plus;
  uint32_t header_offset = 0;  // of the PE signature or the TE header
  uint16_t magic = 0;          // PE only
  uint16_t machine = 0;
  uint16_t subsystem = 0;
  uint16_t characteristics = 0;  // of the PE file header; 0 for TE
  uint16_t stripped_size = 0;    // TE only
  uint64_t image_base = 0;
  uint32_t entry_point_rva = 0;
  uint32_t size_of_image = 0;    // PE only
  uint32_t size_of_headers = 0;  // PE only
  uint32_t section_alignment = 0;
  std::vector<SectionLayout> sections;
  std::optional<RelocationDirectoryLayout> relocations;  // none when the directory is empty or absent
  std::optional<DebugDirectoryLayout> debug;             // likewise
  std::vector<std::string> problems;
};

// The layout of `file`, or nothing when it holds neither a TE header nor a
// PE signature where the MS-DOS header (or offset 0) says; `why` then says
// what is there.
std::optional<ImageLayout> ReadImageLayout(std::span<const uint8_t> file, std::string& why);

// Where a section's raw data lies in this file: PointerToRawData, which a
// TE file keeps as the PE file had it, shifted by StrippedSize - 40.
int64_t SectionFileOffset(const ImageLayout& layout, const SectionLayout& section);

// "PE32", "PE32+", "PE" (a Magic of neither) or "TE".
const char* FormatName(ImageFormat format);
// The PE/COFF names of machines and subsystems a file may carry, empty for
// a value without one: "x64", "ARM64"; "EFI application", "Windows console".
std::string MachineName(uint16_t machine);
std::string SubsystemName(uint16_t subsystem);

// "ABSOLUTE", "HIGH", "LOW", "HIGHLOW", "HIGHADJ", "DIR64", else "type N".
std::string RelocationTypeName(unsigned type);
// "CodeView", "Repro", ...; else "type N".
std::string DebugTypeName(uint32_t type);

// A flag of a characteristics field: its PE/COFF name and its meaning in words.
struct FlagName {
  uint32_t bit;
  const char* name;
  const char* words;
};
std::span<const FlagName> SectionFlags();
std::span<const FlagName> FileFlags();

}  // namespace baton
