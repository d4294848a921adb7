/*
 * Turns an image file into a driver ready to be called, or throws DriverLoadError at the first
 * step that fails. LoadDriver passes one ImageContext through inspection, loading and relocation.
 * The order is fixed: the image size is checked before memory is provided, and the memory's
 * address must be in the context before the image is loaded there.
 */
#include "host/simulator/driver.h"

#include "host/imagefile/image_file.h"
#include "host/simulator/names.h"

namespace baton::sim {

namespace {

void Require(EFI_STATUS status, const ImageContext& context, const char* step) {
  if (EfiError(status)) {
    throw DriverLoadError(std::string(step) + " answered " + StatusName(status) + " (error_code " +
                          ImageErrorName(context.error_code) + ")");
  }
}

// Page memory aligned as the image asks; a TE image asks for 4 KiB.
uint64_t Alignment(const ImageContext& context) {
  const uint64_t alignment = context.section_alignment;
  if (!IsGivableAlignment(alignment)) {
    throw DriverLoadError("section alignment " + Hex(alignment) + " is not a power of two up to 2 MiB");
  }
  return alignment;
}

}  // namespace

LoadedDriver LoadDriver(const std::vector<uint8_t>& file) {
  ImageContext context = baton::ContextForFile(file);
  Require(InspectImage(nullptr, &context), context, "InspectImage");
  if (context.image_size == 0 || context.image_size > (uint64_t{1} << 30)) {
    throw DriverLoadError("image size " + Hex(context.image_size) + " is not one to provide memory for");
  }
  PageMemory memory(context.image_size, Alignment(context));
  context.base_address = memory.address();
  Require(LoadImage(nullptr, &context), context, "LoadImage");
  Require(RelocateImage(nullptr, &context), context, "RelocateImage");
  std::vector<LoadedSection> sections = LoadedSections({memory.data(), context.image_size}, context);
  // The base comparison comes first because the subtraction is unsigned: an entry point below the
  // base would wrap to a huge RVA.
  if (context.entry_point < memory.address() || !InCode(sections, context.entry_point - memory.address())) {
    throw DriverLoadError("the entry point " + Hex(context.entry_point) + " lies in no code section of the image");
  }
  // Protection comes last, since loading and relocating write into these pages.
  ProtectSections(memory, context.image_size, sections);
  return LoadedDriver{context, std::move(memory), std::move(sections)};
}

}  // namespace baton::sim
