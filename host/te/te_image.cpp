/*
 * Converts a PE file held in memory into a TE file, or gives the reason it cannot. Bounds checks
 * come in stages, each one covering the bytes that the next reads need. Values that TE stores in
 * narrower fields are range-checked before the new header is filled. The result is that header
 * followed by the input from its section table on, unchanged.
 */
#include "host/te/te_image.h"

#include "image/pe_format.h"

namespace baton {

namespace {

// Subtracts rather than adding offset and length, so a huge value cannot wrap past the test. A
// length of 0 passes even at the end of the file.
bool Holds(const std::vector<uint8_t>& file, uint64_t offset, uint64_t length) {
  return offset <= file.size() && file.size() - offset >= length;
}

TeConversion Refuse(std::string reason) { return {{}, std::move(reason)}; }

}  // namespace

TeConversion ConvertPeToTe(const std::vector<uint8_t>& file) {
  if (!Holds(file, 0, kDosHeaderSize)) return Refuse("file shorter than an MS-DOS header");
  // Stays 0 without an MS-DOS signature, so a file that starts directly with its PE headers is
  // accepted too.
  uint64_t pe_offset = 0;
  if (ReadLe16(file.data()) == kDosSignature) pe_offset = ReadLe32(file.data() + kDosPeOffsetField);
  // Checks only as far as Magic, because Magic selects the layout that tells how long the fixed
  // part is.
  if (!Holds(file, pe_offset, offsetof(PeHeaders32, Magic) + sizeof(Le16))) {
    return Refuse("file too short for its PE headers");
  }
  const uint8_t* pe = file.data() + pe_offset;
  const auto* headers = reinterpret_cast<const PeHeaders32*>(pe);
  if (headers->File.Signature.get() != kPeSignature) return Refuse("no PE signature");
  const uint16_t magic = headers->Magic.get();
  if (magic != IMAGE_NT_OPTIONAL_HDR32_MAGIC && magic != IMAGE_NT_OPTIONAL_HDR64_MAGIC) {
    return Refuse("unknown optional header Magic");
  }
  const PeLayout& layout = magic == IMAGE_NT_OPTIONAL_HDR32_MAGIC ? kPe32Layout : kPe32PlusLayout;
  if (!Holds(file, pe_offset, layout.FixedPartSize())) return Refuse("optional header cut short");

  // For PE headers at 0x80 and a 0xF0-byte optional header: 0x80 + 0x18 + 0xF0 = 0x188.
  const uint64_t stripped = pe_offset + sizeof(PeFileHeaders) + headers->File.SizeOfOptionalHeader.get();
  const uint16_t sections = headers->File.NumberOfSections.get();
  const uint16_t subsystem = headers->Subsystem.get();
  if (sections > 0xFF) return Refuse("more than 255 sections");
  if (subsystem > 0xFF) return Refuse("subsystem above 255");
  if (stripped > 0xFFFF) return Refuse("section table beyond 64 KiB");
  if (!Holds(file, stripped, uint64_t{sections} * sizeof(EFI_IMAGE_SECTION_HEADER))) {
    return Refuse("section table cut short");
  }

  EFI_TE_IMAGE_HEADER te = {};
  te.Signature.set(kTeSignature);
  te.Machine.set(headers->File.Machine.get());
  te.NumberOfSections = static_cast<uint8_t>(sections);
  te.Subsystem = static_cast<uint8_t>(subsystem);
  te.StrippedSize.set(static_cast<uint16_t>(stripped));
  te.AddressOfEntryPoint.set(headers->AddressOfEntryPoint.get());
  te.BaseOfCode.set(headers->BaseOfCode.get());
  // The TE header takes the place of the stripped bytes, so when the
  // image's RVAs lie where it was linked, the header sits StrippedSize - 40
  // bytes above the PE image base: that address is the TE image base.
  te.ImageBase.set(layout.ImageBase(pe) + stripped - kTeHeaderSize);
  // TE keeps two data directories: base relocation and debug.
  const uint32_t directory_count = ReadLe32(pe + layout.number_of_rva_and_sizes);
  const uint32_t kept[2] = {IMAGE_DIRECTORY_ENTRY_BASERELOC, IMAGE_DIRECTORY_ENTRY_DEBUG};
  for (int i = 0; i < 2; ++i) {
    // The count must exceed the index: with 6 directories, relocation (5) is copied and debug (6)
    // stays zero.
    if (directory_count <= kept[i]) continue;
    if (!Holds(file, pe_offset, layout.DirectoryEnd(kept[i]))) return Refuse("data directories cut short");
    const EFI_IMAGE_DATA_DIRECTORY* directory = layout.Directory(pe, kept[i]);
    te.DataDirectory[i].VirtualAddress.set(directory->VirtualAddress.get());
    te.DataDirectory[i].Size.set(directory->Size.get());
  }

  TeConversion result;
  const auto* header_bytes = reinterpret_cast<const uint8_t*>(&te);
  result.image.assign(header_bytes, header_bytes + sizeof(te));
  // The section table check above keeps this start within the file, even with no sections.
  result.image.insert(result.image.end(), file.begin() + static_cast<std::ptrdiff_t>(stripped), file.end());
  return result;
}

}  // namespace baton
