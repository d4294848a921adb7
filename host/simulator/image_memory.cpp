/*
 * Reads the section table out of a loaded image's headers and turns it into page permissions.
 * LoadedSections locates the table for a TE or PE image and lists the sections by memory offset;
 * InCode and ProtectSections then work from that list alone.
 */
#include "host/simulator/image_memory.h"

#include <sys/mman.h>

#include "common/bytes.h"
#include "image/pe_format.h"

namespace baton::sim {

namespace {

struct SectionTable {
  uint64_t offset;  // of the first section header in the loaded image
  uint64_t count;
  int64_t shift;    // memory offset of RVA r is r + shift (TE: 40 - StrippedSize)
};

bool FindSectionTable(std::span<const uint8_t> memory, const ImageContext& context, SectionTable& table) {
  const ByteRange range{0, memory.size()};
  if (context.is_te != 0) {
    if (!range.Fits(0, sizeof(EFI_TE_IMAGE_HEADER))) return false;
    const auto* te = reinterpret_cast<const EFI_TE_IMAGE_HEADER*>(memory.data());
    // A TE image lost `StrippedSize` bytes of headers and gained a 40-byte one, so its sections
    // sit lower than their RVAs. With 512 bytes stripped the shift is -472, and RVA 4096 lies at
    // offset 3624.
    table = {kTeHeaderSize, te->NumberOfSections, int64_t{kTeHeaderSize} - te->StrippedSize.get()};
    return true;
  }
  if (!range.Fits(context.pe_header_offset, sizeof(PeFileHeaders))) return false;
  const auto* file = reinterpret_cast<const PeFileHeaders*>(memory.data() + context.pe_header_offset);
  table = {uint64_t{context.pe_header_offset} + sizeof(PeFileHeaders) + file->SizeOfOptionalHeader.get(),
           file->NumberOfSections.get(), 0};
  return true;
}

}  // namespace

std::vector<LoadedSection> LoadedSections(std::span<const uint8_t> memory, const ImageContext& context) {
  std::vector<LoadedSection> sections;
  SectionTable table{};
  if (!FindSectionTable(memory, context, table)) return sections;
  const ByteRange range{0, memory.size()};
  for (uint64_t k = 0; k < table.count; ++k) {
    const uint64_t at = table.offset + k * sizeof(EFI_IMAGE_SECTION_HEADER);
    // Later headers lie higher still, so the first one that does not fit ends the walk.
    if (!range.Fits(at, sizeof(EFI_IMAGE_SECTION_HEADER))) break;
    const auto* header = reinterpret_cast<const EFI_IMAGE_SECTION_HEADER*>(memory.data() + at);
    const int64_t offset = int64_t{header->VirtualAddress.get()} + table.shift;
    const uint64_t size = header->VirtualSize.get() != 0 ? header->VirtualSize.get() : header->SizeOfRawData.get();
    // The sign is tested before the cast, which would turn a negative offset into a huge one.
    if (offset < 0 || !range.Fits(static_cast<uint64_t>(offset), size)) continue;
    std::string name(reinterpret_cast<const char*>(header->Name), sizeof header->Name);
    // A name that fills the whole field has no terminating zero, hence the bounded construction
    // and the cut at the first zero, if there is one.
    name.resize(name.find('\0') == std::string::npos ? name.size() : name.find('\0'));
    sections.push_back({name, static_cast<uint64_t>(offset), size, header->Characteristics.get()});
  }
  return sections;
}

bool InCode(const std::vector<LoadedSection>& sections, uint64_t offset) {
  for (const LoadedSection& section : sections) {
    if ((section.characteristics & kSectionExecute) != 0 && section.Contains(offset)) return true;
  }
  return false;
}

void ProtectSections(PageMemory& memory, uint64_t size, const std::vector<LoadedSection>& sections) {
  const uint64_t page = PageSize();
  // Starting from PROT_READ keeps headers and gaps between sections read-only.
  std::vector<int> pages(RoundUp(size, page) / page, PROT_READ);
  for (const LoadedSection& section : sections) {
    // An empty section has no last byte, and the page range below is computed from that byte.
    if (section.size == 0) continue;
    int protection = PROT_READ;
    if ((section.characteristics & kSectionWrite) != 0) protection |= PROT_WRITE;
    if ((section.characteristics & kSectionExecute) != 0) protection |= PROT_EXEC;
    // With 4096-byte pages, offset 4096 and size 4096 touch page 1 only, since the last byte is
    // 8191. `size` must cover every listed section, or the index leaves `pages`.
    for (uint64_t p = section.offset / page; p <= (section.offset + section.size - 1) / page; ++p) {
      pages[p] |= protection;
    }
  }
  // One mprotect per run of pages with the same permissions.
  for (uint64_t first = 0; first < pages.size();) {
    uint64_t end = first + 1;
    while (end < pages.size() && pages[end] == pages[first]) ++end;
    memory.Protect(first * page, (end - first) * page, pages[first]);
    first = end;
  }
}

}  // namespace baton::sim
