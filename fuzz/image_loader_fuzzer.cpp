// Fuzz target: the image loader.  The input is an image file; it is run
// through the loader as it is and, when it converts, as its TE form.
//
// The file is served by the memory-backed read callback, which cuts a read
// short at the end of the file and refuses one that starts there or beyond
// (EFI_END_OF_FILE).  The image is inspected, loaded into memory of exactly
// `image_size` bytes at an address that meets its section alignment, and
// relocated to another address with a fixup log of exactly `fixup_log_size`
// bytes, so that a byte touched past the end of either is caught.  While
// fuzzing, images above 1 MiB are not loaded (filling and copying their
// memory would cost more than all the rest); replaying the corpus loads
// them up to 16 MiB.
//
// Checks, beyond staying inside those buffers:
//  - every operation pairs its status and `error_code` as the loader's
//    contract says: a success has IMAGE_ERR_NONE (or IMAGE_ERR_ADDRESS where
//    a load or relocation goes on past an address outside the image), a
//    failure has its top bit set and the code of the failing step, and only
//    an unsupported machine fails with IMAGE_ERR_NONE;
//  - what inspection reports holds together: the header offset, the memory
//    types of the subsystem, TE alignment and stripped flag;
//  - a buffer smaller than the inspected size is refused untouched;
//  - inspecting the record again, with the load address in it, gives the
//    same record;
//  - loading writes only the fields it names into the caller's record, never
//    refuses memory of the exact size and alignment, refuses an image with
//    stripped relocations away from its linked base, and leaves the entry
//    point, CodeView record and name inside the image;
//  - relocation writes only `error_code` into the record and nothing before
//    the log's start.
// With every check on (EveryCheck: the replay of the corpus), also: loading
// twice gives the same record and memory, and relocating a copy of the
// loaded image at a second address without a fixup log gives the same
// status, code and bytes as the relocation with one.
#include <cstring>
#include <memory>
#include <vector>

#include "common/bytes.h"
#include "fuzz/fuzz_check.h"
#include "host/imagefile/image_file.h"
#include "host/te/te_image.h"
#include "image/image_loader.h"

