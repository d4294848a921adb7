// baton_image_inspect and baton_image_load: the host build of the driver's
// image loader over a file in the caller's memory, loaded into the caller's
// buffer.
#include <cstdint>
#include <cstring>

#include "baton/baton.h"
#include "host/imagefile/image_file.h"
#include "image/image_loader.h"
#include "lib/boundary.h"

namespace baton::library {
namespace {

// Where the loaded image really lies, and the address it stands for.
struct Placement {
  uint64_t real = 0;
  uint64_t shown = 0;
  uint64_t size = 0;  // 0: nothing loaded
  // The lower bound comes first because the unsigned subtraction would wrap for an address below
  // `real`. Comparing an offset with `size` avoids forming real + size, which could overflow.
  bool Holds(uint64_t address) const { return address >= real && address - real < size; }
  // Moves an address inside the image by the distance between the two bases and passes any other
  // through. With real 0x7000, shown 0x400000 and size 0x2000, 0x7010 becomes 0x400010, while
  // 0x9000, one past the end, stays as it is.
  uint64_t Show(uint64_t address) const { return size != 0 && Holds(address) ? address - real + shown : address; }
};

// Rebuilds the whole record from the context on each call, so the caller's facts describe the last
// loader step that ran, with its status.
void Describe(const ImageContext& context, int step, EFI_STATUS status, const Placement& placement,
              baton_image_facts_t* facts) {
  *facts = baton_image_facts_t{};
  facts->status = status;
  facts->step = static_cast<uint32_t>(step);
  facts->error_code = context.error_code;
  facts->base_address = placement.Show(context.base_address);
  facts->image_size = context.image_size;
  facts->relocate_to = context.relocate_to;
  facts->entry_point = placement.Show(context.entry_point);
  facts->codeview_record = placement.Show(reinterpret_cast<uintptr_t>(context.codeview_record));
  const auto name = reinterpret_cast<uintptr_t>(context.pdb_name);
  facts->pdb_name = placement.Show(name);
  if (name != 0 && placement.size != 0 && placement.Holds(name)) {
    // Bounds the scan by the bytes left in the image, so a name without a terminator is not read
    // past the end: at offset 0x1F00 of a 0x2000-byte image, at most 0x100 bytes are looked at.
    facts->pdb_name_length = strnlen(context.pdb_name, placement.size - (name - placement.real));
  }
  facts->header_size = context.header_size;
  facts->fixup_log_size = context.fixup_log_size;
  facts->section_alignment = context.section_alignment;
  facts->pe_header_offset = context.pe_header_offset;
  facts->debug_dir_rva = context.debug_dir_rva;
  facts->code_memory_type = context.code_memory_type;
  facts->data_memory_type = context.data_memory_type;
  facts->machine = context.machine;
  facts->subsystem = context.subsystem;
  facts->relocs_stripped = context.relocs_stripped;
  facts->is_te = context.is_te;
}

// A zeroed record whose callback reads `file`, and InspectImage on it.
EFI_STATUS Inspect(FileInMemory* file, ImageContext* context) {
  *context = ImageContext{};
  context->read_image = &ReadFromMemory;
  // The context keeps this pointer, so `file` must outlive every loader call made with it;
  // LoadFile carries the same context through all three steps.
  context->read_handle = file;
  return InspectImage(nullptr, context);
}

baton_status InspectFile(const void* data, size_t len, baton_image_facts_t* facts) {
  if (!Usable(data, len) || facts == nullptr) return BATON_ERR_INVALID_ARGUMENT;
  FileInMemory file{static_cast<const uint8_t*>(data), len};
  ImageContext context;
  const EFI_STATUS status = Inspect(&file, &context);
  Describe(context, BATON_STEP_INSPECT, status, {}, facts);
  return EfiError(status) ? BATON_ERR_IMAGE : BATON_OK;
}

baton_status LoadFile(const void* data, size_t len, uint64_t address, void* dst, size_t dst_len, void* fixup_log,
                      size_t log_len, baton_image_facts_t* facts) {
  if (!Usable(data, len) || dst == nullptr || !Usable(fixup_log, log_len) || facts == nullptr || address == 0) {
    return BATON_ERR_INVALID_ARGUMENT;
  }
  FileInMemory file{static_cast<const uint8_t*>(data), len};
  ImageContext context;
  EFI_STATUS status = Inspect(&file, &context);
  Describe(context, BATON_STEP_INSPECT, status, {}, facts);
  if (EfiError(status)) return BATON_ERR_IMAGE;
  // The facts already hold image_size, so a caller refused here can read the size to allocate and
  // call again.
  if (dst_len < context.image_size) return BATON_ERR_BUFFER_TOO_SMALL;

  // Zeroed first, so that no byte of the result depends on what the
  // caller's memory held.
  std::memset(dst, 0, context.image_size);
  const Placement placement{reinterpret_cast<uintptr_t>(dst), address, context.image_size};
  // The loader works on real memory, so it gets the address of `dst` here; the address the image
  // is to run at comes in only with relocate_to below.
  context.base_address = placement.real;
  status = LoadImage(nullptr, &context);
  Describe(context, BATON_STEP_LOAD, status, placement, facts);
  if (EfiError(status)) return BATON_ERR_IMAGE;

  context.relocate_to = address;
  if (fixup_log != nullptr) {
    // The loaded image's fixup_log_size is already in the facts, so this refusal tells the caller
    // how long a log to bring. `dst` then holds an image that is loaded but not relocated.
    if (log_len < context.fixup_log_size) return BATON_ERR_BUFFER_TOO_SMALL;
    context.fixup_log = static_cast<uint8_t*>(fixup_log);
  }
  status = RelocateImage(nullptr, &context);
  Describe(context, BATON_STEP_RELOCATE, status, placement, facts);
  return EfiError(status) ? BATON_ERR_IMAGE : BATON_OK;
}

}  // namespace
}  // namespace baton::library

extern "C" {

baton_status baton_image_inspect(const void* file, size_t len, baton_image_facts_t* facts) {
  return baton::library::Guarded([&] { return baton::library::InspectFile(file, len, facts); });
}

baton_status baton_image_load(const void* file, size_t len, uint64_t address, void* dst, size_t dst_len,
                              void* fixup_log, size_t log_len, baton_image_facts_t* facts) {
  return baton::library::Guarded([&] {
    return baton::library::LoadFile(file, len, address, dst, dst_len, fixup_log, log_len, facts);
  });
}

}  // extern "C"
