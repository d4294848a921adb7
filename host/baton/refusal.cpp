/*
 * Explains in words why the loader refused an image. The error code in the loader's context picks
 * the kind of failure, and for reads, sections and relocations a helper goes over the parsed
 * layout to find the first part that fits it. The loader's own figures, such as the image size,
 * serve as the limits, so the layout and the context must belong to the same image. An empty text
 * means that no cause was found to name.
 */
#include "host/baton/refusal.h"

#include <algorithm>

#include "host/simulator/names.h"
#include "image/pe_format.h"

namespace baton::cli {

namespace {

using sim::Hex;

// " (ARM64)", or nothing for a value without a name.
std::string Named(const std::string& name) { return name.empty() ? "" : " (" + name + ")"; }

// The loader's first test of PE headers: a machine whose layout it knows,
// or else a Magic that gives it.
bool TakesMachineAndMagic(const ImageLayout& layout) {
  // Either test is enough: ARM64 is not among these machines, yet an ARM64 image with a PE32+
  // Magic passes. The subsystem and alignment are not looked at here.
  const bool known_machine = layout.machine == IMAGE_FILE_MACHINE_I386 || layout.machine == IMAGE_FILE_MACHINE_IA64 ||
                             layout.machine == IMAGE_FILE_MACHINE_AMD64;
  return known_machine || layout.format == ImageFormat::kPe32 || layout.format == ImageFormat::kPe32Plus;
}

// How many of a section's bytes LoadImage reads from the file.
uint64_t BytesRead(const SectionLayout& section) {
  // The smaller of the two sizes, except that a virtual size of 0 means the raw size. Virtual
  // 0x400 with raw 0x600 gives 0x400, virtual 0x1000 with raw 0x600 gives 0x600, and virtual 0
  // with raw 0x600 gives 0x600.
  return section.virtual_size == 0 || section.virtual_size > section.raw_size ? section.raw_size : section.virtual_size;
}

std::string ReadWords(const ImageLayout& layout, uint64_t file_size) {
  for (const SectionLayout& section : layout.sections) {
    const int64_t offset = SectionFileOffset(layout, section);
    // A section with nothing to read cannot have caused a read error, whatever its file offset
    // says.
    if (section.raw_size == 0 || BytesRead(section) == 0) continue;
    if (offset < 0 || static_cast<uint64_t>(offset) >= file_size) {
      return "the file ends at byte " + std::to_string(file_size) + ", but section " + section.name + " needs " +
             std::to_string(BytesRead(section)) + " bytes at " + Hex(static_cast<uint64_t>(offset));
    }
  }
  return "";
}

// The memory the loader gives a TE image ends where its base relocation
// directory ends: a section behind that is outside the image.
std::string SectionWords(const ImageLayout& layout, const ImageContext& context) {
  // Headers that do not fit are reported ahead of any section, and for a TE image with the reason
  // its memory is so short.
  if (context.header_size > context.image_size) {
    const std::string headers = "the headers take " + std::to_string(context.header_size) + " bytes";
    if (layout.format == ImageFormat::kTe) {
      return headers + ", but a TE image's memory ends where its base relocation directory ends, here after " +
             std::to_string(context.image_size) + " bytes";
    }
    return headers + ", more than the image's " + std::to_string(context.image_size);
  }
  for (const SectionLayout& section : layout.sections) {
    // Added in 64 bits, so a large RVA and size cannot wrap round to a small end. RVA 0x3000 with
    // virtual size 0x800 and raw size 0x200 ends at 0x3800, which still fits an image of exactly
    // 0x3800 bytes.
    const uint64_t end = uint64_t{section.virtual_address} + std::max<uint64_t>(section.virtual_size, BytesRead(section));
    if (end <= context.image_size) continue;
    if (layout.format == ImageFormat::kTe) {
      return "section " + section.name + " (RVA " + Hex(section.virtual_address) + ") lies behind the end of the " +
             "base relocation directory at " + Hex(context.image_size) +
             ", where a TE image's memory ends, so it falls outside the image";
    }
    return "section " + section.name + " ends at RVA " + Hex(end) + ", beyond the image's " +
           std::to_string(context.image_size) + " bytes";
  }
  return "";
}

std::string RelocationWords(const ImageLayout& layout, const ImageContext& context) {
  // What the layout's parsing already found wrong comes first; the checks below need a relocation
  // directory to look at and give an empty text without one.
  if (!layout.problems.empty()) return layout.problems.front();
  if (!layout.relocations) return "";
  const uint64_t directory_end = uint64_t{layout.relocations->directory.rva} + layout.relocations->directory.size;
  if (directory_end > context.image_size) {
    return "the base relocation directory ends at RVA " + Hex(directory_end) + ", beyond the image's " +
           std::to_string(context.image_size) + " bytes";
  }
  for (const RelocationBlock& block : layout.relocations->blocks) {
    // The same as page_rva >= image_size, so a last page that is only partly inside passes. In an
    // image of 0x2800 bytes, page 0x2000 gives 0x3000 against 0x37FF and passes, while page 0x3000
    // gives 0x4000 and is reported.
    if (uint64_t{block.page_rva} + 0x1000 > context.image_size + 0xFFF) {
      return "the base relocation block for page " + Hex(block.page_rva) + " lies beyond the image's " +
             std::to_string(context.image_size) + " bytes";
    }
  }
  return "";
}

}  // namespace

std::string RefusalWords(LoaderStep step, const ImageLayout* layout, const std::string& not_image,
                         const ImageContext& context, uint64_t file_size) {
  // Without a layout there is nothing to look through, so the caller's own words are returned; the
  // cases below all rely on the pointer.
  if (layout == nullptr) return not_image;
  switch (context.error_code) {
    case IMAGE_ERR_NONE:
      // Inspection can refuse an image without setting an error code; the machine is then named as
      // the cause. At other steps no error gives no words.
      if (step == LoaderStep::kInspect) {
        return "machine " + Hex(layout->machine) + Named(MachineName(layout->machine)) +
               " is not one this loader takes: i386 (0x14C), x64 (0x8664) or EBC (0xEBC)";
      }
      return "";
    case IMAGE_ERR_HEADER:
      // One code covers two causes. When the machine and Magic pass the first test, the words
      // blame the alignment; a TE image has no Magic to go by and takes the machine message.
      if (layout->format != ImageFormat::kTe && TakesMachineAndMagic(*layout)) {
        return "the section alignment " + Hex(context.section_alignment) + " is not a power of two";
      }
      return "machine " + Hex(layout->machine) + " with Magic " + Hex(layout->magic) +
             " is neither a machine this loader knows nor a PE32 or PE32+ optional header";
    case IMAGE_ERR_SUBSYSTEM:
      // The step decides what this code means: while loading, it is about stripped relocations of
      // a runtime driver; at other steps, about the subsystem number itself.
      if (step == LoaderStep::kLoad) {
        return "it is a runtime driver whose relocations are stripped, which cannot be moved to run-time memory";
      }
      return "subsystem " + std::to_string(layout->subsystem) + Named(SubsystemName(layout->subsystem)) +
             " is not one of the EFI subsystems, 10 to 13";
    case IMAGE_ERR_READ: return ReadWords(*layout, file_size);
    case IMAGE_ERR_SECTION: return SectionWords(*layout, context);
    case IMAGE_ERR_RELOC: return RelocationWords(*layout, context);
    case IMAGE_ERR_SIZE:
      return "the memory given is " + std::to_string(context.image_size) + " bytes, and the image needs " +
             std::to_string(layout->format == ImageFormat::kTe ? context.image_size : layout->size_of_image);
    default: return "";
  }
}

}  // namespace baton::cli