namespace {

constexpr uint64_t kLargestFuzzedImage = uint64_t{1} << 20;
constexpr uint64_t kLargestImage = uint64_t{1} << 24;
constexpr uint64_t kLargestLog = uint64_t{1} << 24;
constexpr uint64_t kLargestAlignment = uint64_t{1} << 21;
constexpr uint8_t kMemoryFill = 0xA5;

bool Supported(uint16_t machine) { return machine == 0x014C || machine == 0x8664 || machine == 0x0EBC; }

bool Contains(uint64_t base, uint64_t size, uint64_t address) {
  return address >= base && address - base < size;
}

// An address that meets an inspected image's section alignment (a power of
// two: inspection refuses any other), or a page when none that large can be
// provided; LoadImage then refuses the address, and the checks expect that.
uint64_t AlignmentFor(const ImageContext& context) {
  if (context.is_te || context.section_alignment > kLargestAlignment) return 4096;
  return context.section_alignment;
}

bool MeetsAlignment(const ImageContext& inspected, uint64_t address) {
  return inspected.is_te || (address & static_cast<uint32_t>(inspected.section_alignment - 1)) == 0;
}

// The record with the fields that `LoadImage` may write cleared.
ImageContext WithoutLoadResults(ImageContext context) {
  context.error_code = 0;
  context.header_size = 0;
  context.entry_point = 0;
  context.fixup_log_size = 0;
  context.fixup_log = nullptr;
  context.codeview_record = nullptr;
  context.pdb_name = nullptr;
  return context;
}

bool SameRecord(const ImageContext& a, const ImageContext& b) { return std::memcmp(&a, &b, sizeof a) == 0; }

void CheckInspected(const std::vector<uint8_t>& file, const ImageContext& context, EFI_STATUS status) {
  if (EfiError(status)) {
    switch (context.error_code) {
      case IMAGE_ERR_READ: FUZZ_CHECK(status == baton::EFI_END_OF_FILE); break;
      case IMAGE_ERR_HEADER:
      case IMAGE_ERR_SUBSYSTEM: FUZZ_CHECK(status == EFI_UNSUPPORTED); break;
      case IMAGE_ERR_NONE: FUZZ_CHECK(status == EFI_UNSUPPORTED && !Supported(context.machine)); break;
      default: FUZZ_CHECK(!"inspection failed with another code");
    }
    return;
  }
  FUZZ_CHECK(status == EFI_SUCCESS);
  FUZZ_CHECK(context.error_code == IMAGE_ERR_NONE);
  // The MS-DOS header as inspection reads it: what a short read leaves is zero.
  uint8_t dos[64] = {};
  std::memcpy(dos, file.data(), file.size() < sizeof dos ? file.size() : sizeof dos);
  const uint32_t header_offset = ReadLe16(dos) == 0x5A4D ? ReadLe32(dos + 0x3C) : 0;
  FUZZ_CHECK(context.pe_header_offset == header_offset);
  FUZZ_CHECK(Supported(context.machine));
  FUZZ_CHECK(context.subsystem >= 10 && context.subsystem <= 13);
  const uint32_t code_type = context.subsystem == 10 ? 1 : context.subsystem == 11 ? 3 : 5;
  FUZZ_CHECK(context.code_memory_type == code_type && context.data_memory_type == code_type + 1);
  FUZZ_CHECK(context.is_te <= 1 && context.relocs_stripped <= 1);
  if (context.is_te) FUZZ_CHECK(context.section_alignment == 0x1000 && context.relocs_stripped == 0);
  FUZZ_CHECK(context.relocate_to == 0 && context.codeview_record == nullptr && context.pdb_name == nullptr);
}

// Memory smaller than the image needs is refused before anything is written.
void CheckTooSmallRefused(const ImageContext& inspected) {
  const uint64_t size = inspected.image_size - 1 < 4096 ? inspected.image_size - 1 : 4096;
  baton::ImageBuffer memory(size, 4096);
  std::memset(memory.data(), kMemoryFill, size);
  ImageContext context = inspected;
  context.base_address = memory.address();
  context.image_size = size;
  FUZZ_CHECK(LoadImage(nullptr, &context) == EFI_BUFFER_TOO_SMALL);
  FUZZ_CHECK(context.error_code == IMAGE_ERR_SIZE);
  for (uint64_t i = 0; i < size; ++i) FUZZ_CHECK(memory.data()[i] == kMemoryFill);
}

void CheckLoaded(const ImageContext& given, const ImageContext& inspected, const ImageContext& loaded,
                 EFI_STATUS status) {
  FUZZ_CHECK(SameRecord(WithoutLoadResults(loaded), WithoutLoadResults(given)));
  const uint64_t base = given.base_address;
  const uint64_t size = given.image_size;
  const bool stripped_elsewhere = inspected.relocs_stripped && inspected.base_address != base;
  if (!EfiError(status)) {
    FUZZ_CHECK(status == EFI_SUCCESS);
    FUZZ_CHECK(loaded.error_code == IMAGE_ERR_NONE || loaded.error_code == IMAGE_ERR_ADDRESS);
    FUZZ_CHECK(!stripped_elsewhere && !(inspected.relocs_stripped && inspected.subsystem == 12));
    FUZZ_CHECK(MeetsAlignment(inspected, base));
    FUZZ_CHECK(loaded.fixup_log == nullptr);
    FUZZ_CHECK(loaded.header_size <= size);
    if (!inspected.is_te) {
      FUZZ_CHECK(loaded.entry_point == 0 ? loaded.error_code == IMAGE_ERR_ADDRESS
                                         : Contains(base, size, loaded.entry_point));
    }
    const auto record = reinterpret_cast<uintptr_t>(loaded.codeview_record);
    const auto name = reinterpret_cast<uintptr_t>(loaded.pdb_name);
    FUZZ_CHECK(record == 0 || Contains(base, size, record));
    FUZZ_CHECK(name == 0 || (record != 0 && name >= record && Contains(base, size, name)));
    return;
  }
  if (inspected.relocs_stripped && inspected.subsystem == 12) {
    FUZZ_CHECK(status == EFI_LOAD_ERROR && loaded.error_code == IMAGE_ERR_SUBSYSTEM);
  } else if (stripped_elsewhere) {
    FUZZ_CHECK(status == EFI_INVALID_PARAMETER && loaded.error_code == IMAGE_ERR_ADDRESS);
  } else if (!MeetsAlignment(inspected, base)) {
    FUZZ_CHECK(status == EFI_INVALID_PARAMETER && loaded.error_code == IMAGE_ERR_ALIGNMENT);
  } else {
    switch (loaded.error_code) {
      case IMAGE_ERR_READ:
        FUZZ_CHECK(status == EFI_LOAD_ERROR || status == baton::EFI_END_OF_FILE);
        break;
      case IMAGE_ERR_SECTION: FUZZ_CHECK(status == EFI_LOAD_ERROR); break;
      default: FUZZ_CHECK(!"loading failed with another code");
    }
  }
}

void CheckRelocationPairing(const ImageContext& context, EFI_STATUS status) {
  if (EfiError(status)) {
    FUZZ_CHECK(context.error_code == IMAGE_ERR_RELOC);
    FUZZ_CHECK(status == EFI_LOAD_ERROR || status == EFI_UNSUPPORTED);
  } else {
    FUZZ_CHECK(status == EFI_SUCCESS);
    FUZZ_CHECK(context.error_code == IMAGE_ERR_NONE || context.error_code == IMAGE_ERR_ADDRESS);
  }
}

// Relocates the loaded image with a fixup log and, with every check on, a
// copy of it at another address without one; both must come out the same.
void CheckRelocated(const ImageContext& loaded, const baton::ImageBuffer& memory, uint64_t seed) {
  const uint64_t size = loaded.image_size;
  const bool compare = EveryCheck();
  baton::ImageBuffer copy(compare ? size : 0, AlignmentFor(loaded));
  if (compare && size != 0) std::memcpy(copy.data(), memory.data(), size);

  const uint64_t targets[] = {memory.address(), 0x10000, loaded.base_address ^ 0x12340000,
                              0xFFFFFFFFFFFF0000};
  ImageContext logged = loaded;
  logged.relocate_to = targets[seed % 4];

  // The log starts 0 to 7 bytes into its allocation, so that its records'
  // alignment steps are taken from every address; the bytes before it stay.
  const uint64_t skip = seed / 4 % 8;
  const bool with_log = loaded.fixup_log_size <= kLargestLog;
  std::unique_ptr<uint8_t[]> log(new uint8_t[with_log ? skip + loaded.fixup_log_size : 0]);
  if (with_log) {
    std::memset(log.get(), 0x5A, skip);
    logged.fixup_log = log.get() + skip;
  }

  const EFI_STATUS logged_status = RelocateImage(nullptr, &logged);
  CheckRelocationPairing(logged, logged_status);
  ImageContext expected = loaded;
  expected.relocate_to = logged.relocate_to;
  expected.fixup_log = logged.fixup_log;
  expected.error_code = logged.error_code;
  FUZZ_CHECK(SameRecord(logged, expected));
  for (uint64_t i = 0; with_log && i < skip; ++i) FUZZ_CHECK(log[i] == 0x5A);
  if (!compare) return;

  ImageContext unlogged = logged;
  unlogged.base_address = copy.address();
  unlogged.fixup_log = nullptr;
  const EFI_STATUS unlogged_status = RelocateImage(nullptr, &unlogged);
  FUZZ_CHECK(unlogged_status == logged_status && unlogged.error_code == logged.error_code);
  FUZZ_CHECK(size == 0 || std::memcmp(copy.data(), memory.data(), size) == 0);
}

void CheckImage(const std::vector<uint8_t>& file, uint64_t seed) {
  ImageContext inspected = baton::ContextForFile(file);
  const EFI_STATUS inspect_status = InspectImage(nullptr, &inspected);
  CheckInspected(file, inspected, inspect_status);
  if (EfiError(inspect_status)) return;
  if (inspected.image_size != 0) CheckTooSmallRefused(inspected);
  if (inspected.image_size > (EveryCheck() ? kLargestImage : kLargestFuzzedImage)) return;

  baton::ImageBuffer memory(inspected.image_size, AlignmentFor(inspected));
  if (inspected.image_size != 0) std::memset(memory.data(), kMemoryFill, inspected.image_size);
  ImageContext given = inspected;
  given.base_address = memory.address();
  // LoadImage inspects a copy of the record again, with the load address in
  // it: that gives what the first inspection gave.
  ImageContext again = given;
  FUZZ_CHECK(InspectImage(nullptr, &again) == EFI_SUCCESS && SameRecord(again, inspected));

  ImageContext loaded = given;
  const EFI_STATUS load_status = LoadImage(nullptr, &loaded);
  CheckLoaded(given, inspected, loaded, load_status);
  if (EfiError(load_status)) return;

  if (EveryCheck()) {
    // Loading again repeats the whole copy, and the same memory results.
    std::vector<uint8_t> first(memory.data(), memory.data() + inspected.image_size);
    ImageContext reloaded = given;
    FUZZ_CHECK(LoadImage(nullptr, &reloaded) == load_status && SameRecord(reloaded, loaded));
    FUZZ_CHECK(first.empty() || std::memcmp(first.data(), memory.data(), first.size()) == 0);
  }
  CheckRelocated(loaded, memory, seed);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::vector<uint8_t> file(data, data + size);
  const uint64_t seed = InputHash(data, size);
  CheckImage(file, seed);
  const baton::TeConversion te = baton::ConvertPeToTe(file);
  if (te.error.empty()) CheckImage(te.image, seed >> 8);
  return 0;
}
