// Loading image files that sit in host memory, for the tools, tests,
// benchmarks and fuzzers.
//
// `ReadFromBytes` is a read callback for `ImageContext.read_image` over a
// byte vector (its `read_handle`), in the UEFI x64 calling convention.  It
// copies the bytes asked for that the file holds and sets the count to
// their number: a read that runs past the end of the file is a short read.
// (The loader asks for more than the file holds where a TE image's header
// read reaches up to BaseOfCode; it clears what a short read leaves.)  A
// read of one byte or more from the end of the file or beyond copies
// nothing, sets the count to 0 and answers EFI_END_OF_FILE.
//
// `LoadFile` runs InspectImage, LoadImage and RelocateImage over a file,
// into memory of exactly the image's size (so a sanitizer catches any byte
// the loader touches past its end), aligned to the section alignment.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "image/image_loader.h"

namespace baton {

// An error status no loader step uses itself, so a test can tell the
// callback's own refusal apart.
inline constexpr EFI_STATUS EFI_END_OF_FILE = 0x800000000000001FULL;

EFI_STATUS EFIAPI ReadFromBytes(void* read_handle, uint64_t offset, uint64_t* count, void* buffer);

// A file held in memory that is not a vector, as the `read_handle` of
// `ReadFromMemory`, which reads it as `ReadFromBytes` reads a vector.
struct FileInMemory {
  const uint8_t* data;
  uint64_t size;
};
EFI_STATUS EFIAPI ReadFromMemory(void* read_handle, uint64_t offset, uint64_t* count, void* buffer);

// A zeroed record whose callback reads `file`; `file` must outlive its use.
ImageContext ContextForFile(const std::vector<uint8_t>& file);

// Exactly `size` bytes at a multiple of `alignment` (a power of two).
class ImageBuffer {
 public:
  ImageBuffer() = default;
  ImageBuffer(uint64_t size, uint64_t alignment);
  ImageBuffer(ImageBuffer&& other) noexcept;
  ImageBuffer& operator=(ImageBuffer&& other) noexcept;
  ~ImageBuffer();

  uint8_t* data() const { return data_; }
  uint64_t size() const { return size_; }
  uint64_t address() const { return reinterpret_cast<uintptr_t>(data_); }

 private:
  uint8_t* data_ = nullptr;
  uint64_t size_ = 0;
  uint64_t alignment_ = 1;
};

struct LoadOptions {
  uint64_t relocate_to = 0;   // run-time address; 0: where the image is loaded
  uint64_t minimum_size = 0;  // memory to provide at least, above the inspected size
  uint64_t size_limit = uint64_t{1} << 28;  // refuse to provide more than this, image or log
  bool fixup_log = false;     // provide a log of fixup_log_size bytes
  uint8_t fill = 0;           // what the memory holds before loading
};

enum class LoadStep { kInspect, kProvideMemory, kLoad, kRelocate, kDone };

struct LoadedImage {
  ImageContext context{};
  ImageBuffer memory;
  std::vector<uint8_t> fixup_log;
  LoadStep failed_step = LoadStep::kDone;  // kDone when every step succeeded
  EFI_STATUS status = EFI_SUCCESS;         // of the failed step, else of RelocateImage
};

// Inspects `file`, provides memory, loads and relocates it.  Stops at the
// first step that fails; memory larger than `size_limit` is not provided
// (EFI_OUT_OF_RESOURCES at kProvideMemory), neither for the image nor for
// the fixup log, whose size the loaded headers give.
LoadedImage LoadFile(const std::vector<uint8_t>& file, const LoadOptions& options = {});

// Reads the whole file at `path` into `bytes`; false when it cannot be read.
bool ReadFileBytes(const std::string& path, std::vector<uint8_t>* bytes);

}  // namespace baton
